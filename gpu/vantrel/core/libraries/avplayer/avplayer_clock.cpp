// The source's A/V clock and the hand-over of its frames to the game.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>

#include "common/singleton.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/memory.h"

namespace Libraries::AvPlayer {

namespace {

// The smoothed clock moves in whole 60 Hz ticks.
constexpr f64 kTickMs = 16.666666666666668;
// How far the smoothed clock follows the raw one per update, and how far the
// reference time follows the requests' own spacing.
constexpr f64 kClockPull = 0.015625;
constexpr f64 kReferencePull = 0.125;
// A difference beyond this restarts the smoothing on the raw clock.
constexpr f64 kResetMs = 100.0;
// A front frame this far behind the last one delivered means the stream
// started over (a loop): the clock restarts on it.
constexpr u64 kRebaseMs = 500;
// The audio a video clock runs ahead of by this much pulls it back.
constexpr f64 kResyncMinMs = 50.0;
constexpr f64 kResyncMaxMs = 1000.0;

constexpr f64 kNsPerMs = 1'000'000.0;

// A picture into the game's buffer. The buffer is written whole once per
// delivery and read only later (by the GPU side), so the stores bypass the
// cache: no line is read for ownership first, and the decoded pictures are
// not pushed out of it.
void CopyPicture(u8* dst, const u8* src, u64 size) {
    u64 at = 0;
    if ((reinterpret_cast<uintptr_t>(dst) & 15) == 0) {
        for (; at + 64 <= size; at += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 48), d);
        }
        _mm_sfence();
    }
    std::memcpy(dst + at, src + at, size - at);
}

} // namespace

