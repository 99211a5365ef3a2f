// The source's A/V clock on a clock the test moves: the smoothing of video
// requests onto 60 Hz ticks, the rebase after a loop, the pull back onto the
// audio, pausing, the current time, and the guest buffers frames land in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/singleton.h"
#include "core/memory.h"
#include "source_fixture.h"

namespace {

[[maybe_unused]] const int kTrace = setenv("KW_AVPLAYER_TRACE", "1", 1);

using namespace Libraries::AvPlayer;
using AvPlayerTest::Playback;
using AvPlayerTest::Within20s;

constexpr s64 kMs = 1'000'000;
constexpr f64 kTick = 16.666666666666668;

// A clock that moves only when the test moves it.
struct TestClock {
    std::atomic<s64> now{1'000'000 * kMs};
    AvPlayerClock Source() {
        return [this] { return now.load(); };
    }
    void Advance(f64 ms) { now += static_cast<s64>(ms * kMs); }
};

kwh264::MovieLayout Movie(int frames, int fps, int audio_frames = 0) {
    kwh264::MovieLayout layout;
    kwh264::MovieVideo v;
    v.frames = frames;
    v.fps = fps;
    layout.video.push_back(v);
    if (audio_frames > 0) {
        kwh264::MovieAudio a;
        a.frames = audio_frames;
        layout.audio.push_back(a);
    }
    return layout;
}

struct ClockedPlayback {
    explicit ClockedPlayback(const kwh264::MovieLayout& layout, s32 buffers = 2)
        : p(layout, buffers, "movie.mp4", clock.Source()) {}
    bool Play() { return p.Play(); }
    // Waits until the decoder has queued n video frames.
    bool Queued(std::size_t n) {
        return Within20s([&] { return AvPlayerSourceProbe::VideoQueued(p.source) >= n; });
    }
    bool Video(AvPlayerFrameInfoEx& info) { return p.source.GetVideoData(info); }
    f64 Smoothed() { return AvPlayerSourceProbe::Smoothed(p.source).value_or(-1.0); }
    f64 Raw() { return p.source.ClockMs(clock.now); }
    // Moves the clock so that it reads ms.
    void SetClockTo(f64 ms) { clock.Advance(ms - Raw()); }

    TestClock clock;
    Playback p;
};

TEST(AvPlayerClock, FirstFrameAtOnceThenFramesOnTheTicks) {
    ClockedPlayback c(Movie(10, 25)); // a picture every 40 ms
    ASSERT_TRUE(c.Play());
    ASSERT_TRUE(c.Queued(2));
    AvPlayerFrameInfoEx info{};
    ASSERT_TRUE(c.Video(info));
    EXPECT_EQ(info.timestamp, 0u);
    EXPECT_DOUBLE_EQ(c.Smoothed(), 0.0); // starts at the raw clock
    ASSERT_TRUE(c.Queued(2));

    // The next picture is due at 40: two requests 16.7 ms apart see 16.7 and
    // 33.3, the third sees 50 and takes it.
    for (int request = 1; request <= 3; ++request) {
        c.clock.Advance(16.7);
        const bool taken = c.Video(info);
        EXPECT_EQ(taken, request == 3) << request;
        EXPECT_NEAR(c.Smoothed(), request * kTick, 0.01) << request;
    }
    EXPECT_EQ(info.timestamp, 40u);
}

TEST(AvPlayerClock, SmoothingStepsDriftAndReset) {
    ClockedPlayback c(Movie(30, 25));
    ASSERT_TRUE(c.Play());
    ASSERT_TRUE(c.Queued(2));
    AvPlayerFrameInfoEx info{};
    ASSERT_TRUE(c.Video(info)); // engages the smoothing at 0
    const f64 start = c.Smoothed();

    // Less than half a tick: nothing moves.
    c.clock.Advance(8.0);
    c.Video(info);
    EXPECT_DOUBLE_EQ(c.Smoothed(), start);

    // One tick from the reference, the raw clock 5 ms past the prediction:
    // pulled 5/64 ms towards it.
    c.clock.Advance(kTick - 8.0 + 5.0);
    const f64 raw = c.Raw();
    c.Video(info);
    EXPECT_NEAR(raw - (start + kTick), 5.0, 1e-6);
    EXPECT_NEAR(c.Smoothed(), start + kTick + 5.0 / 64.0, 1e-6);

    // Over 100 ms from the smoothed clock: it restarts on the raw one.
    c.clock.Advance(150.0);
    c.Video(info);
    EXPECT_NEAR(c.Smoothed(), c.Raw(), 1e-9);
}

TEST(AvPlayerClock, AfterALoopTheClockRestartsOnTheFirstPicture) {
    ClockedPlayback c(Movie(30, 30)); // the last picture at 967
    ASSERT_TRUE(c.p.Open());
    c.p.source.SetLooping(true);
    c.p.source.EnableStream(0);
    ASSERT_TRUE(c.p.source.Start());
    AvPlayerFrameInfoEx info{};
    u64 last = 0;
    // Requests on the ticks until the first picture comes round again.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(c.Queued(1));
        if (c.Video(info)) {
            if (info.timestamp < last) {
                break;
            }
            last = info.timestamp;
        }
        c.clock.Advance(kTick);
    }
    EXPECT_EQ(last, 967u);
    EXPECT_EQ(info.timestamp, 0u); // handed out on the rebased clock
    EXPECT_NEAR(c.Raw(), 0.0, 1e-6);
    // The next picture (33) waits for its time instead of following at once.
    ASSERT_TRUE(c.Queued(1));
    EXPECT_FALSE(c.Video(info));
    c.p.source.Stop();
}

