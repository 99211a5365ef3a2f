// PNG pictures to RGBA through FFmpeg's PNG decoder and scaler. Keeps no
// state: several threads may decode at once.
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "overlay/kw_overlay.h"

namespace KwPng {

namespace {

constexpr size_t kMaxBytes = 64u << 20;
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

bool Decode(const unsigned char* bytes, size_t size, Image& out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (!codec) {
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!context || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0 ||
        av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
        return false;
    }
    std::memcpy(packet->data, bytes, size);
    if (avcodec_send_packet(context.get(), packet.get()) < 0 || avcodec_send_packet(context.get(), nullptr) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    const int width = frame->width;
    const int height = frame->height;
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        return false;
    }
    std::unique_ptr<SwsContext, ScalerDeleter> scaler(
        sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_RGBA,
                       SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler) {
        return false;
    }
    out.width = static_cast<u32>(width);
    out.height = static_cast<u32>(height);
    out.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    return sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides) == height;
}

} // namespace

bool DecodeRgba(const unsigned char* bytes, size_t size, Image& out) {
    out = {};
    if (!bytes || size == 0 || size > kMaxBytes) {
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
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        return false;
    }
    std::vector<unsigned char> bytes;
    // On the heap: the callers run on the game's threads, whose stacks may
    // be small.
    std::vector<unsigned char> block(64 * 1024);
    // One block past the limit is enough for the decoder to refuse the file.
    while (bytes.size() <= kMaxBytes) {
        const size_t n = std::fread(block.data(), 1, block.size(), file);
        bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < block.size()) {
            break;
        }
    }
    std::fclose(file);
    return DecodeRgba(bytes.data(), bytes.size(), out);
}

} // namespace KwPng
