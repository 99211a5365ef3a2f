/*
 * Encodes a synthetic moving pattern to H.264 in memory, and decodes such streams with FFmpeg into
 * pictures that keep only the luma. Both directions send one input, collect whatever output is
 * ready, and at the end send a null input to release what the codec still holds. The pattern and
 * the encoder set-up can also be called on their own.
 */
#include "h264_stream.h"
#include "stream_parts.h"

#include <algorithm>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kwh264 {

namespace {

void collect(AVCodecContext* encoder, AVPacket* packet, std::vector<H264Unit>& units) {
    while (avcodec_receive_packet(encoder, packet) == 0) {
        // The bytes are copied out before the unref below releases the packet's buffer, so one
        // packet can serve the whole stream.
        units.push_back({{packet->data, packet->data + packet->size}, packet->pts, packet->dts});
        av_packet_unref(packet);
    }
}

void take_pictures(AVCodecContext* decoder, AVFrame* frame, std::vector<H264Picture>& pictures) {
    while (avcodec_receive_frame(decoder, frame) == 0) {
        H264Picture p{frame->pts, frame->width, frame->height, {}};
        for (int y = 0; y < frame->height; ++y) {
            // Rows lie linesize bytes apart, which can be more than the width. With a 64-pixel row
            // in a 96-byte stride, only the first 64 bytes are taken, which keeps the luma tightly
            // packed.
            const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
            p.luma.insert(p.luma.end(), row, row + frame->width);
        }
        pictures.push_back(std::move(p));
        av_frame_unref(frame);
    }
}

} // namespace

void fill_test_pattern(AVFrame* frame, int i) {
    for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) {
            // The cast keeps the sum modulo 256: x = 100, y = 50, i = 2 gives 268, stored as 12.
            frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x * 2 + y + i * 9);
        }
    }
    // A 64 x 64 picture has 32 x 32 chroma planes. The first changes with i, the second only with
    // y, so it is the same in each picture.
    for (int y = 0; y < frame->height / 2; ++y) {
        for (int x = 0; x < frame->width / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(64 + x + i);
            frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(192 - y);
        }
    }
}

// The caller owns the returned context and frees it with avcodec_free_context.
AVCodecContext* open_h264_encoder(int width, int height, int b_frames, int fps, bool global_header) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        throw std::runtime_error("no H.264 encoder in the packaged FFmpeg");
    }
    // The encoder's statistics are not what its callers read.
    av_log_set_level(AV_LOG_ERROR);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, fps};
    encoder->framerate = {fps, 1};
    encoder->gop_size = 30;
    encoder->max_b_frames = b_frames;
    if (global_header) {
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // Private options are read when the encoder opens, so they have to be set before
    // avcodec_open2.
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    if (b_frames > 0) {
        // ultrafast turns B-frames off; put them back.
        av_opt_set(encoder->priv_data, "x264-params", ("bframes=" + std::to_string(b_frames)).c_str(), 0);
    }
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        avcodec_free_context(&encoder);
        throw std::runtime_error("the H.264 encoder does not open");
    }
    return encoder;
}

std::vector<H264Unit> make_h264_stream(int width, int height, int frames, int b_frames) {
    AVCodecContext* encoder = open_h264_encoder(width, height, b_frames, 30, false);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<H264Unit> units;
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the previous picture. This gives the frame its
        // own buffer in that case, so drawing picture i does not change one that is still queued.
        av_frame_make_writable(frame);
        fill_test_pattern(frame, i);
        frame->pts = i;
        avcodec_send_frame(encoder, frame);
        collect(encoder, packet, units);
    }
    avcodec_send_frame(encoder, nullptr);
    collect(encoder, packet, units);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    return units;
}

namespace {

void decode_into(AVCodecContext* decoder, AVPacket* packet, AVFrame* frame, const std::vector<H264Unit>& units,
                 std::vector<H264Picture>& pictures) {
    for (const H264Unit& u : units) {
        // av_new_packet adds the zeroed padding that a decoder may read past the data, which the
        // vector's storage does not provide.
        av_new_packet(packet, static_cast<int>(u.bytes.size()));
        std::copy(u.bytes.begin(), u.bytes.end(), packet->data);
        packet->pts = u.pts;
        packet->dts = u.dts;
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        take_pictures(decoder, frame, pictures);
    }
    avcodec_send_packet(decoder, nullptr);
    take_pictures(decoder, frame, pictures);
}

} // namespace

std::vector<H264Picture> decode_h264_directly(const std::vector<H264Unit>& units,
                                              const std::vector<H264Unit>& before) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<H264Picture> pictures;
    if (!before.empty()) {
        decode_into(decoder, packet, frame, before, pictures);
        // A drained decoder takes no more packets until it is flushed. The pictures of the earlier
        // stream are then dropped, so the result holds only those of units.
        avcodec_flush_buffers(decoder);
        pictures.clear();
    }
    decode_into(decoder, packet, frame, units, pictures);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return pictures;
}

} // namespace kwh264
