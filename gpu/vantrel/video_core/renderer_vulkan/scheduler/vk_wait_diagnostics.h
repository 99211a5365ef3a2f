// KW_PERF_DIAG: every wait for the GPU is charged to the source location of
// its caller; a profile of the call sites is printed after each frame
// statistics line and the table starts anew.
#pragma once

#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "common/types.h"

namespace Vulkan {

class WaitDiagnostics {
public:
    struct Entry {
        u64 file_length = 0;
        const char* file = nullptr;
        u32 line = 0;
        u32 calls = 0; // 0: the entry is free
        u64 submit_ns = 0;
        u64 wait_ns = 0;
        u64 max_wait_ns = 0;
    };
    static constexpr std::size_t kEntries = 64;
    static constexpr std::string_view kOtherSites = "other wait sites";

    // KW_PERF_DIAG beginning with '1', read once.
    static bool Enabled();
    // The process-wide table.
    static WaitDiagnostics& Get();

    // Charges one wait to the site (file may be null: the empty name).
    void Charge(const char* file, u32 line, u64 submit_ns, u64 wait_ns);
    // Prints the profile to standard output and frees the table; nothing
    // when the diagnostics are off.
    void Report();
    // The same, whatever the switch, to `out`.
    void ReportTo(std::FILE* out);

private:
    std::mutex mutex;
    std::array<Entry, kEntries> entries{};
};

} // namespace Vulkan
