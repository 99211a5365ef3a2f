/*
 * Adds up GPU wait times per call site in a fixed table and prints them as a profile. Charge finds
 * or claims the entry of a site under the mutex. ReportTo copies and clears the table under the
 * same mutex, then sorts and prints the copy unlocked, so slow output does not hold up threads
 * that charge waits.
 */
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "kw_settings_environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Vulkan {

bool WaitDiagnostics::Enabled() {
    static const bool enabled = KwSettings::EnvOn(KwSettings::Env::PerfDiag);
    return enabled;
}

WaitDiagnostics& WaitDiagnostics::Get() {
    static WaitDiagnostics table;
    return table;
}

void WaitDiagnostics::Charge(const char* file, u32 line, u64 submit_ns, u64 wait_ns) {
    const u64 length = file != nullptr ? std::strlen(file) : 0;
    std::scoped_lock lock(mutex);
    Entry* entry = nullptr;
    // Stops before the last entry, which is kept for the overflow: 63 sites get their own entry
    // and later ones share the 64th. Entries fill from the front and are freed together, so the
    // first free one proves the site is new.
    for (std::size_t i = 0; i + 1 < kEntries; ++i) {
        Entry& e = entries[i];
        if (e.calls == 0) {
            e.file_length = length;
            // Only the pointer is stored, so the text must stay valid until the report has printed
            // it.
            e.file = file;
            e.line = line;
            entry = &e;
            break;
        }
        // Compares the text, since equal file names may have different addresses. Equal lengths
        // are established before memcmp, and length 0 skips it, which covers a null file.
        if (e.file_length == length && e.line == line &&
            (length == 0 || std::memcmp(e.file, file, length) == 0)) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        entry = &entries[kEntries - 1];
        entry->file_length = kOtherSites.size();
        entry->file = kOtherSites.data();
        entry->line = 0;
    }
    entry->calls += 1;
    entry->submit_ns += submit_ns;
    entry->wait_ns += wait_ns;
    entry->max_wait_ns = std::max(entry->max_wait_ns, wait_ns);
}

void WaitDiagnostics::Report() {
    if (!Enabled()) {
        return;
    }
    ReportTo(stdout);
}

void WaitDiagnostics::ReportTo(std::FILE* out) {
    std::array<Entry, kEntries> copy;
    {
        std::scoped_lock lock(mutex);
        copy = entries;
        entries.fill(Entry{});
    }
    // Largest total of submit and wait time first; ties keep their table order.
    std::stable_sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) {
        return a.submit_ns + a.wait_ns > b.submit_ns + b.wait_ns;
    });
    for (const Entry& e : copy) {
        if (e.calls == 0) {
            continue;
        }
        std::string_view name(e.file != nullptr ? e.file : "", e.file_length);
        if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
            name.remove_prefix(slash + 1);
        }
        std::fprintf(out, "Wait profile: %.*s:%u; %u calls, CPU submit %.3f ms, semaphore wait %.3f ms, max wait %.3f ms\n",
                     static_cast<int>(name.size()), name.data(), e.line, e.calls,
                     static_cast<double>(e.submit_ns) / 1e6, static_cast<double>(e.wait_ns) / 1e6,
                     static_cast<double>(e.max_wait_ns) / 1e6);
    }
}

} // namespace Vulkan