s64 AvPlayerSource::Now() const {
    if (clock) {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void AvPlayerSource::ClockStart() {
    std::lock_guard lock(clock_mutex);
    start_time = Now();
    clock_base = 0;
    audio_lag.store(0);
    smoothed_clock.reset();
    last_video_timestamp.reset();
}

void AvPlayerSource::ClockReset() {
    std::lock_guard lock(clock_mutex);
    start_time.reset();
    pause_time = 0;
    paused_total = 0;
    clock_base = 0;
    audio_lag.store(0);
    smoothed_clock.reset();
    last_video_timestamp.reset();
}

f64 AvPlayerSource::ClockMsLocked(s64 time_ns) const {
    if (!start_time) {
        return 0.0;
    }
    if (is_paused.load()) {
        time_ns = pause_time; // the clock stands still
    }
    return static_cast<f64>(time_ns - *start_time - paused_total) / kNsPerMs + static_cast<f64>(clock_base) -
           static_cast<f64>(audio_lag.load()) / kNsPerMs;
}

f64 AvPlayerSource::ClockMs(s64 time_ns) {
    std::lock_guard lock(clock_mutex);
    return ClockMsLocked(time_ns);
}

// A second pause or resume changes nothing (the state machine can resume
// twice when it stays in Pause), so the paused time is counted once.
void AvPlayerSource::Pause() {
    std::lock_guard lock(clock_mutex);
    if (!is_paused.load()) {
        pause_time = Now();
        is_paused.store(true);
    }
}

void AvPlayerSource::Resume() {
    std::lock_guard lock(clock_mutex);
    if (is_paused.load()) {
        paused_total += Now() - pause_time;
        is_paused.store(false);
    }
}

bool AvPlayerSource::IsActive() {
    return !is_eof.load() || !audio_packets.Empty() || !video_packets.Empty() || !video_frames.Empty() ||
           !audio_frames.Empty();
}

bool AvPlayerSource::HasFrames(u32 n) { return video_packets.Size() > n || is_eof.load(); }

u64 AvPlayerSource::CurrentTime() {
    std::lock_guard lock(clock_mutex);
    if (!start_time) {
        return 0;
    }
    if (is_eof.load() && !IsActive()) {
        return duration_ms;
    }
    const f64 t = ClockMsLocked(Now());
    if (t <= 0.0) {
        return 0;
    }
    const u64 ms = static_cast<u64>(t);
    return duration_ms != 0 ? std::min(ms, duration_ms) : ms;
}

f64 AvPlayerSource::SmoothedClock(s64 now, f64 raw) {
    bool reset = !smoothed_clock;
    if (!reset) {
        reset = resync.exchange(false) || std::abs(raw - *smoothed_clock) > kResetMs;
    }
    if (reset) {
        smoothed_clock = raw;
        smoothing_reference = now;
        return raw;
    }
    const f64 elapsed = static_cast<f64>(now - smoothing_reference) / kNsPerMs;
    const f64 ticks = std::round(elapsed / kTickMs);
    if (ticks < 1.0) {
        return *smoothed_clock;
    }
    const f64 step = ticks * kTickMs;
    const f64 predicted = *smoothed_clock + step;
    smoothed_clock = predicted + (raw - predicted) * kClockPull;
    smoothing_reference += static_cast<s64>((step + (elapsed - step) * kReferencePull) * kNsPerMs);
    return *smoothed_clock;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    std::shared_lock state(state_mutex);
    if (!IsActive() || is_paused.load() || video_frames.Empty() || video_buffers.empty()) {
        return false;
    }
    VideoFrame frame;
    GuestBuffer* buffer = nullptr;
    f64 smoothed = 0.0;
    {
        std::lock_guard lock(clock_mutex);
        const s64 now = Now();
        const auto front = video_frames.Front([](const VideoFrame& f) { return std::pair{f.info.timestamp, f.due_ms}; });
        if (!front) {
            return false;
        }
        const auto [timestamp, due_ms] = *front;
        if (last_video_timestamp && timestamp + kRebaseMs < *last_video_timestamp) {
            clock_base = timestamp;
            start_time = now;
            paused_total = 0;
            audio_lag.store(0);
            smoothed_clock.reset();
        }
        const f64 raw = ClockMsLocked(now);
        smoothed = SmoothedClock(now, raw);
        if (AvPlayerTraceLevel() >= 2) {
            std::printf("AvPlayer trace: %.1f ms ask: wall %.2f clock %.2f next frame %llu%s\n", AvPlayerTraceMs(), raw,
                        smoothed, static_cast<unsigned long long>(timestamp),
                        static_cast<f64>(timestamp) <= smoothed ? " (due)" : "");
        }
        if (callback.GetSyncMode() == AvPlayerAvSyncMode::Default && due_ms > smoothed) {
            return false;
        }
        std::optional<VideoFrame> taken = video_frames.Pop();
        if (!taken) {
            return false;
        }
        frame = std::move(*taken);
        last_video_timestamp = frame.info.timestamp;
        // The buffers go round: one is rewritten N deliveries later.
        buffer = &video_buffers[video_buffers_idx++ % video_buffers.size()];
    }
    video_frames_cv.Notify();
    CopyPicture(buffer->Address(), frame.buffer.data(), std::min<u64>(frame.buffer.size(), buffer->Size()));
    Common::Singleton<Core::MemoryManager>::Instance()->InvalidateMemory(reinterpret_cast<u64>(buffer->Address()),
                                                                         buffer->Size());
    video_info = frame.info;
    video_info.data = buffer->Address();
    if (AvPlayerTraceLevel() != 0) {
        std::printf("AvPlayer trace: %.1f ms video %llu (clock %llu, %zu decoded ahead) buffer %p\n", AvPlayerTraceMs(),
                    static_cast<unsigned long long>(frame.info.timestamp),
                    static_cast<unsigned long long>(smoothed > 0.0 ? smoothed : 0.0), video_frames.Size(),
                    static_cast<void*>(buffer->Address()));
    }
    // The host array goes back to the decoder for a later picture.
    if (free_pictures.Size() < num_output_video_framebuffers) {
        free_pictures.Push(std::move(frame.buffer));
    }
    return true;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& video_info) {
    AvPlayerFrameInfoEx info{};
    if (!GetVideoData(info)) {
        return false;
    }
    video_info = {};
    video_info.data = static_cast<u8*>(info.data);
    video_info.timestamp = info.timestamp;
    video_info.details.video.width = info.details.video.width;
    video_info.details.video.height = info.details.video.height;
    video_info.details.video.aspect_ratio = info.details.video.aspect_ratio;
    return true;
}

bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& audio_info) {
    std::shared_lock state(state_mutex);
    if (!IsActive() || is_paused.load() || audio_frames.Empty()) {
        return false;
    }
    std::lock_guard lock(clock_mutex);
    if (current_audio_frame) {
        audio_buffers.Push(std::move(current_audio_frame->buffer));
        current_audio_frame.reset();
        audio_buffers_cv.Notify();
    }
    std::optional<Frame> frame = audio_frames.Pop();
    if (!frame) {
        return false;
    }
    const f64 ahead = ClockMsLocked(Now()) - static_cast<f64>(frame->info.timestamp);
    const bool pulled = ahead > kResyncMinMs && ahead < kResyncMaxMs;
    if (pulled) {
        // The clock steps back onto the audio; the next video request
        // restarts its smoothing there.
        audio_lag.fetch_add(static_cast<s64>(ahead * kNsPerMs));
        resync.store(true);
    }
    if (AvPlayerTraceLevel() != 0) {
        std::printf("AvPlayer trace: %.1f ms audio %llu (clock %.1f ms ahead%s)\n", AvPlayerTraceMs(),
                    static_cast<unsigned long long>(frame->info.timestamp), ahead, pulled ? ", resync" : "");
    }
    audio_info = {};
    audio_info.data = static_cast<u8*>(frame->info.data);
    audio_info.timestamp = frame->info.timestamp;
    audio_info.details.audio.channel_count = frame->info.details.audio.channel_count;
    audio_info.details.audio.sample_rate = frame->info.details.audio.sample_rate;
    audio_info.details.audio.size = frame->info.details.audio.size;
    current_audio_frame = std::move(frame);
    return true;
}

} // namespace Libraries::AvPlayer
