// KW_RECORDER_TRACE: who switches the scheduler to direct recording. Every
// 2000 switches the most frequent callers are printed, by symbol and offset.
#pragma once

#include <cstdio>
#include <mutex>

#include <tsl/hopscotch_map.h>

#include "common/types.h"

namespace Vulkan {

class RecorderTrace {
public:
    static constexpr u64 kReportEvery = 2000;
    static constexpr std::size_t kShown = 8;

    // KW_RECORDER_TRACE beginning with '1', read once.
    static bool Enabled();

    // Counts one switch from the caller's code address; every 2000th prints
    // the table to `out` and empties it.
    void Note(const void* caller, std::FILE* out);
    u64 Total() const { return total; }

private:
    std::mutex mutex;
    tsl::hopscotch_map<const void*, u64> callers;
    u64 total = 0;
};

// The process-wide trace: nothing unless enabled.
void TraceDirectRecording(const void* caller);

} // namespace Vulkan
