// A decoded picture into the console's NV12 layout: the one-piece copy of a
// 1920x1080 picture and the row-by-row copy of an 854x480 one, each next to a
// memcpy of its buffer's bytes. Reported as bytes per second; the goals are
// at least 0.8x memcpy for the first and 0.5x for the second.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/libraries/videodec/nv12_copy.h"

namespace {

u64 BufferSize(int width, int height) { return u64((width + 63) / 64 * 64) * ((height + 15) / 16 * 16) * 3 / 2; }

// An NV12 picture with the line sizes FFmpeg's frame allocator gives.
struct Picture {
    Picture(int width, int height) {
        frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_NV12;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        std::memset(frame->data[0], 0x55, static_cast<std::size_t>(frame->linesize[0]) * height);
        std::memset(frame->data[1], 0x80, static_cast<std::size_t>(frame->linesize[1]) * (height / 2));
    }
    ~Picture() { av_frame_free(&frame); }
    AVFrame* frame;
};

void Copy(benchmark::State& state, int width, int height) {
    const Picture picture(width, height);
    const u64 size = BufferSize(width, height);
    std::vector<u8> dst(size);
    for (auto _ : state) {
        Libraries::Videodec::CopyNV12Data(dst.data(), dst.size(), *picture.frame);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Memcpy(benchmark::State& state, int width, int height) {
    const u64 size = BufferSize(width, height);
    std::vector<u8> src(size, 0x55);
    std::vector<u8> dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Memcpy1080p(benchmark::State& state) { Memcpy(state, 1920, 1080); } // 3,133,440 bytes
void BM_CopyNV12_1080p(benchmark::State& state) { Copy(state, 1920, 1080); }
void BM_Memcpy854x480(benchmark::State& state) { Memcpy(state, 854, 480); }
void BM_CopyNV12_854x480(benchmark::State& state) { Copy(state, 854, 480); }
BENCHMARK(BM_Memcpy1080p);
BENCHMARK(BM_CopyNV12_1080p);
BENCHMARK(BM_Memcpy854x480);
BENCHMARK(BM_CopyNV12_854x480);

} // namespace
