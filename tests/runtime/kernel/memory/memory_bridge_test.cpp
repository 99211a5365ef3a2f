/*
 * Drives the guest memory bridge through its mapping, query and hook functions and checks what the
 * hooks report and what the table then holds. Each test body is a lambda handed to in_child that
 * returns 0 when it passes. The hook tests share one pattern: recorders append to a locked global
 * list, take_events empties it, a memory call runs, and a second take_events shows just what that
 * call announced. The query tests compare clamp, region and is_mapped answers with a known layout,
 * with the answer cache in use and switched off. The last tests run many threads at once and
 * compare the hooks' picture with the region table after the threads have been joined.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest_memory_state.h"
#include "memory_bridge.h"
#include "memory_test_support.h"
#include "toggle_watcher.h"

namespace {

using namespace memtest;
using kwtest::Result;

// --- Recording hooks ----------------------------------------------------------------------

struct event {
    char kind; // 'm', 'u', 'i'
    u64 address;
    u64 length;
    bool lock_free;     // no writer inside the table while the hook ran
    bool still_mapped;  // the range's first byte was still in the table
};

// Guards events, since a hook appends to the list while a test may be emptying it.
std::mutex events_lock;
std::vector<event> events;

// Shared body of the three recorders. It calls back into the bridge before taking events_lock, so
// that lock is not held while the table is queried.
void record(char kind, u64 address, u64 length) {
    // An odd generation means a writer is changing the table, so an even value here shows that the
    // hook was called outside a change. It is sampled first, ahead of the queries below.
    const bool lock_free = (guest_memory::table_generation.load() & 1) == 0;
    // Queries from inside a hook must not deadlock on the table lock.
    virtual_query_info info;
    const bool mapped = virtual_query(address, 0, &info, sizeof(info)) == 0;
    u64 start = 0, end = 0;
    s32 is_mapped = 0;
    runtime_memory_region(address, &start, &end, &is_mapped);
    std::lock_guard lock(events_lock);
    events.push_back(event{kind, address, length, lock_free, mapped});
}

void on_map(u64 address, u64 length) { record('m', address, length); }
void on_unmap(u64 address, u64 length) { record('u', address, length); }
void on_invalidate(u64 address, u64 length) { record('i', address, length); }

// Registration itself replays the mappings that already exist, so a test that maps memory
// beforehand finds 'm' events waiting and has to drain or check them first.
void register_recorders() { runtime_memory_set_gpu_hooks(on_map, on_unmap, on_invalidate); }

// Swapping hands over the whole list and leaves an empty one, so each call returns only what
// arrived since the previous call.
std::vector<event> take_events() {
    std::lock_guard lock(events_lock);
    std::vector<event> out;
    out.swap(events);
    return out;
}

// The argument e is evaluated four times, so pass a plain element and not an expression with side
// effects. The lock_free check is part of it, which makes each event checked this way also prove
// that no table change was in progress.
#define CHILD_EVENT(e, k, a, l)                                                              \
    do {                                                                                     \
        CHILD_EQ((e).kind, k);                                                               \
        CHILD_EQ((e).address, a);                                                            \
        CHILD_EQ((e).length, l);                                                             \
        CHILD_CHECK((e).lock_free);                                                          \
    } while (0)

// --- Hooks --------------------------------------------------------------------------------

TEST(GpuHooks, RegistrationReplaysMappingsButNotReservations) {
    const Result r = in_child([] {
        const u64 flex = map_flex(kPage * 2);
        u64 reserved = 0;
        CHILD_EQ(reserve_range(&reserved, kPage, 0, 0), 0);
        u64 offset = 0, direct = 0;
        CHILD_EQ(direct_allocate(0, direct_size(), kPage * 3, 0, 0, &offset), 0);
        CHILD_EQ(direct_map(&direct, kPage * 3, 0x33, 0, 0, 0), 0);
        // Pins the layout the replay check relies on: flex lies below direct, with the reservation
        // between them, so got[0] has to be flex and got[1] direct.
        CHILD_CHECK(flex < reserved && reserved < direct);
        CHILD_EQ(take_events().size(), 0);

        register_recorders();
        const auto got = take_events();
        CHILD_EQ(got.size(), 2);
        CHILD_EVENT(got[0], 'm', flex, kPage * 2);
        CHILD_EVENT(got[1], 'm', direct, kPage * 3);

        // From now on: a new mapping is announced once, a reservation never,
        // a protection change as one invalidate of the rounded range.
        const u64 more = map_flex(kPage);
        CHILD_EQ(reserve_range(&reserved, kPage, 0, 0), 0);
        // The range starts 0x100 into the first page and ends 0x100 into the second. Rounding the
        // start down and the end up gives direct with a length of two pages, as expected of
        // later[1].
        CHILD_EQ(kernel_mprotect(direct + 0x100, kPage, 0x01), 0);
        const auto later = take_events();
        CHILD_EQ(later.size(), 2);
        CHILD_EVENT(later[0], 'm', more, kPage);
        CHILD_EVENT(later[1], 'i', direct, kPage * 2);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(GpuHooks, ManyEventsAtOnceArriveInOrder) {
    const Result r = in_child([] {
        // 200 separate regions, each one page with a page of gap after it.
        std::vector<u64> at;
        for (int i = 0; i < 200; ++i) {
            u64 address = kWindow + static_cast<u64>(i) * kPage * 2;
            CHILD_EQ(map_flexible(&address, kPage, 0x33, 0x10), 0);
            at.push_back(address);
        }
        register_recorders();
        auto got = take_events();
        CHILD_EQ(got.size(), 200);
        for (int i = 0; i < 200; ++i) {
            CHILD_EVENT(got[i], 'm', at[i], kPage);
        }
        // One batch unmap across all of them: one event per piece, after the pages are gone.
        batch_entry entry = {kWindow, 0, kPage * 400, 0, 0, 0, 1};
        // The entry covers 200 regions * 2 pages = 400 pages, gaps included. The gaps must neither
        // make the call fail nor produce events of their own.
        CHILD_EQ(batch_map(&entry, 1, nullptr), 0);
        got = take_events();
        CHILD_EQ(got.size(), 200);
        for (int i = 0; i < 200; ++i) {
            CHILD_EVENT(got[i], 'u', at[i], kPage);
            // A batch unmap reports after the table has changed, so the query inside the hook no
            // longer finds the page. This is the opposite of direct_unmap, whose hook still sees
            // the range.
            CHILD_CHECK(!got[i].still_mapped);
        }
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(GpuHooks, MunmapCallsTheUnmapHookOnceBeforeThePagesGo) {
    const Result r = in_child([] {
        register_recorders();
        const u64 a = map_flex(kPage * 2);
        const u64 b = map_flex(kPage);
        // Drops the two map events of a and b, so the counts below cover the unmaps alone.
        take_events();

        CHILD_EQ(direct_unmap(a, kPage + 1), 0); // rounds to two pages
        auto got = take_events();
        CHILD_EQ(got.size(), 1);
        CHILD_EVENT(got[0], 'u', a, kPage * 2);
        CHILD_CHECK(got[0].still_mapped);
        virtual_query_info info;
        // The hook saw the range as mapped, but by the time direct_unmap returns the table no
        // longer has it.
        CHILD_EQ(virtual_query(a, 0, &info, sizeof(info)), kNotFound);

        // Even over nothing; but not for an unaligned address or no length.
        CHILD_EQ(direct_unmap(a, kPage), 0);
        CHILD_EQ(direct_unmap(a + 0x1000, kPage), kInvalid);
        CHILD_EQ(direct_unmap(a, 0), kInvalid);
        CHILD_EQ(release_flexible(b, kPage), 0);
        got = take_events();
        // Four calls were made but only two events may appear: the unmap of the already empty
        // range at a, and the release of b. The two rejected calls must not reach the hook.
        CHILD_EQ(got.size(), 2);
        CHILD_EVENT(got[0], 'u', a, kPage);
        CHILD_EVENT(got[1], 'u', b, kPage);
        // No second event of the unmaps is left behind for a later delivery.
        map_flex(kPage);
        got = take_events();
        CHILD_EQ(got.size(), 1);
        CHILD_EQ(got[0].kind, 'm');
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(GpuHooks, ReleasingDirectMemoryUnmapsEveryViewAfterwards) {
    const Result r = in_child([] {
        u64 offset = 0, first = 0, second = 0;
        CHILD_EQ(direct_allocate(0, direct_size(), kPage * 2, 0, 0, &offset), 0);
        CHILD_EQ(direct_map(&first, kPage * 2, 0x33, 0, 0, 0), 0);
        // The fifth argument is the offset into direct memory. This view shows the page at offset
        // kPage, which is also the second page of the first view, so one physical page is visible
        // at two addresses.
        CHILD_EQ(direct_map(&second, kPage, 0x33, 0, kPage, 0), 0);
        register_recorders();
        take_events();
        // Frees only the page at offset kPage. That takes away the second page of the first view
        // and the whole second view, while the page at offset 0 is not part of the release.
        CHILD_EQ(direct_release(kPage, kPage), 0);
        const auto got = take_events();
        CHILD_EQ(got.size(), 2);
        CHILD_EVENT(got[0], 'u', first + kPage, kPage);
        CHILD_EVENT(got[1], 'u', second, kPage);
        CHILD_CHECK(!got[0].still_mapped && !got[1].still_mapped);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(GpuHooks, AFixedMappingAnnouncesThePiecesItReplaces) {
    const Result r = in_child([] {
        register_recorders();
        const u64 a = map_flex(kPage * 2);
        const u64 b = map_flex(kPage * 2);
        // The two mappings must touch, otherwise the fixed mapping below would not cut into both
        // of them.
        CHILD_EQ(b, a + kPage * 2);
        take_events();
        u64 over = a + kPage;
        CHILD_EQ(map_flexible(&over, kPage * 2, 0x33, 0x10), 0);
        const auto got = take_events();
        CHILD_EQ(got.size(), 3);
        CHILD_EVENT(got[0], 'u', a + kPage, kPage);
        CHILD_EVENT(got[1], 'u', b, kPage);
        CHILD_EVENT(got[2], 'm', over, kPage * 2);
        // The regions left are the first page of a, the new two-page mapping and the second page
        // of b. That is 1 + 2 + 1 = 4 flexible pages, the same total as before the replacement.
        CHILD_EQ(all_regions().size(), 3);
        // The replaced flexible pages went back to the budget.
        CHILD_EQ(guest_memory::tables().flexible_bytes, kPage * 4);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// --- Queries for the GPU library -------------------------------------------------------------

// A flexible mapping followed directly by another, a gap, then a mapping
// followed directly by a reservation.
struct layout {
    u64 a, b, c, reserved;
};

// Counted in pages from kWindow, a is 0-1, b is 2-3, the gap is 4-7, c is 8 and the reservation is
// 9. The first call that fails stops the rest and makes the result false.
bool build_layout(layout* out) {
    out->a = kWindow;
    out->b = kWindow + kPage * 2;
    out->c = kWindow + kPage * 8;
    out->reserved = out->c + kPage;
    // The mapping functions take the address through a pointer, so a local copy is passed and
    // reloaded for each call, leaving the layout fields as computed.
    u64 at = out->a;
    bool ok = map_flexible(&at, kPage * 2, 0x33, 0x10) == 0;
    at = out->b;
    ok = ok && map_flexible(&at, kPage * 2, 0x33, 0x10) == 0;
    at = out->c;
    ok = ok && map_flexible(&at, kPage, 0x33, 0x10) == 0;
    at = out->reserved;
    return ok && reserve_range(&at, kPage, 0x10, 0) == 0;
}

// Every answer of clamp, region and is_mapped over the layout, twice, so
// that the second round can come from the cache.
std::vector<u64> answers(const layout& l) {
    std::vector<u64> out;
    const u64 probes[][2] = {
        {l.b - 0x1000, 0x2000},         // last 4 KiB of a, into b: full length
        {l.c + kPage - 0x1000, 0x2000}, // into the reservation: stops at the boundary
        {l.a + 8, 0x100},               // inside one entry
        {l.a, kPage * 8},               // up to the gap
        {l.b + kPage * 2, kPage},       // in the gap
        {l.reserved, kPage},            // in the reservation
        {l.reserved + kPage, kPage},    // above everything
        {l.a, 0},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& p : probes) {
            out.push_back(runtime_memory_clamp(p[0], p[1]));
            out.push_back(static_cast<u64>(runtime_memory_is_mapped(p[0], p[1])));
            // The outputs start at 7 so that a failed lookup, which must leave them alone, adds a
            // recognisable value to the list instead of an uninitialised one.
            u64 start = 7, end = 7;
            s32 mapped = 7;
            out.push_back(static_cast<u64>(runtime_memory_region(p[0], &start, &end, &mapped)));
            out.insert(out.end(), {start, end, static_cast<u64>(mapped)});
        }
    }
    return out;
}

TEST(GpuQueries, ClampRegionAndIsMappedWithAndWithoutTheCache) {
    const Result r = in_child([] {
        layout l;
        CHILD_CHECK(build_layout(&l));
        const auto cached = answers(l);
        // Set only after the first list is complete, so the comparison is between answers with the
        // cache available and answers without it. The atomic_ref makes the store to a plain u64
        // atomic.
        std::atomic_ref<u64>(runtime_disabled_optimizations).store(1);
        const auto uncached = answers(l);
        CHILD_CHECK(cached == uncached);

        CHILD_EQ(runtime_memory_clamp(l.b - 0x1000, 0x2000), 0x2000);
        CHILD_EQ(runtime_memory_clamp(l.c + kPage - 0x1000, 0x2000), 0x1000);
        // a and b are separate entries but adjoin, so the clamp runs through both and stops at the
        // gap: 2 + 2 = 4 of the 8 pages asked for.
        CHILD_EQ(runtime_memory_clamp(l.a, kPage * 8), kPage * 4);
        CHILD_EQ(runtime_memory_clamp(l.b + kPage * 2, kPage), 0);
        CHILD_EQ(runtime_memory_clamp(l.reserved, kPage), 0);
        CHILD_EQ(runtime_memory_is_mapped(l.a, kPage * 4), 1);
        // One byte past the end of b falls in the gap, and a single unmapped byte is enough to
        // make the whole range count as unmapped.
        CHILD_EQ(runtime_memory_is_mapped(l.a, kPage * 4 + 1), 0);
        // A length of zero counts as mapped even at an address above the last region.
        CHILD_EQ(runtime_memory_is_mapped(l.reserved + kPage * 9, 0), 1);

        u64 start = 0, end = 0;
        s32 mapped = 1;
        // The probe is at page 5, inside the gap. The lookup succeeds and reports the whole gap,
        // pages 4 up to 8, with mapped set to 0.
        CHILD_EQ(runtime_memory_region(l.b + kPage * 3, &start, &end, &mapped), 1);
        CHILD_EQ(start, l.b + kPage * 2);
        CHILD_EQ(end, l.c);
        CHILD_EQ(mapped, 0);
        CHILD_EQ(runtime_memory_region(l.reserved, &start, &end, &mapped), 1);
        CHILD_EQ(mapped, 0);
        start = 7;
        // Above the last region there is no upper bound to report, so the lookup returns 0 and
        // leaves start as it was. Below the first region it does succeed, with a range from 0 to
        // l.a.
        CHILD_EQ(runtime_memory_region(l.reserved + kPage, &start, &end, &mapped), 0);
        CHILD_EQ(start, 7);
        CHILD_EQ(runtime_memory_region(0x1000, &start, &end, &mapped), 1);
        CHILD_EQ(start, 0);
        CHILD_EQ(end, l.a);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(GpuQueries, CachedAnswersFollowTableChanges) {
    const Result r = in_child([] {
        const u64 a = map_flex(kPage * 4);
        CHILD_EQ(runtime_memory_clamp(a, kPage * 4), kPage * 4); // fills the cache
        CHILD_EQ(runtime_memory_clamp(a, kPage * 4), kPage * 4); // from the cache
        CHILD_EQ(direct_unmap(a + kPage * 2, kPage * 2), 0);
        // A stale cache entry would still answer four pages here. The unmap has to make the old
        // answer unusable.
        CHILD_EQ(runtime_memory_clamp(a, kPage * 4), kPage * 2);
        CHILD_EQ(runtime_memory_is_mapped(a + kPage * 2, 1), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// The host permissions of the mapping that holds the address, e.g. "r--s".
std::string host_permissions(u64 address) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    // Stays empty when the maps file cannot be opened or no line covers the address, so a
    // comparison with an expected permission string then fails.
    std::string found;
    char line[512];
    while (maps && std::fgets(line, sizeof(line), maps)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        // The end address in the maps file is exclusive, hence the strict comparison. The width in
        // %4s keeps the text and its terminator within perms.
        if (std::sscanf(line, "%llx-%llx %4s", &start, &end, perms) == 3 && start <= address && address < end) {
            found = perms;
        }
    }
    if (maps) {
        std::fclose(maps);
    }
    return found;
}

TEST(GpuQueries, GpuProtectLowersButNeverRaises) {
    const Result r = in_child([] {
        const u64 ro = map_flex(kPage, 0x01);
        const u64 rw = map_flex(kPage * 2, 0x33);
        // The cases run in order on the same pages. The first asks for write on a read-only page
        // and must not get it. The last gives rw its access back after it was taken away, so the
        // limit is the guest's protection and not the current host one. The final s marks a shared
        // mapping.
        const struct {
            u64 address;
            int read, write;
            const char* perms;
        } cases[] = {
            {ro, 1, 1, "r--s"}, {rw, 1, 0, "r--s"}, {rw, 0, 0, "---s"}, {rw, 1, 1, "rw-s"},
        };
        for (const auto& c : cases) {
            runtime_memory_gpu_protect(c.address, kPage, c.read, c.write);
            const std::string perms = host_permissions(c.address);
            if (perms != c.perms) {
                std::fprintf(stderr, "0x%llx (%d,%d): %s, expected %s\n", static_cast<unsigned long long>(c.address), c.read, c.write, perms.c_str(),
                             c.perms);
                return 1;
            }
        }
        // The table keeps the guest's protection; the second page was not touched.
        runtime_memory_gpu_protect(rw, kPage, 0, 0);
        unsigned protection = 0;
        CHILD_EQ(query_protection(rw, nullptr, nullptr, &protection), 0);
        CHILD_EQ(protection, 0x33);
        CHILD_CHECK(host_permissions(rw + kPage) == "rw-s");
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(GpuQueries, WriteBackingStopsAtTheFirstUnmappedByte) {
    const Result r = in_child([] {
        const u64 a = map_flex(kPage);
        u64 reserved = a + kPage;
        CHILD_EQ(reserve_range(&reserved, kPage, 0x10, 0), 0);
        std::vector<unsigned char> bytes(kPage * 2, 0x77);
        // Of the 32 bytes, 16 fit before the reservation starts. The call reports failure with 0,
        // yet the part that fits is written, which the next check confirms through the last byte
        // of the page.
        CHILD_EQ(runtime_memory_write_backing(a + kPage - 16, bytes.data(), 32), 0);
        CHILD_EQ(*reinterpret_cast<unsigned char*>(a + kPage - 1), 0x77);
        CHILD_EQ(runtime_memory_write_backing(a + kPage * 5, bytes.data(), 1), 0);
        // Writing nothing counts as success, in line with is_mapped for a zero length.
        CHILD_EQ(runtime_memory_write_backing(a, bytes.data(), 0), 1);
        CHILD_EQ(runtime_memory_write_backing(a, bytes.data(), kPage), 1);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(LowMap, SuccessiveBlocksFrom32GiB) {
    const Result r = in_child([] {
        const auto first = reinterpret_cast<u64>(runtime_low_map(1, PROT_READ | PROT_WRITE));
        const auto second = reinterpret_cast<u64>(runtime_low_map(kPage * 2, PROT_READ));
        const auto third = reinterpret_cast<u64>(runtime_low_map(kPage, PROT_READ));
        CHILD_EQ(first, kLowStart);
        // The one-byte request takes a full page, and one more page is left free before the next
        // block. The third block likewise starts 2 + 1 = 3 pages after the second.
        CHILD_EQ(second, first + kPage + kPage);
        CHILD_EQ(third, second + kPage * 2 + kPage);
        // A request of 0x800000000 bytes, which is 32 GiB, is refused with a null pointer.
        CHILD_CHECK(runtime_low_map(0x800000000ull, PROT_READ) == nullptr);
        // Not guest memory.
        CHILD_EQ(all_regions().size(), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// --- Many threads at once -----------------------------------------------------------------------

TEST(Concurrency, MappingAndQueryingFromManyThreadsKeepsTheTableSound) {
    const Result r = in_child([] {
        std::atomic<u64> maps_seen{0};
        // The hook is passed as a plain function pointer, so its lambda cannot capture. A static
        // pointer lets it reach the local counter.
        static std::atomic<u64>* seen = &maps_seen;
        runtime_memory_set_gpu_hooks([](u64, u64) { seen->fetch_add(1); }, nullptr, nullptr);

        constexpr int kThreads = 8;
        constexpr int kRounds = 300;
        std::atomic<int> failures{0};
        std::atomic<bool> stop{false};
        std::vector<std::vector<std::pair<u64, u64>>> kept(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    const u64 length = kPage * (1 + (i + t) % 4);
                    // Address 0 without the fixed flag leaves the choice of place to the bridge,
                    // so the threads compete for the same free space.
                    u64 at = 0;
                    if (map_flexible(&at, length, 0x33, 0) != 0) {
                        ++failures;
                        continue;
                    }
                    // Fill with our mark; an overlapping mapping would overwrite it.
                    const unsigned char mark = static_cast<unsigned char>(t * 31 + i);
                    std::memset(reinterpret_cast<void*>(at), mark, length);
                    u64 start = 0, end = 0;
                    s32 mapped = 0;
                    // Until this thread unmaps the range, the table must report exactly its
                    // bounds: an adjoining mapping of another thread must not be merged into it or
                    // cut it short.
                    if (runtime_memory_clamp(at, length) != length || !runtime_memory_region(at, &start, &end, &mapped) ||
                        !mapped || start != at || end != at + length) {
                        ++failures;
                    }
                    virtual_query_info info;
                    if (virtual_query(at, 0, &info, sizeof(info)) != 0 || info.start != at) {
                        ++failures;
                    }
                    // Gives other threads a chance to map between the fill and the check, so that
                    // an overlap would show up as a foreign mark.
                    std::this_thread::yield();
                    for (u64 k = 0; k < length; k += 512) {
                        if (*reinterpret_cast<unsigned char*>(at + k) != mark) {
                            ++failures;
                            break;
                        }
                    }
                    // Rounds 0, 5, ... 295 stay mapped, which is 60 per thread and 480 regions at
                    // the end. Only thread t touches kept[t], so the lists need no lock until they
                    // are read after the joins.
                    if (i % 5 == 0) {
                        kept[t].push_back({at, at + length});
                    } else if (direct_unmap(at, length) != 0) {
                        ++failures;
                    }
                }
            });
        }
        // Queries without pause while the table changes. What a lookup finds may vary from one
        // moment to the next, but a successful one must return a range that contains the probed
        // address; a torn read would break that.
        std::thread reader([&] {
            while (!stop.load()) {
                for (u64 at = kWindow; at < kWindow + kPage * 512; at += kPage * 7) {
                    runtime_memory_clamp(at, kPage * 3);
                    u64 start = 0, end = 0;
                    s32 mapped = 0;
                    if (runtime_memory_region(at, &start, &end, &mapped) && !(start <= at && at < end)) {
                        ++failures;
                    }
                }
            }
        });
        for (auto& thread : threads) {
            thread.join();
        }
        // The reader loops until this flag is set, and it is joined before failures is read so
        // that none of its counts are missed.
        stop = true;
        reader.join();
        CHILD_EQ(failures.load(), 0);

        std::vector<std::pair<u64, u64>> expected;
        for (const auto& list : kept) {
            expected.insert(expected.end(), list.begin(), list.end());
        }
        // Sorted by start address, because the list is compared with the table's regions index by
        // index.
        std::sort(expected.begin(), expected.end());
        const auto regions = all_regions();
        CHILD_EQ(regions.size(), expected.size());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            CHILD_EQ(regions[i].start, expected[i].first);
            CHILD_EQ(regions[i].end, expected[i].second);
            if (i > 0) {
                CHILD_CHECK(regions[i - 1].end <= regions[i].start);
            }
        }
        // 8 threads * 300 rounds = 2400 map events. The count also shows that none is still
        // undelivered once the mapping threads have ended.
        CHILD_EQ(maps_seen.load(), kThreads * kRounds);
        CHILD_EQ(guest_memory::table_generation.load() % 2, 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

} // namespace

// Four threads map and unmap fixed ranges of one small area at random while
// a slow map hook keeps the delivering thread busy. The hooks' picture of
// the area must end up equal to the region table, and each thread's own
// events must arrive in the order of its calls.
namespace ordered {

constexpr int kThreads = 4;
constexpr int kOperations = 8000; // over all threads
constexpr u64 kAreaPages = 64;
constexpr u64 kArea = kWindow + kPage * 1024;

struct hook_event {
    char kind;
    u64 page;
    u64 pages;
};

// Guards both log and view, so an event's entry in the log and its effect on the pages belong
// together.
std::mutex log_lock;
std::vector<hook_event> log;
std::vector<char> view(kAreaPages);

// Replays one event onto the page view, where the last event to touch a page decides its state.
// Delivery in the wrong order therefore leaves a view that differs from the table. Events that
// start outside the test area are ignored.
void apply(char kind, u64 address, u64 length) {
    if (address < kArea || address >= kArea + kAreaPages * kPage) {
        return;
    }
    const u64 page = (address - kArea) / kPage;
    const u64 pages = length / kPage;
    std::lock_guard lock(log_lock);
    for (u64 p = page; p < page + pages && p < kAreaPages; ++p) {
        view[p] = kind == 'm';
    }
    log.push_back(hook_event{kind, page, pages});
}

void slow_map(u64 address, u64 length) {
    // The wait comes before apply takes the lock. If hooks could run side by side, a later unmap
    // would overtake this map and be logged first, which the checks in run_once would then notice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    while (std::chrono::steady_clock::now() < until) {
    }
    apply('m', address, length);
}
void on_unmap(u64 address, u64 length) { apply('u', address, length); }

// True when wanted occurs in got in order (greedy earliest matching finds
// an embedding whenever one exists).
bool in_order(const std::vector<hook_event>& wanted, const std::vector<hook_event>& got) {
    std::size_t at = 0;
    for (const hook_event& w : wanted) {
        // Events that do not match are skipped, not treated as errors. With m(0,2), u(0,2) wanted
        // and m(0,2), u(0,1), u(0,2) received, the middle one is passed over and the result is
        // true.
        while (at < got.size() && !(got[at].kind == w.kind && got[at].page == w.page && got[at].pages == w.pages)) {
            ++at;
        }
        if (at == got.size()) {
            return false;
        }
        // Moves past the matched event, so one delivery cannot stand in for two calls.
        ++at;
    }
    return true;
}

int run_once(unsigned seed) {
    // Removes what the previous run left mapped. It has to come before the log and view are
    // cleared, because it produces unmap events of its own.
    CHILD_EQ(direct_unmap(kArea, kAreaPages * kPage), 0);
    {
        std::lock_guard lock(log_lock);
        log.clear();
        std::fill(view.begin(), view.end(), 0);
    }
    std::vector<std::vector<hook_event>> calls(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread gets its own repeatable sequence from the run number. The low bits of
            // such a generator repeat quickly, so next drops eight of them before the values are
            // reduced by small divisors.
            unsigned state = seed * 2654435761u + static_cast<unsigned>(t) * 40503u + 1;
            auto next = [&] {
                state = state * 1103515245u + 12345u;
                return state >> 8;
            };
            for (int i = 0; i < kOperations / kThreads; ++i) {
                // Each thread starts its ranges on its own pages, so that its
                // maps and unmap notices can be told apart in the log.
                const u64 page = (next() % (kAreaPages / kThreads - 1)) * kThreads + static_cast<u64>(t);
                // The highest start is 14 * 4 + 3 = 59, and with at most 4 pages the range ends by
                // page 63. The limit only takes effect if the constants change.
                const u64 pages = std::min<u64>(1 + next() % 4, kAreaPages - page);
                u64 at = kArea + page * kPage;
                const bool map = next() % 2 == 0;
                // A fixed map replaces whatever is in its way and an unmap succeeds over empty
                // pages, so no random choice may return an error.
                const u32 result = map ? map_flexible(&at, pages * kPage, 0x33, 0x10) : direct_unmap(at, pages * kPage);
                if (result != 0) {
                    ++failures;
                }
                // Written by the calling thread itself after the call returns, so calls[t] holds
                // that thread's own order without a lock.
                calls[t].push_back(hook_event{map ? 'm' : 'u', page, pages});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    CHILD_EQ(failures.load(), 0);

    std::vector<char> table(kAreaPages);
    for (const virtual_query_info& region : all_regions()) {
        // Clips each region to the test area, so the index into table stays within its 64 pages.
        for (u64 a = std::max(region.start, kArea); a < std::min(region.end, kArea + kAreaPages * kPage); a += kPage) {
            table[(a - kArea) / kPage] = region.flags != 0;
        }
    }
    std::lock_guard lock(log_lock);
    for (u64 p = 0; p < kAreaPages; ++p) {
        if (view[p] != table[p]) {
            std::fprintf(stderr, "run %u: page %lu is %d for the hooks, %d in the table\n", seed,
                         static_cast<unsigned long>(p), view[p], table[p]);
            return 1;
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<hook_event> own;
        for (const hook_event& e : log) {
            // The start page modulo 4 names the owner: page 13 belongs to thread 1. When thread 0
            // maps pages 0-3 over a range starting at page 1, the unmap notice for the replaced
            // piece is also filed under thread 1, which is why in_order tolerates extra events.
            if (e.page % kThreads == static_cast<u64>(t)) {
                own.push_back(e);
            }
        }
        if (!in_order(calls[t], own)) {
            std::fprintf(stderr, "run %u: thread %d's events are out of call order\n", seed, t);
            return 1;
        }
    }
    return 0;
}

} // namespace ordered

TEST(Concurrency, MapAndUnmapEventsArriveInTableOrder) {
    const Result r = in_child([] {
        // A line per mapping would flood the captured output.
        std::fflush(stdout);
        const int quiet = open("/dev/null", O_WRONLY);
        // Only standard output is redirected. The messages from run_once go to standard error and
        // remain visible.
        dup2(quiet, 1);
        runtime_memory_set_gpu_hooks(ordered::slow_map, ordered::on_unmap, nullptr);
        // The run number is the seed, so a failure message tells which sequence of choices led to
        // it. The first failing run ends the test.
        for (unsigned run = 0; run < 200; ++run) {
            if (ordered::run_once(run) != 0) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_CHILD_OK(r);
}
