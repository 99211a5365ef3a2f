// The display's refresh rate as the frame limit of a display-following
// vblank reads it, from what the window thread saw of the primary display.
#include <algorithm>
#include <cstdio>

#include "core/libraries/videoout/vblank_pacer.h"
#include "emulator_settings.h"
#include "window/sdl_window.h"

int KwDisplayRefreshHz() {
    static const int hz = [] {
        const u32 rate = KwVblank::RoundRefreshRate(Frontend::PrimaryRefreshRate());
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n", rate);
        std::fflush(stdout);
        return static_cast<int>(std::max<u32>(rate, 60));
    }();
    return hz;
}
