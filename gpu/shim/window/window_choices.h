// The window's decisions that need no window: its starting size, the
// refresh rate of fullscreen modes, the KW_MONITOR text, the text entry's
// editing and the rate limit of the window-event log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace Frontend {

struct StartSize {
    s32 width;
    s32 height;
    bool maximized;
};

// Scales the render size down to fit the usable area (48 pixels kept free
// for the title bar), never up; at least 320x180. A usable area of width 0
// or height 48 or less is taken as unknown.
StartSize ChooseStartSize(u32 width, u32 height, s32 usable_width, s32 usable_height);

// k when the rate is within 0.2 Hz of k * 60 (k >= 1, rate >= 54), else 0.
s32 RefreshMultiple(f32 rate);

// Among candidate rates (modes of the desktop's size, format and density),
// the index of the mode to use instead of the desktop's, or -1 to keep it.
s32 ChooseRefresh(f32 desktop_rate, const std::vector<f32>& rates);

// KW_MONITOR: nullopt for unset or empty; -1 for text that is not a run of
// decimal digits up to 2^31 - 1; else the number.
std::optional<s64> ParseMonitor(const char* text);

enum class TextStatus : s32 { Editing = 0, Confirmed = 1, Cancelled = 2 };
// Removes the last UTF-8 character, continuation bytes included.
void RemoveLastCharacter(std::string& text);

// At most 40 lines a minute; the first line 60 s or more after the current
// minute's start begins a new minute.
class EventLogLimit {
public:
    enum class Verdict { Print, Notice, Drop };
    explicit EventLogLimit(std::chrono::steady_clock::time_point start) : minute_start(start) {}
    Verdict Admit(std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::time_point minute_start;
    u32 lines = 0;
};

} // namespace Frontend
