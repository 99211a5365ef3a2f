// The start-up choices of the rasterizer: the scene size that the game's
// 1920x1080 frame is drawn at, and whether draws go through the draw pipe.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "kw_settings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

constexpr u32 kMinWidth = 320;
constexpr u32 kMaxWidth = 7680;
constexpr u32 kMinHeight = 180;
constexpr u32 kMaxHeight = 4320;

// An environment variable set to an empty string counts as unset.
bool IsSet(const char* value) { return value && value[0] != '\0'; }

} // namespace

// An explicit scene size wins, and the resolution callback is then not called. Returning before
// locked is set leaves the game's own size in place.
RenderScaleChoice ChooseRenderScale(const char* scene_size, const char* aspect, ResolutionSetting (*resolution)()) {
    RenderScaleChoice choice;
    u32 width = 0;
    u32 height = 0;
    if (IsSet(scene_size)) {
        const int read = std::sscanf(scene_size, "%ux%u", &width, &height);
        if (read < 2 || width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight) {
            choice.line = fmt::format("Render scale: KW_SCENE_SIZE={} ignored (expected WxH)\n", scene_size);
            return choice;
        }
    } else {
        const ResolutionSetting setting = resolution();
        if (setting.height < kMinHeight) {
            width = kMinWidth;
            height = kMinHeight;
        } else if (setting.height > kMaxHeight) {
            width = kMaxWidth;
            height = kMaxHeight;
        } else {
            height = setting.height & ~1u;
            // Rounds an odd width up to even: 1440 lines give 2560, while 768 lines give 1365,
            // which becomes 1366.
            width = (16 * height / 9 + 1) & ~1u;
        }
        // Wider than 16:9, with an eighth of a line of slack for rounded sizes.
        const u64 w0 = setting.width;
        const u64 h0 = setting.height;
        // 3440x1440 compares 30960 with 23040 + 180 and counts as wider. 1366x768 compares 12294
        // with 12288 + 96 and does not, so rounding alone is not taken for a wide screen.
        if (IsSet(aspect) && 9 * w0 > 16 * h0 + h0 / 8) {
            width = setting.width < kMinWidth   ? kMinWidth
                    : setting.width > kMaxWidth ? kMaxWidth
                                                : setting.width & ~1u;
        }
        if (setting.name == "native") {
            return choice;
        }
    }
    if (width == 0 || height == 0 || (width == 1920 && height == 1080)) {
        return choice;
    }
    choice.locked = true;
    choice.width = width & ~1u;
    choice.height = height & ~1u;
    // The same slack as above, now on the final even size, so a wide size given by KW_SCENE_SIZE
    // is recognised as well.
    choice.wide = 16 * choice.height + choice.height / 8 < 9 * choice.width;
    choice.line = fmt::format("Render scale: the game's 1920x1080 frame is drawn at {}x{}\n", choice.width,
                              choice.height);
    return choice;
}

std::string RenderScaleLine(const RenderScaleChoice& choice, bool proxies) {
    // Without proxies the requested size has no effect, so the log must not claim that it has.
    if (choice.locked && !proxies) {
        return fmt::format("Render scale: {}x{} requested; not applied (scene targets are not built)\n", choice.width,
                           choice.height);
    }
    return choice.line;
}

ResolutionSetting SettingsResolution() {
    const std::vector<std::string> names = KwGraphics::ResolutionNames();
    if (names.empty()) {
        return {"native", 1920, 1080};
    }
    // A saved index outside the list is moved to its nearest end, so names[index] stays in range.
    const s32 index = std::clamp<s32>(KwSettings::Get()->render_resolution.get(), 0, static_cast<s32>(names.size()) - 1);
    const KwGraphics::Size size = KwGraphics::ResolutionSize(names[index]);
    return {names[index], size.width, size.height};
}

bool DrawPipeWantedFor(const char* env_value, s64 cpus) {
    if (IsSet(env_value)) {
        // Only the first character counts: "1" turns the pipe on, while "0" or "true" turns it
        // off. The CPU count decides only when the variable is unset, from 8 CPUs up.
        return env_value[0] == '1';
    }
    return cpus > 7;
}

s64 AvailableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the CPUs this thread may run on, so a process pinned to 4 of 16
    // gets 4. The fallback may report 0 when the number is unknown, hence the minimum of 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace Vulkan
