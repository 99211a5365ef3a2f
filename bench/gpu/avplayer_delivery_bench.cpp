// One 1080p video delivery to the game (the NV12 copy into its guest buffer
// and the invalidation, without a rasterizer) next to a memcpy of the same
// 3,133,440 bytes, and a memcpy into four buffers in turn as the deliveries
// write the game's. Reported as bytes per second; the goal is at most 1.5x
// the first memcpy's time.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/libraries/avplayer/avplayer_source.h"
#include "fake_guest.h"
#include "movie.h"
#include "polling.h"

namespace Libraries::AvPlayer {

// The benchmark's way into the source's video frame queue.
struct AvPlayerSourceProbe {
    static std::optional<VideoFrame> TakeVideo(AvPlayerSource& s) { return s.video_frames.Pop(); }
    // Queues a copy of the picture in a host array the source recycles, as
    // its decoder does.
    static void PushVideo(AvPlayerSource& s, const VideoFrame& picture) {
        VideoFrame frame{s.free_pictures.Pop().value_or(std::vector<u8>{}), picture.info, picture.due_ms};
        frame.buffer.assign(picture.buffer.begin(), picture.buffer.end());
        s.video_frames.Push(std::move(frame));
    }
};

} // namespace Libraries::AvPlayer

namespace {

using namespace Libraries::AvPlayer;

constexpr std::size_t kFrameBytes = 3'133'440;

struct Owner : AvPlayerStateCallback {
    AvPlayerAvSyncMode GetSyncMode() override { return AvPlayerAvSyncMode::None; }
    void OnWarning(u32) override {}
    void OnError() override {}
    void OnEOF() override {}
};

void BM_Memcpy1080p(benchmark::State& state) {
    std::vector<u8> src(kFrameBytes, 0x55);
    std::vector<u8> dst(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Memcpy1080p);

// The same bytes into four buffers in turn, as the deliveries write the
// game's buffers: the destination is never in the cache.
void BM_MemcpyRoundRobin1080p(benchmark::State& state) {
    std::vector<u8> src(kFrameBytes, 0x55);
    std::vector<std::vector<u8>> dst(4, std::vector<u8>(kFrameBytes));
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(dst[next++ % dst.size()].data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyRoundRobin1080p);

void BM_GetVideoData1080p(benchmark::State& state) {
    // As the runtime tunes the allocator: blocks below 32 MiB from the heap.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    char folder[] = "/tmp/avplayer-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/movie.mp4";
    kwh264::MovieLayout layout;
    kwh264::MovieVideo v;
    v.width = 1920;
    v.height = 1080;
    v.frames = 1;
    layout.video.push_back(v);
    kwh264::write_movie(path, layout);
    AvPlayerTest::FakeGuest guest;
    std::ifstream in(path, std::ios::binary);
    guest.file.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove_all(folder);

    Owner owner;
    AvPlayerInitData init = guest.InitData(true);
    init.num_output_video_framebuffers = 4;
    AvPlayerSource source(owner);
    if (!source.Init(init, "/app0/movie.mp4") || !source.FindStreams() || !source.EnableStream(0) ||
        !source.Start()) {
        state.SkipWithError("the movie does not play");
        return;
    }
    // The decoded picture, handed out again and again once the threads ended.
    std::optional<VideoFrame> picture;
    AvPlayerTest::Within20s([&] { return (picture = AvPlayerSourceProbe::TakeVideo(source)).has_value(); });
    AvPlayerTest::Within20s([&] { return !source.HasRunningThreads(); });
    if (!picture || picture->buffer.size() != kFrameBytes) {
        state.SkipWithError("no 1080p picture");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        AvPlayerSourceProbe::PushVideo(source, *picture);
        state.ResumeTiming();
        AvPlayerFrameInfoEx info{};
        benchmark::DoNotOptimize(source.GetVideoData(info));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_GetVideoData1080p);

} // namespace
