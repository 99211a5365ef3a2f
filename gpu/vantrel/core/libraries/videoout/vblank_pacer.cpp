/*
 * Holds the present thread's pacing hook, whose Wait returns false on both paths and so leaves
 * that thread on its own timer, and a helper that rounds refresh rates.
 */
#include "core/libraries/videoout/vblank_pacer.h"
#include "kw_settings_environment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace KwVblank {

namespace {

constexpr s32 kMaxNotices = 32;

std::mutex notice_mutex;

} // namespace

Pacer::Pacer(s32 rate_) : rate{rate_} {
    lock_switch = KwSettings::EnvOn(KwSettings::Env::VblankLock);
}

bool Pacer::Wait() {
    if (!lock_switch) {
        return false;
    }
    std::scoped_lock lock{notice_mutex};
    if (notice_due && notices < kMaxNotices) {
        std::printf("VideoOut: vblank on a timer (the display's refresh rate is not a multiple of %d Hz, or its "
                    "vblanks are not steady)\n",
                    rate);
        std::fflush(stdout);
        ++notices;
    }
    notice_due = false;
    return false;
}

u32 RoundRefreshRate(float refresh_rate) {
    // Above any display's rate, and inside u32.
    constexpr float kHighest = 100'000.0f;
    // Written as a negation so that NaN gets 60 as well as zero and negative rates.
    if (!(refresh_rate > 0.0f)) {
        return 60;
    }
    // Adding a half before truncating rounds to nearest: 59.94 becomes 60.44, then 60.
    return static_cast<u32>(std::min(refresh_rate, kHighest) + 0.5f);
}

} // namespace KwVblank
