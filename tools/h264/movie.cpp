/*
 * Makes a movie file from a layout: it opens an encoder for each video and audio track, gives each
 * a container stream, writes the header, then pushes generated pictures and sine tones through the
 * encoders into the Muxer. Streams have to be added before Muxer::open, and packets written
 * between open and finish. One packet is handed down through the tracks and is left empty by each
 * write. check turns negative FFmpeg results into exceptions, and the owning pointers release the
 * FFmpeg objects when one is thrown.
 */
#include "movie.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "stream_parts.h"

namespace kwh264 {

namespace {

// Only negative results are errors. Positive ones must pass, since avformat_write_header can
// report success with 1.
void check(int result, const char* what) {
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw std::runtime_error(std::string("write_movie: ") + what + ": " + text);
    }
}

// FFmpeg's free functions take the address of the pointer to clear it, so this deleter and the two
// below pass the address of their own parameter.
struct EncoderDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Encoder = std::unique_ptr<AVCodecContext, EncoderDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// Owns the output context, its streams and its file. The calls go add or add_data, open, write,
// finish.
class Muxer {
public:
    Muxer(const std::string& path, const std::string& format) {
        check(avformat_alloc_output_context2(&context, nullptr, format.c_str(), path.c_str()), "output context");
        // Encoders need this flag before they open: a format that sets it wants the parameter sets
        // in the stream header and not in the packets.
        global_header = (context->oformat->flags & AVFMT_GLOBALHEADER) != 0;
        path_ = path;
    }
    ~Muxer() {
        if (context) {
            // Still set only when writing stopped before finish closed the file; avio_closep
            // clears the pointer, so the file is not closed twice.
            if (context->pb) {
                avio_closep(&context->pb);
            }
            avformat_free_context(context);
        }
    }

    AVStream* add(const AVCodecContext* encoder, const std::string& language) {
        AVStream* stream = avformat_new_stream(context, nullptr);
        if (!stream) {
            throw std::runtime_error("write_movie: no stream");
        }
        // Copies the extradata along with the size and format, so the encoder must already be
        // open.
        check(avcodec_parameters_from_context(stream->codecpar, encoder), "stream parameters");
        // This is a request only: writing the header may choose another time base, which is why
        // write rescales to the stream's current one.
        stream->time_base = encoder->time_base;
        if (!language.empty()) {
            av_dict_set(&stream->metadata, "language", language.c_str(), 0);
        }
        return stream;
    }

    AVStream* add_data() {
        AVStream* stream = avformat_new_stream(context, nullptr);
        stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        stream->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
        stream->time_base = {1, 1000};
        return stream;
    }

    void open() {
        check(avio_open(&context->pb, path_.c_str(), AVIO_FLAG_WRITE), "open");
        check(avformat_write_header(context, nullptr), "header");
    }

    // Takes the packet's contents; its times are in time_base. A packet
    // without a duration lasts one tick (a picture), or the container
    // drops the last picture from the stream's time line.
    void write(AVPacket* packet, AVStream* stream, AVRational time_base) {
        packet->stream_index = stream->index;
        // Set before the rescale, so that the 1 is a tick of time_base: going from 1/30 to a
        // stream base of 1/15360, it becomes 512.
        if (packet->duration == 0) {
            packet->duration = 1;
        }
        av_packet_rescale_ts(packet, time_base, stream->time_base);
        // The call takes over the packet's reference and leaves the packet blank, so callers can
        // fill the same one again.
        check(av_interleaved_write_frame(context, packet), "packet");
    }

    void finish() {
        // The trailer also flushes packets still waiting to be interleaved, so it has to come
        // before the file is closed.
        check(av_write_trailer(context), "trailer");
        avio_closep(&context->pb);
    }

