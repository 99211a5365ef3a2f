// The vblank clock's pacing helpers: the pacer the present thread asks at
// vblanks without a frame limit, and the display refresh rate in whole Hz.
#pragma once

#include "common/types.h"

namespace KwVblank {

class Pacer {
public:
    // `rate`: the vblank rate in Hz. The lock switch is on unless
    // KW_VBLANK_LOCK begins with '0'.
    explicit Pacer(s32 rate);
    // Whether a vblank came from the display, so that the caller's timer
    // starts again from it: never, vblanks always come from the timer. With
    // the lock switch on, the first call prints why (at most 32 notices per
    // pacer).
    bool Wait();

private:
    s32 rate;
    bool lock_switch;
    bool notice_due = true;
    s32 notices = 0;
};

// A display mode's refresh rate rounded to whole Hz; 60 for none (0) or a
// rate that is not above 0.
u32 RoundRefreshRate(float refresh_rate);

} // namespace KwVblank
