/*
 * Turns sizes, rates, text and times handed in by the caller into decisions. The free functions
 * keep no state between calls; EventLogLimit carries its count and the start of its minute in the
 * object. ChooseRefresh relies on RefreshMultiple both to leave a suitable desktop rate alone and
 * to filter and rank the candidates.
 */
#include "window/window_choices.h"

#include <algorithm>
#include <cmath>

namespace Frontend {

StartSize ChooseStartSize(u32 width, u32 height, s32 usable_width, s32 usable_height) {
    StartSize size{static_cast<s32>(width), static_cast<s32>(height), false};
    if (usable_width > 0 && usable_height > 48 && width > 0 && height > 0) {
        const u64 room_h = static_cast<u64>(usable_height - 48);
        const u64 room_w = static_cast<u64>(usable_width);
        // Compare room_h / height with room_w / width exactly, and scale in
        // integers, so a side that sets the scale comes out exact.
        const bool height_limits = room_h * width <= room_w * height;
        // A 1920x1080 render on a 1920x1040 usable area leaves 992 rows: 992 * 1920 is below 1920
        // * 1080, so height limits and the result is 1763x992.
        if (height_limits && room_h < height) {
            size = {static_cast<s32>(width * room_h / height), static_cast<s32>(room_h), true};
        } else if (!height_limits && room_w < width) {
            size = {static_cast<s32>(room_w), static_cast<s32>(height * room_w / width), true};
        }
    }
    // Each side is raised on its own after scaling, so a zero size becomes 320x180 and the aspect
    // ratio can change here.
    size.width = std::max(size.width, 320);
    size.height = std::max(size.height, 180);
    return size;
}

s32 RefreshMultiple(f32 rate) {
    // Written as a negation so that NaN gives 0 too.
    if (!(rate >= 54.0f)) {
        return 0;
    }
    const s32 k = static_cast<s32>(rate / 60.0f + 0.5f);
    if (k < 1) {
        return 0;
    }
    // The tolerance applies to rate / k: 119.88 gives k = 2 and 59.94, which passes; 144 gives 72
    // and yields 0.
    const f32 off = rate / static_cast<f32>(k) - 60.0f;
    return off * off <= 0.04f ? k : 0;
}

s32 ChooseRefresh(f32 desktop_rate, const std::vector<f32>& rates) {
    if (desktop_rate < 54.0f || RefreshMultiple(desktop_rate) != 0) {
        return -1;
    }
    s32 best = -1;
    s32 best_k = 0;
    f32 best_off = 0;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        const f32 rate = rates[i];
        const s32 k = RefreshMultiple(rate);
        if (k == 0 || rate > desktop_rate + 0.5f) {
            continue;
        }
        const f32 off = std::fabs(rate - static_cast<f32>(k) * 60.0f);
        // The highest multiple wins, then the closest rate; on a full tie the earlier index stays.
        if (best < 0 || k > best_k || (k == best_k && off < best_off)) {
            best = static_cast<s32>(i);
            best_k = k;
            best_off = off;
        }
    }
    return best;
}

std::optional<s64> ParseMonitor(const char* text) {
    if (!text || !*text) {
        return std::nullopt;
    }
    s64 value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
        value = value * 10 + (*c - '0');
        // Checking after each digit keeps the s64 from overflowing on long input.
        if (value > 2147483647) {
            return -1;
        }
    }
    return value;
}

void RemoveLastCharacter(std::string& text) {
    while (!text.empty()) {
        const unsigned char last = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((last & 0xC0) != 0x80) {
            return;
        }
    }
}

EventLogLimit::Verdict EventLogLimit::Admit(std::chrono::steady_clock::time_point now) {
    if (now - minute_start >= std::chrono::seconds(60)) {
        minute_start = now;
        lines = 0;
    }
    ++lines;
    if (lines <= 40) {
        return Verdict::Print;
    }
    return lines == 41 ? Verdict::Notice : Verdict::Drop;
}

} // namespace Frontend
