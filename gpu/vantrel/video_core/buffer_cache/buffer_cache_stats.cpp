/*
 * Collects optional statistics on how guest ranges are served, by stream copy or from the arena,
 * and prints them as per-second rates. ObtainBuffer checks Enabled, reports each request to
 * OnCall, and then reports the path it took to OnStream or OnArena. Those two add to counters
 * keyed by address region, while OnCall tracks how many frames pass before pages of the hot window
 * are used again. The report is triggered from OnCall itself and resets the counters for the next
 * interval.
 */
#include "video_core/buffer_cache/buffer_cache_stats.h"
#include "kw_settings_environment.h"

#include <chrono>
#include <cstdlib>

namespace VideoCore {

namespace {

// The reuse counter of a distance in frames: 1, 2, 3, 4, 5-8, 9-16, 17+.
std::size_t ReuseBucket(u64 distance) {
    // The distance must be at least 1, as 0 would wrap around; OnCall only asks when the frames
    // differ. Distances 4, 6, 12 and 40 give indices 3, 4, 5 and 6.
    if (distance <= 4) {
        return distance - 1;
    }
    if (distance <= 8) {
        return 4;
    }
    return distance <= 16 ? 5 : 6;
}

} // namespace

// Read once, so the check costs little on each request and cannot change during a run.
bool BufferStats::Enabled() {
    static const bool enabled = KwSettings::EnvOn(KwSettings::Env::BufferStats);
    return enabled;
}

// A steady clock, so a change of the system time cannot distort the report interval.
u64 BufferStats::NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

BufferStats& BufferStats::Get() {
    // The first interval starts when the object is first used, not at program start.
    static BufferStats stats(NowNs());
    return stats;
}

// Groups addresses by 256 MiB, but by 1 MiB inside the hot window. Bit 40 tags the finer keys: a
// plain key is below 2^36, so the two kinds cannot collide.
u64 BufferStats::KeyOf(u64 address) {
    if ((address >> 28) == kHotWindow) {
        return (address >> 20) | (u64{1} << 40);
    }
    return address >> 28;
}

void BufferStats::OnCall(u64 address, u64 size, u64 frame, u64 now_ns, std::FILE* out) {
    ++calls;
    // The call count is tested first, and a report also needs enough time to have passed. The
    // current call is counted into the new interval.
    if (calls % kReportCalls == 0 && now_ns - last_report_ns >= kReportNs) {
        Report(now_ns, out);
    }
    if ((address >> 28) != kHotWindow) {
        return;
    }
    // Pages here are 64 KiB, and a size of 0 counts as one byte. A range of 0x20 bytes at 0x1FFF0
    // touches pages 1 and 2.
    const u64 last_page = (address + std::max<u64>(size, 1) - 1) >> 16;
    for (u64 page = address >> 16; page <= last_page; ++page) {
        const auto [it, inserted] = page_frames.try_emplace(page, frame);
        // A first sighting has no distance, and repeated use within one frame is not counted as
        // reuse.
        if (!inserted && it->second != frame) {
            ++reuse[ReuseBucket(frame - it->second)];
            it.value() = frame;
        }
    }
}

void BufferStats::OnStream(u64 address, u64 size) {
    Counters& c = keys[KeyOf(address)];
    c.copies += 1;
    c.copy_bytes += size;
}

// The size is what was bound, while uploaded is what had to be copied again for it.
void BufferStats::OnArena(u64 address, u64 size, u64 uploaded) {
    Counters& c = keys[KeyOf(address)];
    c.arena_obtains += 1;
    c.arena_bytes += size;
    c.upload_bytes += uploaded;
}

void BufferStats::Report(u64 now_ns, std::FILE* out) {
    const double t = static_cast<double>(now_ns - last_report_ns) / 1e9;
    std::fprintf(out, "Buffer stats (%.1f s, per second): region, stream copies/bytes, arena bindings, "
                      "re-uploaded bytes\n",
                 t);
    std::fprintf(out, "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu %llu %llu %llu "
                      "%llu\n",
                 static_cast<unsigned long long>(reuse[0]), static_cast<unsigned long long>(reuse[1]),
                 static_cast<unsigned long long>(reuse[2]), static_cast<unsigned long long>(reuse[3]),
                 static_cast<unsigned long long>(reuse[4]), static_cast<unsigned long long>(reuse[5]),
                 static_cast<unsigned long long>(reuse[6]));
    reuse.fill(0);
    for (const auto& [key, c] : keys) {
        u64 address = key << 28;
        if (key >= (u64{1} << 40)) {
            // The shift moves the tag to bit 60, where the mask drops it, leaving the address of
            // the 1 MiB piece.
            address = (key << 20) & 0xFFFFFFFFFF00000ull;
            // Hot-window pieces below 1 MB per second are left out to keep the report short. Over
            // 5 seconds that means less than 5,000,000 bytes.
            if (static_cast<double>(c.copy_bytes + c.upload_bytes) < 1000000.0 * t) {
                continue;
            }
        }
        std::fprintf(out, "  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB uploads\n",
                     static_cast<unsigned long long>(address), static_cast<double>(c.copies) / t,
                     static_cast<double>(c.copy_bytes) / t / 1000000.0, static_cast<double>(c.arena_obtains) / t,
                     static_cast<double>(c.arena_bytes) / t / 1000000.0,
                     static_cast<double>(c.upload_bytes) / t / 1000000.0);
    }
    // page_frames is kept, so a reuse distance can span two reports.
    keys.clear();
    last_report_ns = now_ns;
}

} // namespace VideoCore
