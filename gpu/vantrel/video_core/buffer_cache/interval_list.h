// A sorted list of disjoint half-open ranges with a payload: a newer range
// replaces what it overlaps, and neighbours whose payloads continue each
// other merge. The buffer cache keeps its sparse residency in these.
#pragma once

#include <algorithm>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace VideoCore {

struct Interval {
    u64 start;
    u64 end;
    friend bool operator==(const Interval&, const Interval&) = default;
};

// Memory bound to the arena blocks [start, end): `offset` is the first
// block's place in `memory`, in blocks.
struct BufferBacking {
    u64 start;
    u64 end;
    VkDeviceMemory memory;
    u64 offset;
    friend bool operator==(const BufferBacking&, const BufferBacking&) = default;
};

// The part of `entry` from `start` on.
inline Interval TailFrom(const Interval& entry, u64 start) { return {start, entry.end}; }
inline BufferBacking TailFrom(const BufferBacking& entry, u64 start) {
    return {start, entry.end, entry.memory, entry.offset + (start - entry.start)};
}
// True when `b`, which begins where `a` ends, continues `a`'s payload.
inline bool Continues(const Interval&, const Interval&) { return true; }
inline bool Continues(const BufferBacking& a, const BufferBacking& b) {
    return a.memory == b.memory && b.offset == a.offset + (a.end - a.start);
}

template <typename Entry>
class IntervalList {
public:
    void Add(const Entry& entry) {
        if (entry.start >= entry.end) {
            return;
        }
        // q: the first entry that ends after the new one starts.
        const auto q = std::partition_point(entries.begin(), entries.end(),
                                            [&](const Entry& e) { return e.end <= entry.start; });
        // p: the first entry from q on that starts after the new one ends.
        const auto p = std::find_if(q, entries.end(), [&](const Entry& e) { return entry.end < e.start; });
        std::size_t first = static_cast<std::size_t>(q - entries.begin());
        std::size_t count = 1;
        if (q == p) {
            entries.insert(q, entry);
        } else {
            Entry pieces[3];
            std::size_t n = 0;
            if (q->start < entry.start) {
                pieces[n] = *q;
                pieces[n++].end = entry.start;
            }
            pieces[n++] = entry;
            const Entry& last = *(p - 1);
            if (entry.end < last.end) {
                pieces[n++] = TailFrom(last, entry.end);
            }
            const auto at = entries.erase(q, p);
            entries.insert(at, pieces, pieces + n);
            count = n;
        }
        Coalesce(first == 0 ? 0 : first - 1, std::min(entries.size(), first + count + 1));
    }

    const std::vector<Entry>& Entries() const { return entries; }
    void Clear() { entries.clear(); }

private:
    // Merges touching, continuing neighbours among entries [from, to).
    void Coalesce(std::size_t from, std::size_t to) {
        std::size_t i = from;
        while (i + 1 < to) {
            Entry& a = entries[i];
            const Entry& b = entries[i + 1];
            if (a.end == b.start && Continues(a, b)) {
                a.end = b.end;
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                --to;
            } else {
                ++i;
            }
        }
    }

    std::vector<Entry> entries;
};

} // namespace VideoCore