    bool global_header = false;

private:
    AVFormatContext* context = nullptr;
    std::string path_;
};

// The size is passed apart from the layout because write_video opens a second encoder at the grown
// size. b_frames has an effect only for H.264.
Encoder open_encoder(const MovieVideo& v, int width, int height, bool global_header) {
    if (v.codec == VideoCodec::H264) {
        return Encoder(open_h264_encoder(width, height, v.b_frames, v.fps, global_header));
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
        throw std::runtime_error("write_movie: no MPEG-4 encoder");
    }
    Encoder e(avcodec_alloc_context3(codec));
    e->width = width;
    e->height = height;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = {1, v.fps};
    e->framerate = {v.fps, 1};
    e->gop_size = 30;
    if (global_header) {
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(e.get(), codec, nullptr), "MPEG-4 encoder");
    return e;
}

Encoder open_encoder(const MovieAudio& a, bool global_header) {
    const AVCodec* codec = avcodec_find_encoder(a.codec == AudioCodec::Aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_MP2);
    if (!codec) {
        throw std::runtime_error("write_movie: no audio encoder");
    }
    Encoder e(avcodec_alloc_context3(codec));
    e->sample_rate = a.sample_rate;
    // Planar floats for AAC, interleaved 16-bit integers for MP2; write_audio picks its sample
    // layout from this field.
    e->sample_fmt = a.codec == AudioCodec::Aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&e->ch_layout, a.channels);
    e->bit_rate = 64000 * a.channels;
    e->time_base = {1, a.sample_rate};
    if (global_header) {
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(e.get(), codec, nullptr), "audio encoder");
    return e;
}

// Sends a frame (null: drains) and writes what comes out; with prefix, the
// first packet carries those bytes in front (a new sequence's parameter sets).
void encode(AVCodecContext* encoder, const AVFrame* frame, Muxer& muxer, AVStream* stream, AVPacket* packet,
            std::vector<std::uint8_t>* prefix = nullptr) {
    check(avcodec_send_frame(encoder, frame), "encode");
    while (avcodec_receive_packet(encoder, packet) == 0) {
        if (prefix && !prefix->empty()) {
            Packet joined(av_packet_alloc());
            check(av_new_packet(joined.get(), static_cast<int>(prefix->size()) + packet->size), "packet");
            std::memcpy(joined->data, prefix->data(), prefix->size());
            std::memcpy(joined->data + prefix->size(), packet->data, packet->size);
            // Carries over the timestamps and the keyframe flag, which the newly allocated packet
            // lacks.
            check(av_packet_copy_props(joined.get(), packet), "packet");
            av_packet_unref(packet);
            // Emptied so that the bytes go out once. Until a packet appears they stay with the
            // caller, so an encoder that delays its output may get them only in a later call or in
            // the final drain.
            prefix->clear();
            muxer.write(joined.get(), stream, encoder->time_base);
            continue;
        }
        muxer.write(packet, stream, encoder->time_base);
    }
}

// layout points into the MovieLayout given to write_movie and stream belongs to the Muxer, so both
// must outlive the track; only the encoder is owned here.
struct VideoTrack {
    const MovieVideo* layout;
    Encoder encoder;
    AVStream* stream;
};

struct AudioTrack {
    const MovieAudio* layout;
    Encoder encoder;
    AVStream* stream;
};