TEST(AvPlayerClock, WithoutSyncEveryDecodedFrameGoesAtTheNextRequest) {
    ClockedPlayback c(Movie(6, 30), 3);
    c.p.owner.sync_mode = AvPlayerAvSyncMode::None;
    ASSERT_TRUE(c.Play());
    AvPlayerFrameInfoEx info{};
    for (u64 i = 0; i < 6; ++i) {
        ASSERT_TRUE(c.Queued(1));
        ASSERT_TRUE(c.Video(info)) << i; // the clock never moves
        EXPECT_EQ(info.timestamp, (i * 1000 + 15) / 30);
    }
}

TEST(AvPlayerClock, AudioThatLagsPullsTheClockBack) {
    ClockedPlayback c(Movie(60, 30, 60));
    ASSERT_TRUE(c.Play());
    AvPlayerFrameInfo audio{};
    // Past the first second (the clock's own reading does not matter yet).
    while (AvPlayerSourceProbe::FrontAudioTimestamp(c.p.source).value_or(0) < 1000) {
        ASSERT_TRUE(Within20s([&] { return c.p.source.GetAudioData(audio); }));
    }
    const struct {
        f64 ahead;
        bool pulled;
    } cases[] = {{40.0, false}, {1500.0, false}, {200.0, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ahead);
        std::optional<u64> front;
        ASSERT_TRUE(Within20s([&] { return (front = AvPlayerSourceProbe::FrontAudioTimestamp(c.p.source)).has_value(); }));
        c.SetClockTo(static_cast<f64>(*front) + k.ahead);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(c.p.source.GetAudioData(audio));
        std::fflush(stdout);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(audio.timestamp, *front);
        EXPECT_NEAR(c.Raw(), k.pulled ? static_cast<f64>(*front) : static_cast<f64>(*front) + k.ahead, 0.01);
        // The decoder threads trace meanwhile: the delivery's own line.
        const std::size_t at = trace.find("audio " + std::to_string(*front) + " (clock ");
        ASSERT_NE(at, std::string::npos) << trace;
        const std::string line = trace.substr(at, trace.find('\n', at) - at);
        const std::string end = k.pulled ? " ms ahead, resync)" : " ms ahead)";
        EXPECT_TRUE(line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
            << line;
    }
}

TEST(AvPlayerClock, PausedTheClockStandsAndNothingIsHandedOut) {
    ClockedPlayback c(Movie(30, 30, 30));
    ASSERT_TRUE(c.Play());
    ASSERT_TRUE(c.Queued(1));
    c.clock.Advance(100.0);
    const f64 before = c.Raw();
    const u64 time = c.p.source.CurrentTime();
    EXPECT_EQ(time, 100u);
    c.p.source.Pause();
    c.clock.Advance(3000.0);
    EXPECT_DOUBLE_EQ(c.Raw(), before);
    EXPECT_EQ(c.p.source.CurrentTime(), time);
    AvPlayerFrameInfoEx video{};
    AvPlayerFrameInfo audio{};
    EXPECT_FALSE(c.Video(video));
    EXPECT_FALSE(c.p.source.GetAudioData(audio));
    c.p.source.Resume();
    EXPECT_DOUBLE_EQ(c.Raw(), before);
    c.clock.Advance(10.0);
    EXPECT_DOUBLE_EQ(c.Raw(), before + 10.0);
    c.p.source.Resume(); // not paused: nothing is counted twice
    EXPECT_DOUBLE_EQ(c.Raw(), before + 10.0);
    EXPECT_TRUE(c.Video(video));
}

TEST(AvPlayerClock, CurrentTimeStopsAtTheDuration) {
    ClockedPlayback c(Movie(6, 30), 8);
    c.p.owner.sync_mode = AvPlayerAvSyncMode::None;
    ASSERT_TRUE(c.Play());
    const u64 duration = c.p.source.DurationMillis();
    EXPECT_NEAR(static_cast<double>(duration), 200.0, 5.0);
    c.clock.Advance(5000.0);
    EXPECT_EQ(c.p.source.CurrentTime(), duration); // still playing, capped
    AvPlayerFrameInfoEx info{};
    ASSERT_TRUE(Within20s([&] {
        c.Video(info);
        return !c.p.source.IsActive();
    }));
    c.clock.Advance(-4900.0);
    EXPECT_EQ(c.p.source.CurrentTime(), duration); // ended: the duration
}

// Records what the GPU side is told of CPU writes.
struct InvalidationLog : Core::GuestMemoryClient {
    void RegisterMemory(u64, u64) override {}
    void MapMemory(u64, u64) override {}
    void UnmapMemory(u64, u64) override {}
    void InvalidateMemory(u64 address, u64 size, bool) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(address, size);
    }
    void NoteBackingWrite(u64, u64) override {}
    std::mutex mutex;
    std::vector<std::pair<u64, u64>> calls;
};

