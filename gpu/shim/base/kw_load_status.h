// The progress of the library's loading work as the overlay shows it: the
// blocking warm-up's loading screen, the disk-shader prefetch, the background
// warm-up and the shaders compiled while the game runs. The producers only
// store atomics, from any thread at any time, with or without an overlay;
// the overlay reads them when it draws a frame.
#pragma once

#include "common/types.h"

namespace KwLoadStatus {

// How long a finished prefetch and the last compile note stay shown.
inline constexpr s64 kLingerMs = 2000;

// The clock the notes are stamped on and the overlay that shows them draws
// by, in ns: the steady clock unless a host of the library sets its own
// (null: the steady clock again).
using Clock = s64 (*)();
s64 SteadyClockNs();
void SetClock(Clock now_ns);
s64 NowNs();
inline s64 NowMs() { return NowNs() / 1'000'000; }

struct Progress {
    u32 done = 0;
    u32 total = 0;
};

// The blocking warm-up's loading screen; (false, 0, 0) ends it.
void SetLoading(bool active, u32 done, u32 total);
bool Loading();
Progress LoadingProgress();

// Progress of the disk-shader prefetch; (0, 0) hides it.
void SetShaderPrefetch(u32 done, u32 total);
Progress ShaderPrefetch();
// Until when (NowMs) the last finished prefetch stays shown.
s64 PrefetchShownUntil();

// Progress of the background pipeline warm-up; (0, 0) hides it.
void SetBackgroundLoading(u32 done, u32 total);
Progress BackgroundLoading();

// Shader jobs pending and newly compiled shaders.
void NoteShaderCompiles(u32 pending, u32 new_compiles);
struct CompileNote {
    u32 calls = 0;    // reports so far
    u32 pending = 0;  // the last report's pending count
    u64 compiles = 0; // every newly compiled shader reported
};
CompileNote ShaderCompiles();
// The shaders compiled since the notes were last idle (nothing pending and
// the last note older than kLingerMs).
u32 RecentCompiles();
// Until when (NowMs) the last compile note stays shown.
s64 CompilesShownUntil();

} // namespace KwLoadStatus
