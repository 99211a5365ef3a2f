// The clock of the movie bars: when the last movie picture was decoded. For
// a quarter of a second after each picture the presenter frames its output
// as a centred 16:9 picture with black bars; the movie-picture export and the
// rasterizer stamp the clock, frame preparation reads it without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

#include "common/types.h"

namespace Vulkan::MovieBars {

// The clock's value while no movie picture has been seen.
inline constexpr s64 kNoPicture = std::numeric_limits<s64>::min();

struct CutsceneClock {
    // Steady-clock milliseconds of the last movie picture, kNoPicture for none.
    std::atomic<s64> clock{kNoPicture};
};

// The one clock of the process.
inline CutsceneClock& Cutscenes() {
    static CutsceneClock cutscenes;
    return cutscenes;
}

inline s64 NowMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<s64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1'000'000);
}

// Stamps the clock with the current time.
inline void NoteMoviePicture() { Cutscenes().clock.store(NowMs(), std::memory_order_relaxed); }

} // namespace Vulkan::MovieBars