TEST(AvPlayerClock, DeliveriesGoRoundTheGuestBuffersAndInvalidateEach) {
    InvalidationLog log;
    Core::MemoryManager& memory = *Common::Singleton<Core::MemoryManager>::Instance();
    memory.SetRasterizer(&log);
    {
        ClockedPlayback c(Movie(5, 30), 2);
        c.p.owner.sync_mode = AvPlayerAvSyncMode::None;
        ASSERT_TRUE(c.Play());
        const auto allocations = c.p.guest.Allocations();
        ASSERT_EQ(allocations.size(), 2u);
        const u32 size = AvPlayerSourceProbe::VideoFrameSize(c.p.source);
        std::vector<void*> used;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.Queued(1));
            AvPlayerFrameInfoEx info{};
            ASSERT_TRUE(c.Video(info));
            used.push_back(info.data);
            std::lock_guard lock(log.mutex);
            ASSERT_EQ(log.calls.size(), static_cast<std::size_t>(i + 1));
            EXPECT_EQ(log.calls.back(), (std::pair<u64, u64>{reinterpret_cast<u64>(info.data), size}));
        }
        EXPECT_EQ(used, (std::vector<void*>{allocations[0].address, allocations[1].address, allocations[0].address}));
        // The picture's bytes replaced the allocator's fill.
        EXPECT_NE(static_cast<const u8*>(used[2])[0], 0xCD);
    }
    memory.SetRasterizer(nullptr);
}

} // namespace
