// MPEG audio frames decoded by FFmpeg into interleaved floats.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <climits>
#include <new>

#include "ffmpeg_log.h"
#include "mp3.h"

// Feeds one packet per call to FFmpeg's MP3 decoder and writes all the frames it yields as
// interleaved floats. The context lives from open to close and carries data from packet to packet,
// so packets belong in stream order, with a reset before a jump to another place. The packet and
// frame objects are reused by each call, and copy_frame brings the sample formats it knows to one
// layout.
struct mp3_decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

namespace {

// Appends the frame's samples, interleaved, behind `at` samples per channel.
bool copy_frame(const AVFrame* frame, int channels, float* out, int at) {
    const int n = frame->nb_samples;
    // Positions count samples per channel, so behind 1152 stereo samples the next frame starts at
    // float 2304. The caller has already checked that the frame fits.
    float* dst = out + static_cast<std::ptrdiff_t>(at) * channels;
    switch (frame->format) {
    case AV_SAMPLE_FMT_FLT: {
        const auto* src = reinterpret_cast<const float*>(frame->extended_data[0]);
        for (int i = 0; i < n * channels; ++i) {
            dst[i] = src[i];
        }
        return true;
    }
    case AV_SAMPLE_FMT_FLTP:
        for (int c = 0; c < channels; ++c) {
            const auto* src = reinterpret_cast<const float*>(frame->extended_data[c]);
            for (int i = 0; i < n; ++i) {
                dst[i * channels + c] = src[i];
            }
        }
        return true;
    case AV_SAMPLE_FMT_S16: {
        const auto* src = reinterpret_cast<const std::int16_t*>(frame->extended_data[0]);
        for (int i = 0; i < n * channels; ++i) {
            // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            dst[i] = static_cast<float>(src[i]) * (1.0f / 32768.0f);
        }
        return true;
    }
    case AV_SAMPLE_FMT_S16P:
        for (int c = 0; c < channels; ++c) {
            const auto* src = reinterpret_cast<const std::int16_t*>(frame->extended_data[c]);
            for (int i = 0; i < n; ++i) {
                dst[i * channels + c] = static_cast<float>(src[i]) * (1.0f / 32768.0f);
            }
        }
        return true;
    // An unknown format writes nothing, and the false result makes the whole decode call return
    // -1.
    default:
        return false;
    }
}

} // namespace

extern "C" mp3_decoder* runtime_mp3_open() {
    auto* d = new (std::nothrow) mp3_decoder;
    if (d == nullptr) {
        return nullptr;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec != nullptr) {
        d->context = avcodec_alloc_context3(codec);
        d->packet = av_packet_alloc();
        d->frame = av_frame_alloc();
    }
    ffmpeg_log_install();
    // A missing codec leaves all three pointers null, so the test stops before avcodec_open2 is
    // called. Close then frees whichever parts were allocated.
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
        avcodec_open2(d->context, codec, nullptr) < 0) {
        runtime_mp3_close(d);
        return nullptr;
    }
    return d;
}

extern "C" void runtime_mp3_close(mp3_decoder* decoder) {
    if (decoder == nullptr) {
        return;
    }
    av_frame_free(&decoder->frame);
    av_packet_free(&decoder->packet);
    avcodec_free_context(&decoder->context);
    delete decoder;
}

// The context needs no test of its own, because open returns a decoder only when its context is
// allocated and opened.
extern "C" void runtime_mp3_reset(mp3_decoder* decoder) {
    if (decoder != nullptr) {
        avcodec_flush_buffers(decoder->context);
    }
}

extern "C" int runtime_mp3_decode(mp3_decoder* decoder, const u8* data, u32 size, float* out, int max_samples,
                                  int* channels) {
    // FFmpeg's packet size is an int, so a larger size would not survive the cast below.
    if (decoder == nullptr || out == nullptr || channels == nullptr || size > INT_MAX) {
        return -1;
    }
    // The packet points at the caller's bytes; nothing is copied.
    AVPacket* packet = decoder->packet;
    packet->data = const_cast<u8*>(data);
    packet->size = static_cast<int>(size);
    // Null data with size 0 is FFmpeg's signal to drain, after which it refuses further packets
    // until a reset flushes it.
    const int sent = avcodec_send_packet(decoder->context, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return -1;
    }
    int total = 0;
    for (;;) {
        const int got = avcodec_receive_frame(decoder->context, decoder->frame);
        // The normal way out: the decoder wants more input or is drained. The total may be 0, and
        // then channels was never written.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
            return total;
        }
        if (got < 0) {
            return -1;
        }
        AVFrame* frame = decoder->frame;
        const int frame_channels = frame->ch_layout.nb_channels;
        // The limit is per channel and is tested before copy_frame writes. With 1152 samples done
        // and max_samples 2000, another 1152 would make 2304, so the call fails.
        if (frame_channels < 1 || frame_channels > 2 || total + frame->nb_samples > max_samples ||
            !copy_frame(frame, frame_channels, out, total)) {
            av_frame_unref(frame);
            return -1;
        }
        total += frame->nb_samples;
        *channels = frame_channels;
        av_frame_unref(frame);
    }
}