void write_video(VideoTrack& t, Muxer& muxer, AVPacket* packet) {
    const MovieVideo& v = *t.layout;
    int width = v.width, height = v.height;
    Frame frame;
    // Captures width and height by reference, so calling it again after they change gives a frame
    // of the new size.
    auto make_frame = [&] {
        frame.reset(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        check(av_frame_get_buffer(frame.get(), 0), "picture");
    };
    make_frame();
    std::vector<std::uint8_t> prefix;
    for (int i = 0; i < v.frames; ++i) {
        if (i == v.grow_at) {
            // Drains the old encoder first, so its delayed pictures reach the file ahead of the
            // new sequence and are not lost when it is replaced.
            encode(t.encoder.get(), nullptr, muxer, t.stream, packet);
            width = v.grown_width;
            height = v.grown_height;
            // With global headers the new parameter sets travel in front of
            // the new sequence's first picture.
            t.encoder = open_encoder(v, width, height, muxer.global_header);
            // If the extradata is empty, prefix stays empty and encode writes the packets
            // unchanged.
            prefix.assign(t.encoder->extradata, t.encoder->extradata + t.encoder->extradata_size);
            make_frame();
        }
        check(av_frame_make_writable(frame.get()), "picture");
        fill_test_pattern(frame.get(), i);
        // The numbering runs on across a size change: with grow_at 10, the new encoder's first
        // picture has pts 10 and not 0.
        frame->pts = i;
        encode(t.encoder.get(), frame.get(), muxer, t.stream, packet, &prefix);
    }
    encode(t.encoder.get(), nullptr, muxer, t.stream, packet, &prefix);
}

void write_audio(AudioTrack& t, Muxer& muxer, AVPacket* packet) {
    AVCodecContext* e = t.encoder.get();
    // A frame_size of 0 means that the encoder sets no fixed count, so 1024 is used.
    const int samples = e->frame_size > 0 ? e->frame_size : 1024;
    Frame frame(av_frame_alloc());
    frame->format = e->sample_fmt;
    frame->nb_samples = samples;
    frame->sample_rate = e->sample_rate;
    check(av_channel_layout_copy(&frame->ch_layout, &e->ch_layout), "layout");
    check(av_frame_get_buffer(frame.get(), 0), "samples");
    const int channels = e->ch_layout.nb_channels;
    for (int i = 0; i < t.layout->frames; ++i) {
        check(av_frame_make_writable(frame.get()), "samples");
        for (int s = 0; s < samples; ++s) {
            // Counted from the start of the track, so the sine runs on without a jump between
            // frames: with 1024 samples, i = 2 and s = 5 give 2053.
            const double n = static_cast<double>(i) * samples + s;
            for (int c = 0; c < channels; ++c) {
                // A quarter of full scale, with a pitch for each channel: 440 Hz for the first,
                // 550 Hz for the second.
                const double value = 0.25 * std::sin(2.0 * M_PI * (440.0 + 110.0 * c) * n / e->sample_rate);
                // Planar audio has one plane per channel. Interleaved audio has one plane in all,
                // where sample 3 of channel 1 in stereo is element 3 * 2 + 1 = 7.
                if (e->sample_fmt == AV_SAMPLE_FMT_FLTP) {
                    reinterpret_cast<float*>(frame->data[c])[s] = static_cast<float>(value);
                } else {
                    reinterpret_cast<std::int16_t*>(frame->data[0])[s * channels + c] =
                        static_cast<std::int16_t>(value * 32767.0);
                }
            }
        }
        // The encoder's time base is one sample, so the pts is a sample count.
        frame->pts = static_cast<std::int64_t>(i) * samples;
        encode(e, frame.get(), muxer, t.stream, packet);
    }
    encode(e, nullptr, muxer, t.stream, packet);
}

} // namespace

void write_movie(const std::string& path, const MovieLayout& layout) {
    av_log_set_level(AV_LOG_ERROR);
    Muxer muxer(path, layout.format);
    // Added before the tracks so that it gets stream index 0 and the first video stream moves to
    // 1.
    AVStream* data = layout.data_stream_first ? muxer.add_data() : nullptr;
    std::vector<VideoTrack> videos;
    for (const MovieVideo& v : layout.video) {
        Encoder e = open_encoder(v, v.width, v.height, muxer.global_header);
        AVStream* s = muxer.add(e.get(), v.language);
        videos.push_back({&v, std::move(e), s});
    }
    std::vector<AudioTrack> audios;
    for (const MovieAudio& a : layout.audio) {
        Encoder e = open_encoder(a, muxer.global_header);
        AVStream* s = muxer.add(e.get(), a.language);
        audios.push_back({&a, std::move(e), s});
    }
    muxer.open();
    Packet packet(av_packet_alloc());
    if (data) {
        for (int i = 0; i < 3; ++i) {
            check(av_new_packet(packet.get(), 8), "data");
            // Packet i holds eight bytes of 0x40 + i, and the three start at 0, 100 and 200 ms.
            std::memset(packet->data, 0x40 + i, 8);
            packet->pts = packet->dts = i * 100;
            packet->duration = 100;
            muxer.write(packet.get(), data, {1, 1000});
        }
    }
    // The interleaving writer orders what each track hands it.
    for (VideoTrack& t : videos) {
        write_video(t, muxer, packet.get());
    }
    for (AudioTrack& t : audios) {
        write_audio(t, muxer, packet.get());
    }
    muxer.finish();
}

} // namespace kwh264
