// KW_BUFFER_STATS: how guest ranges reach the GPU, per 256 MiB of guest
// space (per 1 MiB in the hot window 0x104), and how many frames pass
// between reuses of the hot window's 64 KiB pages. Reported on standard
// output every 4096 obtains, at most every 5 seconds.
#pragma once

#include <array>
#include <cstdio>
#include <map>

#include <tsl/hopscotch_map.h>

#include "common/types.h"

namespace VideoCore {

class BufferStats {
public:
    static constexpr u64 kHotWindow = 0x104;
    static constexpr u64 kReportCalls = 4096;
    static constexpr u64 kReportNs = 5'000'000'000;

    explicit BufferStats(u64 now_ns) : last_report_ns(now_ns) {}

    // KW_BUFFER_STATS beginning with '1', read once.
    static bool Enabled();
    // The process-wide statistics, made at first use.
    static BufferStats& Get();
    static u64 NowNs();

    // The key of an address: its 256 MiB number, or in the hot window its
    // 1 MiB number with bit 40 set.
    static u64 KeyOf(u64 address);

    // One obtain: may report first; counts the hot window's page reuse.
    void OnCall(u64 address, u64 size, u64 frame, u64 now_ns, std::FILE* out);
    void OnStream(u64 address, u64 size);
    void OnArena(u64 address, u64 size, u64 uploaded);
    // Prints the report of the window since the last one and starts anew.
    void Report(u64 now_ns, std::FILE* out);

private:
    struct Counters {
        u64 copies = 0;
        u64 copy_bytes = 0;
        u64 arena_obtains = 0;
        u64 arena_bytes = 0;
        u64 upload_bytes = 0;
    };

    std::map<u64, Counters> keys;
    tsl::hopscotch_map<u64, u64> page_frames;
    std::array<u64, 7> reuse{};
    u64 last_report_ns;
    u64 calls = 0;
};

} // namespace VideoCore
