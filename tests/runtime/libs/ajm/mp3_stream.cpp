/*
 * Builds MP3 streams in memory and decodes them with FFmpeg to give reference samples. A stream
 * keeps its bytes in one run and the frame lengths beside them; the lengths must add up to the
 * bytes, since decoding cuts its packets by them alone. The encoder's packets are appended to both
 * as they come out, and a hand-made tag frame can be put in front of the result. Failure shows as
 * an empty stream or an empty sample list, not as an error code.
 */
#include "mp3_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstring>

namespace ajmtest {

namespace {

// Takes packets until the encoder wants more input or has ended. The one packet is reused, so its
// data is copied out before the unref drops it.
void collect(AVCodecContext* context, AVPacket* packet, mp3_stream* out) {
    while (avcodec_receive_packet(context, packet) == 0) {
        out->bytes.insert(out->bytes.end(), packet->data, packet->data + packet->size);
        out->frame_sizes.push_back(static_cast<std::size_t>(packet->size));
        av_packet_unref(packet);
    }
}

} // namespace

mp3_stream encode_tone(int samples) {
    mp3_stream out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) {
        return out;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 44100;
    context->bit_rate = 128000;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context->ch_layout, 2);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0) {
        // The frame size is known only once the encoder is open, and av_frame_get_buffer needs the
        // sample count, format and layout set before it.
        frame->nb_samples = context->frame_size;
        frame->format = context->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        av_frame_get_buffer(frame, 0);
        // Whole frames are sent, so the length rounds up: with 1152 samples a frame, 3000 samples
        // become 3456.
        for (int at = 0; at < samples; at += frame->nb_samples) {
            // The encoder may still hold the buffer of the frame sent before, which must not
            // change under it.
            av_frame_make_writable(frame);
            for (int c = 0; c < 2; ++c) {
                auto* p = reinterpret_cast<float*>(frame->data[c]);
                for (int i = 0; i < frame->nb_samples; ++i) {
                    // Counting from at keeps the phase running across frames. The channels get
                    // different pitches, so a swap would be noticed.
                    p[i] = 0.5f * std::sin(static_cast<float>(at + i) * (c == 0 ? 0.05f : 0.031f));
                }
            }
            frame->pts = at;
            avcodec_send_frame(context, frame);
            collect(context, packet, &out);
        }
        // A null frame starts the flush; without it the packets the encoder still holds back would
        // be lost.
        avcodec_send_frame(context, nullptr);
        collect(context, packet, &out);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

std::vector<u8> lame_tag_frame(u32 frames, u32 delay, u32 padding) {
    std::vector<u8> f(417, 0);
    const u8 header[4] = {0xFF, 0xFB, 0x90, 0x64};
    std::memcpy(f.data(), header, 4);
    u8* tag = f.data() + 36; // behind the stereo side information
    std::memcpy(tag, "Xing", 4);
    tag[7] = 0x0F;
    for (int i = 0; i < 4; ++i) {
        tag[8 + i] = static_cast<u8>(frames >> (24 - 8 * i));
    }
    // Skips the tag name, flags and frame count (12 bytes), then the byte count, seek table and
    // quality, which stay zero.
    u8* lame = tag + 12 + 4 + 100 + 4;
    std::memcpy(lame, "LAME", 4);
    // Two 12-bit values share three bytes: 576 and 1152 are 0x240 and 0x480 and give 24 04 80.
    // Values above 4095 do not fit.
    lame[21] = static_cast<u8>(delay >> 4);
    lame[22] = static_cast<u8>((delay & 0xF) << 4 | padding >> 8);
    lame[23] = static_cast<u8>(padding);
    return f;
}

mp3_stream with_lame_tag(const mp3_stream& frames, u32 delay, u32 padding) {
    mp3_stream out;
    // The count leaves out the tag frame itself, which holds no audio.
    out.bytes = lame_tag_frame(static_cast<u32>(frames.frame_sizes.size()), delay, padding);
    out.frame_sizes.push_back(out.bytes.size());
    out.bytes.insert(out.bytes.end(), frames.bytes.begin(), frames.bytes.end());
    out.frame_sizes.insert(out.frame_sizes.end(), frames.frame_sizes.begin(), frames.frame_sizes.end());
    return out;
}

std::vector<float> decode_directly(const mp3_stream& stream, int* channels) {
    std::vector<float> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool failed = avcodec_open2(context, codec, nullptr) != 0;
    std::size_t at = 0;
    for (const std::size_t size : stream.frame_sizes) {
        if (failed) {
            break;
        }
        // av_new_packet adds the zeroed padding behind the data that FFmpeg's decoders may read
        // into.
        av_new_packet(packet, static_cast<int>(size));
        std::memcpy(packet->data, stream.bytes.data() + at, size);
        at += size;
        failed = avcodec_send_packet(context, packet) != 0;
        av_packet_unref(packet);
        while (!failed && avcodec_receive_frame(context, frame) == 0) {
            *channels = frame->ch_layout.nb_channels;
            // The decoder gives one plane per channel; taking sample i of each in turn interleaves
            // them.
            for (int i = 0; i < frame->nb_samples; ++i) {
                for (int c = 0; c < *channels; ++c) {
                    out.push_back(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
                }
            }
            failed = frame->format != AV_SAMPLE_FMT_FLTP;
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    // Samples from before the failure are dropped, so a caller never gets a partial result.
    if (failed) {
        out.clear();
    }
    return out;
}

} // namespace ajmtest
