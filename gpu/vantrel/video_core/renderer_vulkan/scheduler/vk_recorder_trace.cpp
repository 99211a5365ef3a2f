/*
 * Tallies code addresses under a mutex, and on each full interval ranks them, resolves the leading
 * ones through dladdr and prints them. The free function at the end is the way in: it returns at
 * once unless tracing is on, and otherwise feeds a single static trace that writes to stdout.
 */
#include "video_core/renderer_vulkan/scheduler/vk_recorder_trace.h"
#include "kw_settings_environment.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace Vulkan {

bool RecorderTrace::Enabled() {
    static const bool enabled = KwSettings::EnvOn(KwSettings::Env::RecorderTrace);
    return enabled;
}

void RecorderTrace::Note(const void* caller, std::FILE* out) {
    std::scoped_lock lock(mutex);
    ++callers[caller];
    ++total;
    if (total % kReportEvery != 0) {
        return;
    }
    std::vector<std::pair<u64, const void*>> sorted;
    sorted.reserve(callers.size());
    for (const auto& [address, count] : callers) {
        sorted.emplace_back(count, address);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        // Equal counts fall back to the address, so the order does not depend on the map's
        // iteration.
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    sorted.resize(std::min(sorted.size(), kShown));
    for (const auto& [count, address] : sorted) {
        Dl_info info{};
        const char* name = "?";
        // Without a symbol the line shows "?" and the raw address in place of an offset.
        unsigned long offset = reinterpret_cast<unsigned long>(address);
        if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
            name = info.dli_sname;
            offset = static_cast<unsigned long>(static_cast<const char*>(address) -
                                                static_cast<const char*>(info.dli_saddr));
        }
        std::fprintf(out, "Recorder sync caller: %llu x %s+0x%lx\n", static_cast<unsigned long long>(count), name,
                     offset);
    }
    // Only the tally is emptied; total runs on, so the report at 4000 covers switches 2001 to
    // 4000.
    callers.clear();
}

void TraceDirectRecording(const void* caller) {
    if (!RecorderTrace::Enabled()) {
        return;
    }
    static RecorderTrace trace;
    trace.Note(caller, stdout);
}

} // namespace Vulkan
