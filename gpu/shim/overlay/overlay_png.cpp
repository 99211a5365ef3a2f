// PNG pictures to RGBA through FFmpeg's PNG decoder and scaler. Keeps no
// state: several threads may decode at once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/durable_file.h"
#include "overlay/kw_overlay.h"

namespace KwPng {

namespace {

// 64 MiB. It also keeps the cast of size to int in Decode lossless.
constexpr size_t kMaxBytes = 64u << 20;
// At 4096 by 4096 the RGBA output is 64 MiB at most, and width * 4 stays far inside an int.
constexpr int kMaxSide = 4096;

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// One packet in, one frame out. DecodeRgba must have bounded size first. A failure late in here
// can leave out already resized, so the caller clears it.
bool Decode(const unsigned char* bytes, size_t size, Image& out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (!codec) {
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    // av_new_packet adds the zeroed padding that FFmpeg's decoders may read past the end, which
    // the caller's bytes need not have.
    if (!context || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0 ||
        av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
        return false;
    }
    std::memcpy(packet->data, bytes, size);
    // The null packet marks the end of the stream, so a decoder that holds frames back gives up
    // its only one now.
    if (avcodec_send_packet(context.get(), packet.get()) < 0 || avcodec_send_packet(context.get(), nullptr) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    const int width = frame->width;
    const int height = frame->height;
    // Checked again on the decoded frame, since these numbers, not the header's, size the buffer
    // below.
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        return false;
    }
    // Source and target sizes are equal, so only the pixel format changes.
    std::unique_ptr<SwsContext, ScalerDeleter> scaler(
        sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_RGBA,
                       SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler) {
        return false;
    }
    out.width = static_cast<u32>(width);
    out.height = static_cast<u32>(height);
    // Rows are packed without padding: a 3 by 2 picture takes 24 bytes with a stride of 12.
    out.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    return sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides) == height;
}

// Bytes 00 00 01 2C give 300. Each byte is widened to u32 first, so a high top byte does not shift
// into a sign bit.
u32 BigEndian(const unsigned char* at) {
    return (u32{at[0]} << 24) | (u32{at[1]} << 16) | (u32{at[2]} << 8) | u32{at[3]};
}

} // namespace

// Reads the claimed size without judging it: zero or huge values pass, and the caller must check
// them. On false, width and height stay untouched.
bool ReadSize(const unsigned char* bytes, size_t size, u32& width, u32& height) {
    // The signature, then the IHDR chunk: length 13 (big-endian), "IHDR",
    // width, height.
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr unsigned char kHeader[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (!bytes || size < 24 || std::memcmp(bytes, kSignature, 8) != 0 || std::memcmp(bytes + 8, kHeader, 8) != 0) {
        return false;
    }
    width = BigEndian(bytes + 16);
    height = BigEndian(bytes + 20);
    return true;
}

// max_side can only tighten the limit: 10000 becomes 4096, 256 stays 256. On every failure out
// ends up empty.
bool DecodeRgba(const unsigned char* bytes, size_t size, Image& out, u32 max_side) {
    out = {};
    if (!bytes || size == 0 || size > kMaxBytes) {
        return false;
    }
    // The size from the header, before the decoder allocates for it: a small
    // file may claim a picture of gigabytes.
    max_side = std::min<u32>(max_side, kMaxSide);
    u32 width = 0;
    u32 height = 0;
    if (!ReadSize(bytes, size, width, height) || width < 1 || width > max_side || height < 1 || height > max_side) {
        return false;
    }
    if (!Decode(bytes, size, out)) {
        out = {};
        return false;
    }
    return true;
}

bool LoadRgba(const char* path, Image& out) {
    out = {};
    if (!path) {
        return false;
    }
    // A FIFO, a device or a directory is refused, a larger file not read.
    std::vector<unsigned char> bytes;
    if (!Common::FS::ReadBounded(path, kMaxBytes, bytes)) {
        return false;
    }
    return DecodeRgba(bytes.data(), bytes.size(), out);
}

} // namespace KwPng
