/*
 * Exercises the guest memory calls: direct memory, flexible memory, reservations, protection,
 * queries, batches and the guest address window. Direct memory takes two steps, direct_allocate
 * for an offset in the pool and direct_map for a view of it, while map_flexible does both at once;
 * the resulting regions are what the query, protect and unmap calls work on. The scenarios run in
 * child processes, which matters because many expect exact offsets, region counts or log lines
 * that hold only when nothing was mapped before. The CHILD_ checks run inside the child, and the
 * parent then judges its result and, in some tests, its output.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "guest_memory_state.h"
#include "guest_thread.h"
#include "import_names.h"
#include "memory_bridge.h"
#include "memory_test_support.h"

namespace {

using namespace memtest;
using kwtest::lines_of;
using kwtest::Result;

// --- The pool -------------------------------------------------------------------------

struct pool_case {
    const char* env; // KW_DMEM_MB, or null for none
    u64 direct_mib;
};

// Accepted sizes run from 5056 to 16384 MiB. Values just outside, such as 5055 and 16385, a
// negative number and text all fall back to 5056 instead of being clamped to the nearest limit.
TEST(GuestMemoryPool, DirectSizeFollowsTheAcceptedRange) {
    const pool_case cases[] = {
        {nullptr, 5056}, {"5055", 5056}, {"16385", 5056}, {"8192", 8192},
        {"16384", 16384}, {"5056", 5056}, {"abc", 5056}, {"-8192", 5056},
    };
    for (const pool_case& c : cases) {
        // The bare name without an equals sign stands for the case where the variable is not set.
        const std::vector<std::string> env = {c.env ? std::string("KW_DMEM_MB=") + c.env : "KW_DMEM_MB"};
        const Result r = in_child(
            [&] {
                CHILD_EQ(direct_size(), c.direct_mib << 20);
                u64 offset = 1;
                // ~0ull >> 1 is the largest search end whose top bit is clear. The allocation is
                // made before the pool's file is examined.
                CHILD_EQ(direct_allocate(0, ~0ull >> 1, kPage, 0, 0, &offset), 0);
                // The file: named, close-on-exec, direct size plus 1 GiB of flexible memory.
                const int fd = guest_memory::tables().pool_fd;
                struct stat st;
                CHILD_CHECK(fd >= 0 && fstat(fd, &st) == 0);
                // For the default size this is 5056 + 1024 = 6080 MiB, the figure named in the
                // creation failure message tested below.
                CHILD_EQ(st.st_size, (c.direct_mib << 20) + (1ull << 30));
                CHILD_CHECK(fcntl(fd, F_GETFD) & FD_CLOEXEC);
                char link[64];
                // readlink does not terminate its result, so one byte of the buffer is held back
                // for the zero written at link[n].
                const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
                CHILD_CHECK(n > 0);
                link[n] = '\0';
                // Only the first 28 characters are compared, because the system adds text of its
                // own after the name of such a file.
                CHILD_CHECK(std::strncmp(link, "/memfd:kilnward-guest-memory", 28) == 0);
                return 0;
            },
            env);
        EXPECT_CHILD_OK(r) << "KW_DMEM_MB=" << (c.env ? c.env : "(unset)");
    }
}

TEST(GuestMemoryPool, ForcedCreationFailureStopsWithTheErrorGiven) {
    const struct {
        const char* value;
        int error;
    } cases[] = {{"", 12}, {"1", 12}, {"28", 28}};
    // An empty value and "1" both give error 12, while "28" is passed on as the error itself.
    for (const auto& c : cases) {
        const Result r = in_child(
            [] {
                u64 address = 0;
                // The mapping needs the pool, so the child ends inside this call with status 21
                // and the return below is not reached.
                map_flexible(&address, kPage, 0x33, 0);
                return 0;
            },
            {std::string("KW_FAIL_GUEST_MEMORY=") + c.value});
        EXPECT_EQ(r.status, 21);
        EXPECT_EQ(r.err, "Runtime: cannot create 6080 MiB of guest memory (error " + std::to_string(c.error) +
                             "); is /dev/shm or RAM large enough?\n");
    }
}

// --- Direct memory ----------------------------------------------------------------------

TEST(DirectMemory, FirstFitAllocationsAndArgumentErrors) {
    const Result r = in_child([] {
        u64 a = 1, b = 1;
        // The outputs start at 1 so that offset 0, the correct first answer, cannot be mistaken
        // for an output that was not written.
        CHILD_EQ(direct_allocate(0, direct_size(), 0x10000, 0, 3, &a), 0);
        CHILD_EQ(direct_allocate(0, direct_size(), 0x10000, 0, 5, &b), 0);
        CHILD_EQ(a, 0);
        CHILD_EQ(b, 0x10000);
        // Alignment moves the candidate past the blocks in use.
        u64 c = 0;
        CHILD_EQ(direct_allocate(0, direct_size(), kPage, 0x100000, 0, &c), 0);
        // The space from 0x20000 is free, but the lowest free multiple of 0x100000 is 0x100000
        // itself, since offset 0 belongs to the first block.
        CHILD_EQ(c, 0x100000);

        u64 out = 0;
        const struct {
            u64 start, end, length, alignment;
            unsigned type;
            u64* out;
            console_code expected;
        } cases[] = {
            {0, direct_size(), 0x10000, 0x6000, 0, &out, kInvalid},      // not a power of two
            {0, direct_size(), 0x10000, 0x2000, 0, &out, kInvalid},      // below 16 KiB
            {0, direct_size(), 0x10000, 1ull << 40, 0, &out, kInvalid},  // above the direct size
            {0, direct_size(), 0x6000, 0, 0, &out, kInvalid},            // length not aligned
            {0, direct_size(), 0, 0, 0, &out, kInvalid},                 // no length
            {0, direct_size(), kPage, 0, 11, &out, kInvalid},            // type above 10
            {0, direct_size(), kPage, 0, 0, nullptr, kInvalid},          // no output
            {1ull << 63, direct_size(), kPage, 0, 0, &out, kInvalid},    // top bit
            {0x8000, 0x8000, kPage, 0, 0, &out, kTryAgain},              // empty window
            {0, 0x8000, kPage * 2, 0, 0, &out, kTryAgain},               // window too short
            {0, 0x20000, kPage, 0, 0, &out, kTryAgain},                  // window full
        };
        // The table separates two kinds of refusal. A malformed request gets kInvalid, whereas a
        // well-formed one that finds no room in its window gets kTryAgain. The last window, 0 to
        // 0x20000, is full because the two 0x10000 blocks above cover it exactly.
        for (const auto& k : cases) {
            CHILD_EQ(direct_allocate(k.start, k.end, k.length, k.alignment, k.type, k.out), k.expected);
        }
        // The search end is lowered to the direct size.
        CHILD_EQ(direct_allocate(direct_size() - kPage, ~0ull >> 1, kPage, 0, 0, &out), 0);
        // The window begins one page below the end of direct memory, so once the end is lowered
        // only this offset can fit.
        CHILD_EQ(out, direct_size() - kPage);

        unsigned type = 0;
        u64 start = 0, end = 0;
        // 0x14000 lies inside the second block, and the answer describes that whole block rather
        // than the page asked about.
        CHILD_EQ(direct_memory_type(0x14000, &type, &start, &end), 0);
        CHILD_EQ(type, 5);
        CHILD_EQ(start, 0x10000);
        CHILD_EQ(end, 0x20000);
        // Nothing was allocated at 0x30000; the aligned block above left it free.
        CHILD_EQ(direct_memory_type(0x30000, nullptr, nullptr, nullptr), kNotFound);
        return 0;
    });
    EXPECT_CHILD_OK(r);
    const auto lines = lines_of(r.out);
    // An ASSERT, since the next two lines index the vector. The first two allocations logged are
    // the first two made in the child.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Runtime: direct allocation offset=0x0, size=65536 bytes, type=3");
    EXPECT_EQ(lines[1], "Runtime: direct allocation offset=0x10000, size=65536 bytes, type=5");
}

TEST(DirectMemory, MappingNeedsWhollyAllocatedRangesAndSharesTheBytes) {
    const Result r = in_child([] {
        u64 a = 0, b = 0;
        CHILD_EQ(direct_allocate(0, direct_size(), kPage * 2, 0, 1, &a), 0);
        CHILD_EQ(direct_allocate(0, direct_size(), kPage * 2, 0, 2, &b), 0);
        CHILD_EQ(b, kPage * 2);

        u64 at = 0;
        // Offsets 0 to four pages are allocated, as the two blocks touch, but the request runs to
        // eight pages.
        CHILD_EQ(direct_map(&at, kPage * 8, 0x33, 0, 0, 0), kInvalid); // half allocated
        CHILD_EQ(direct_map(&at, kPage, 0x40, 0, 0, 0), kInvalid);     // bad protection
        CHILD_EQ(direct_map(&at, kPage, 0x33, 0, 0x2000, 0), kInvalid); // offset not aligned
        CHILD_EQ(direct_map(nullptr, kPage, 0x33, 0, 0, 0), kInvalid);

        // Across the two adjacent blocks; the type is that of the first.
        at = 0;
        CHILD_EQ(direct_map(&at, kPage * 4, 0x33, 0, 0, 0), 0);
        CHILD_CHECK(at >= kWindow);
        virtual_query_info info;
        CHILD_EQ(virtual_query(at, 0, &info, sizeof(info)), 0);
        CHILD_EQ(info.memory_type, 1);
        // The flags tell the kinds of region apart: 0x12 here for direct memory, 0x11 for flexible
        // memory and 0 for a reservation in the tests below.
        CHILD_EQ(info.flags, 0x12);
        CHILD_CHECK(std::strcmp(info.name, "direct") == 0);

        // A second view of the same offsets shows the same bytes.
        u64 view = 0;
        CHILD_EQ(direct_map(&view, kPage, 0x11, 0, kPage * 2, 0), 0);
        // The view starts at pool offset two pages, which the first mapping shows at the address
        // at + two pages. The seven bytes are the six letters and the terminating zero, so the
        // string comparison through the view is bounded.
        std::memcpy(reinterpret_cast<char*>(at + kPage * 2), "shared", 7);
        CHILD_CHECK(std::strcmp(reinterpret_cast<const char*>(view), "shared") == 0);

        // Fixed with no overwrite: over a reservation yes, over a mapping no.
        u64 reserved = 0;
        CHILD_EQ(reserve_range(&reserved, kPage * 4, 0, 0), 0);
        u64 fixed = reserved + kPage;
        // 0x90 is the fixed flag 0x10, used alone elsewhere, together with 0x80 for no overwrite.
        CHILD_EQ(direct_map(&fixed, kPage, 0x33, 0x90, 0, 0), 0);
        CHILD_EQ(fixed, reserved + kPage);
        fixed = at;
        CHILD_EQ(direct_map(&fixed, kPage, 0x33, 0x90, 0, 0), kNoMemory);
        // A shift of 0x1000 is not a multiple of the 16 KiB page, so the address itself is
        // invalid, unlike the overlap before it.
        fixed = at + 0x1000;
        CHILD_EQ(direct_map(&fixed, kPage, 0x33, 0x10, 0, 0), kInvalid);
        return 0;
    });
    EXPECT_CHILD_OK(r);
    EXPECT_NE(r.out.find("Runtime: mapped direct memory 0x"), std::string::npos);
    // 65536 is the four-page mapping made across both blocks.
    EXPECT_NE(r.out.find(", size=65536, prot=0x33\n"), std::string::npos);
}

TEST(DirectMemory, ReleasingTheMiddleKeepsBothEndsAndUnmapsOnlyItsViews) {
    const Result r = in_child([] {
        u64 offset = 0, at = 0;
        CHILD_EQ(direct_allocate(0, direct_size(), kPage * 3, 0, 4, &offset), 0);
        CHILD_EQ(direct_map(&at, kPage * 3, 0x33, 0, 0, 0), 0);
        std::memset(reinterpret_cast<void*>(at), 0x5a, kPage * 3);

        // The range is pages 1 to 4 while the block ends after page 2. The request is refused as a
        // whole, since the release of page 1 alone still works below.
        CHILD_EQ(direct_release(kPage, kPage * 4), kInvalid); // beyond the block
        CHILD_EQ(direct_release(0x1000, kPage), kInvalid);
        // An empty release succeeds and leaves the block as it is.
        CHILD_EQ(direct_release(kPage, 0), 0);
        CHILD_EQ(direct_release(kPage, kPage), 0);

        unsigned type = 0;
        u64 start = 0, end = 0;
        // Releasing page 1 splits the three-page block into page 0 and page 2. Each is now a block
        // with its own bounds, and the type 4 is carried over to the tail piece.
        CHILD_EQ(direct_memory_type(0, &type, &start, &end), 0);
        CHILD_EQ(start, 0);
        CHILD_EQ(end, kPage);
        CHILD_EQ(direct_memory_type(kPage * 2, &type, &start, &end), 0);
        CHILD_EQ(start, kPage * 2);
        CHILD_EQ(end, kPage * 3);
        CHILD_EQ(type, 4);
        CHILD_EQ(direct_memory_type(kPage, &type, &start, &end), kNotFound);

        const auto regions = all_regions();
        CHILD_EQ(regions.size(), 2);
        CHILD_EQ(regions[0].start, at);
        CHILD_EQ(regions[0].end, at + kPage);
        CHILD_EQ(regions[1].start, at + kPage * 2);
        // The tail keeps its own pool offset and address, so the 0x5a bytes written through the
        // first mapping must still be there.
        CHILD_EQ(regions[1].offset, kPage * 2);
        CHILD_EQ(*reinterpret_cast<unsigned char*>(at + kPage * 2), 0x5a);

        // Re-allocated, the released offsets read as zero.
        u64 again = 0, view = 0;
        // The window is exactly the released page, so the allocator has no other place to choose.
        // The page held 0x5a before, which makes the zero read below meaningful.
        CHILD_EQ(direct_allocate(kPage, kPage * 2, kPage, 0, 0, &again), 0);
        CHILD_EQ(again, kPage);
        CHILD_EQ(direct_map(&view, kPage, 0x33, 0, kPage, 0), 0);
        CHILD_EQ(*reinterpret_cast<unsigned char*>(view), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// --- Flexible memory, reservations, protection --------------------------------------------

TEST(FlexibleMemory, ProtectingTheMiddlePageSplitsIntoThreePieces) {
    const Result r = in_child([] {
        const u64 at = map_flex(0x10000);
        CHILD_CHECK(at >= kWindow);
        std::memset(reinterpret_cast<void*>(at), 0, 0x10000);
        // Offsets 0x4100 to 0x4300 from the start widen to 0x4000 to 0x8000, the second of the
        // four pages.
        CHILD_EQ(kernel_mprotect(at + kPage + 0x100, 0x200, 0x01), 0); // rounds out to one page

        const auto regions = all_regions();
        CHILD_EQ(regions.size(), 3);
        const u64 bounds[][2] = {{at, at + kPage}, {at + kPage, at + kPage * 2},
                                                {at + kPage * 2, at + 0x10000}};
        const unsigned protections[] = {0x33, 0x01, 0x33};
        for (int i = 0; i < 3; ++i) {
            CHILD_EQ(regions[i].start, bounds[i][0]);
            CHILD_EQ(regions[i].end, bounds[i][1]);
            CHILD_EQ(regions[i].protection, protections[i]);
            CHILD_EQ(regions[i].flags, 0x11);
            CHILD_EQ(regions[i].offset, 0); // only direct mappings report one
        }
        // Backing offsets follow the addresses: a backing write to the last piece
        // shows at the matching guest bytes, and the read-only page takes one too.
        CHILD_EQ(runtime_memory_write_backing(at + kPage * 3 + 8, "tail", 4), 1);
        CHILD_CHECK(std::memcmp(reinterpret_cast<const void*>(at + kPage * 3 + 8), "tail", 4) == 0);
        // The write goes in through the pool's own mapping, so the guest protection 0x01 on this
        // page does not stop it.
        CHILD_EQ(runtime_memory_write_backing(at + kPage + 0x10, "ro", 2), 1);
        CHILD_CHECK(std::memcmp(reinterpret_cast<const void*>(at + kPage + 0x10), "ro", 2) == 0);
        const auto& t = guest_memory::tables();
        const auto& last = t.vmas[t.vma_count - 1];
        // The last piece begins two pages after the first, and its place in the pool must differ
        // by the same amount. The split may move neither the addresses nor the bytes behind them.
        CHILD_EQ(last.backing_offset - t.vmas[0].backing_offset, kPage * 2);
        // The text was written at page 3 plus 8. The last piece starts at page 2, so within it
        // that is one page plus 8.
        CHILD_CHECK(std::memcmp(t.backing_base + last.backing_offset + kPage + 8, "tail", 4) == 0);

        u64 start = 0, end = 0;
        unsigned protection = 0;
        // An address in the middle of a page is accepted, and the bounds returned are those of the
        // whole two-page piece.
        CHILD_EQ(query_protection(at + kPage * 2 + 5, &start, &end, &protection), 0);
        CHILD_EQ(start, at + kPage * 2);
        CHILD_EQ(end, at + 0x10000);
        CHILD_EQ(protection, 0x33);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(FlexibleMemory, ProtectionOverAGapOrAReservationChangesNothing) {
    const Result r = in_child([] {
        u64 reserved = 0;
        CHILD_EQ(reserve_range(&reserved, kPage * 2, 0, 0), 0);
        // Counted in pages from the reservation, the layout is 0 and 1 reserved, 2 and 3 mapped, 4
        // and 5 empty, 6 and 7 mapped.
        u64 mapped = reserved + kPage * 2;
        CHILD_EQ(map_flexible(&mapped, kPage * 2, 0x33, 0x10), 0);
        u64 other = mapped + kPage * 4;
        CHILD_EQ(map_flexible(&other, kPage * 2, 0x33, 0x10), 0);

        CHILD_EQ(kernel_mprotect(reserved + kPage, kPage * 2, 0x01), kInvalid);      // into the reservation
        // Four pages from page 3 cover one mapped page, the two-page gap and page 6. Both ends are
        // mapped, so checking only the ends would miss the hole.
        CHILD_EQ(kernel_mprotect(mapped + kPage, other - mapped, 0x01), kInvalid);   // across the gap
        CHILD_EQ(kernel_mprotect(mapped, kPage, 0x80), kInvalid);                     // bad protection
        CHILD_EQ(kernel_mprotect(mapped, 0, 0x01), kInvalid);                         // empty range
        // Only the reservation has flags 0, and it reports protection 0. Each mapped region must
        // still read 0x33, which shows that no refused call changed part of its range first.
        for (const auto& region : all_regions()) {
            CHILD_CHECK(region.protection == (region.flags ? 0x33u : 0u));
        }
        // Still writable: the host protection is untouched too.
        *reinterpret_cast<volatile char*>(mapped + kPage) = 1;
        // A reservation counts as not found for query_protection, just like an address past the
        // last mapping.
        CHILD_EQ(query_protection(reserved, nullptr, nullptr, nullptr), kNotFound);
        CHILD_EQ(query_protection(other + kPage * 2, nullptr, nullptr, nullptr), kNotFound);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(FlexibleMemory, BudgetOf448MiBAndReleaseGivesItBack) {
    const Result r = in_child([] {
        // 0x1C000000 is 448 MiB, or 469762048 bytes. Taking all but one page leaves 469745664 in
        // use, so two more pages must fail and one must still fit.
        const u64 big = 0x1C000000 - kPage;
        const u64 a = map_flex(big, 0x03);
        CHILD_CHECK(a != 0);
        u64 b = 0;
        CHILD_EQ(map_flexible(&b, kPage * 2, 0x03, 0), kNoMemory);
        CHILD_CHECK(map_flex(kPage) != 0);
        CHILD_EQ(release_flexible(a, big), 0);
        // After the big release only the single page is still counted. These two pages bring the
        // total to 49152 bytes, the figure in the last two error lines.
        CHILD_EQ(map_flexible(&b, kPage * 2, 0x03, 0), 0);
        CHILD_EQ(map_flexible(&b, 0, 0x03, 0), kInvalid);
        CHILD_EQ(map_flexible(&b, 0x1000, 0x03, 0), kInvalid);
        return 0;
    });
    EXPECT_CHILD_OK(r);
    // Each refused map logs one line with the size asked for, the error code and the bytes in use
    // at that moment, so the text also checks the accounting after the release.
    EXPECT_EQ(r.err, "Runtime: flexible map of 32768 bytes failed (0x8002000c), in use=469745664\n"
                     "Runtime: flexible map of 0 bytes failed (0x80020016), in use=49152\n"
                     "Runtime: flexible map of 4096 bytes failed (0x80020016), in use=49152\n");
}

TEST(FlexibleMemory, ReusedPagesReadAsZero) {
    const Result r = in_child([] {
        u64 at = map_flex(kPage);
        // Dirties the page so that stale contents would show in the second mapping.
        std::memset(reinterpret_cast<void*>(at), 0xee, kPage);
        // The unmap call named for direct memory also takes flexible addresses; munmap is bound to
        // it in the binding test below.
        CHILD_EQ(direct_unmap(at, kPage), 0);
        at = map_flex(kPage);
        CHILD_EQ(*reinterpret_cast<unsigned char*>(at + 100), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(Reservations, PlacementAndFixedOverlapRules) {
    const Result r = in_child([] {
        u64 at = 0;
        CHILD_EQ(reserve_range(&at, kPage * 4, 0, 0x100000), 0);
        // The last argument is the alignment, here 1 MiB, and the address picked must be a
        // multiple of it.
        CHILD_CHECK(at >= kWindow && at % 0x100000 == 0);
        u64 fixed = at + kPage;
        // Lies inside the four reserved pages and is refused, while the page directly behind them,
        // tried next, is free.
        CHILD_EQ(reserve_range(&fixed, kPage, 0x10, 0), kNoMemory);
        fixed = at + kPage * 4;
        CHILD_EQ(reserve_range(&fixed, kPage, 0x10, 0), 0);
        // 0x6000 is not a power of two, so it is refused as an alignment.
        CHILD_EQ(reserve_range(&fixed, kPage, 0, 0x6000), kInvalid);
        CHILD_EQ(reserve_range(nullptr, kPage, 0, 0), kInvalid);
        virtual_query_info info;
        CHILD_EQ(virtual_query(at, 0, &info, sizeof(info)), 0);
        CHILD_EQ(info.flags, 0);
        CHILD_CHECK(std::strcmp(info.name, "reserved") == 0);
        // Unmapping a reservation frees the range for a later placement.
        CHILD_EQ(direct_unmap(at, kPage * 5), 0);
        // The five pages took in both reservations, the four-page one and the single page behind
        // it, so one call removed two entries.
        CHILD_EQ(all_regions().size(), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
    EXPECT_NE(r.out.find("Runtime: reserved virtual range 0x"), std::string::npos);
}

// --- Queries and batches ----------------------------------------------------------------------

TEST(Queries, VirtualQueryInAGap) {
    const Result r = in_child([] {
        const u64 a = map_flex(kPage);
        // Leaves three unmapped pages between the two mappings; the queries below ask about the
        // middle one.
        u64 b = a + kPage * 4;
        CHILD_EQ(map_flexible(&b, kPage * 2, 0x13, 0x10), 0);
        virtual_query_info info;
        // Filling the structure with 0xff first means that any byte the query leaves unwritten
        // shows up in the loop below.
        std::memset(&info, 0xff, sizeof(info));
        // Flag 1 asks for the next mapping when the address itself is not mapped. The same query
        // with flag 0 is not found.
        CHILD_EQ(virtual_query(a + kPage * 2, 1, &info, sizeof(info)), 0);
        CHILD_EQ(info.start, b);
        CHILD_EQ(info.end, b + kPage * 2);
        CHILD_EQ(info.protection, 0x13);
        CHILD_CHECK(std::strcmp(info.name, "flexible") == 0);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
        // The name begins at byte 36, and "flexible" with its terminating zero takes 9 bytes, so
        // everything from byte 45 on must be zero.
        for (std::size_t i = 36 + 9; i < sizeof(info); ++i) {
            CHILD_EQ(bytes[i], 0);
        }
        CHILD_EQ(virtual_query(a + kPage * 2, 0, &info, sizeof(info)), kNotFound);
        CHILD_EQ(virtual_query(a + kPage * 2, 1, &info, 64), kInvalid);
        CHILD_EQ(virtual_query(a, 1, nullptr, sizeof(info)), kInvalid);
        // Flag 1 only looks upwards, and nothing is mapped above this address.
        CHILD_EQ(virtual_query(b + kPage * 2, 1, &info, sizeof(info)), kNotFound);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// Repeated queries are answered from what each thread found before, and
// every table change, on any thread, retires those answers: each query
// below follows the change before it, on the changing thread and another.
TEST(Queries, AnswersFollowEveryTableChange) {
    const Result r = in_child([] {
        struct answer {
            console_code result;
            u64 start, end;
            u32 protection;
            // The defaulted comparison covers all four fields, so a wrong bound fails even when
            // the result code matches.
            bool operator==(const answer&) const = default;
        };
        const auto protection_at = [](u64 address) {
            answer a{};
            a.result = query_protection(address, &a.start, &a.end, &a.protection);
            return a;
        };
        const auto region_at = [](u64 address, u32 flags) {
            // Cleared for each call, so that the expected answer for a failed query can have zero
            // bounds.
            virtual_query_info info{};
            answer a{};
            a.result = virtual_query(address, flags, &info, sizeof(info));
            a.start = info.start;
            a.end = info.end;
            a.protection = info.protection;
            return a;
        };
        // Both threads ask twice (the second answer comes from the copy).
        const auto same_on_both_threads = [&](u64 address, u32 flags, const answer& protection,
                                              const answer& region) {
            // Slots 0 and 1 belong to this thread, 2 and 3 to the other. No slot is shared, and
            // the results are read only after the join.
            answer seen[4];
            std::thread other([&] {
                protection_at(address);
                region_at(address, flags);
                seen[2] = protection_at(address);
                seen[3] = region_at(address, flags);
            });
            protection_at(address);
            region_at(address, flags);
            seen[0] = protection_at(address);
            seen[1] = region_at(address, flags);
            other.join();
            return seen[0] == protection && seen[2] == protection && seen[1] == region && seen[3] == region;
        };
        const u64 a = map_flex(kPage * 2, 0x33);
        // The expected pair is first what query_protection must answer and then what virtual_query
        // must answer. They agree here and differ further down.
        CHILD_CHECK(same_on_both_threads(a, 0, {0, a, a + kPage * 2, 0x33}, {0, a, a + kPage * 2, 0x33}));

        CHILD_EQ(kernel_mprotect(a + kPage, kPage, 0x01), 0);
        CHILD_CHECK(same_on_both_threads(a, 0, {0, a, a + kPage, 0x33}, {0, a, a + kPage, 0x33}));
        CHILD_CHECK(same_on_both_threads(a + kPage, 0, {0, a + kPage, a + kPage * 2, 0x01},
                                         {0, a + kPage, a + kPage * 2, 0x01}));

        // A neighbour of the same protection joins the reported run.
        u64 b = a + kPage * 2;
        CHILD_EQ(map_flexible(&b, kPage * 2, 0x01, 0x10), 0);
        // query_protection merges pages 1 to 3, which all have 0x01, although they come from two
        // calls. virtual_query keeps to its own region and stops after page 1.
        CHILD_CHECK(same_on_both_threads(a + kPage, 0, {0, a + kPage, a + kPage * 4, 0x01},
                                         {0, a + kPage, a + kPage * 2, 0x01}));

        // A gap below the next mapping: not found without flag 0, the next
        // mapping with it, and found once something is mapped there.
        u64 c = a + kPage * 6;
        CHILD_EQ(map_flexible(&c, kPage, 0x33, 0x10), 0);
        const u64 gap = a + kPage * 5;
        CHILD_CHECK(same_on_both_threads(gap, 0, {kNotFound, 0, 0, 0}, {kNotFound, 0, 0, 0}));
        // The flag is only passed to virtual_query, so the protection query still finds nothing
        // while the region query moves on to c.
        CHILD_CHECK(same_on_both_threads(gap, 1, {kNotFound, 0, 0, 0}, {0, c, c + kPage, 0x33}));
        u64 filled = gap;
        CHILD_EQ(map_flexible(&filled, kPage, 0x03, 0x10), 0);
        // The filled page has 0x03 and its neighbour c has 0x33, so the run ends after one page.
        CHILD_CHECK(same_on_both_threads(gap, 0, {0, gap, gap + kPage, 0x03}, {0, gap, gap + kPage, 0x03}));

        // Seven pages from the start reach the end of c. The range includes page 4, which was
        // never mapped, and the release still succeeds.
        CHILD_EQ(release_flexible(a, kPage * 7), 0);
        CHILD_CHECK(same_on_both_threads(a, 0, {kNotFound, 0, 0, 0}, {kNotFound, 0, 0, 0}));
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// Queries from several threads while another changes the table: every
// answer is one of the table's states, never a mixture.
TEST(Queries, AnswersWhileTheTableChanges) {
    const Result r = in_child([] {
        const u64 a = map_flex(kPage * 2, 0x33);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        // The readers hold references to this function's locals, so they are all joined before it
        // returns.
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    u64 start = 0, end = 0;
                    u32 protection = 0;
                    // Only two answers are right: the whole two pages at 0x33, or the first page
                    // alone while the second is at 0x01. The start and protection are the same in
                    // both, so a mixture would show in the end address.
                    if (query_protection(a, &start, &end, &protection) != 0 || start != a ||
                        !((end == a + kPage * 2 && protection == 0x33) ||
                          (end == a + kPage && protection == 0x33))) {
                        ++wrong;
                    }
                }
            });
        }
        for (int i = 0; i < 2000; ++i) {
            // Even rounds make the second page 0x01 and split the run; odd rounds restore 0x33 and
            // join it again, so the answer changes on each round.
            kernel_mprotect(a + kPage, kPage, (i & 1) ? 0x33 : 0x01);
        }
        stop.store(true);
        for (std::thread& t : readers) {
            t.join();
        }
        CHILD_EQ(wrong.load(), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(Batches, StopAtTheFirstFailureAndCountWhatRan) {
    const Result r = in_child([] {
        u64 offset = 0;
        CHILD_EQ(direct_allocate(0, direct_size(), kPage * 4, 0, 0, &offset), 0);
        const u64 flex = map_flex(kPage * 4);

        // The last field picks the operation. By the entries of this test, 0 maps direct memory, 1
        // unmaps, 2 protects, 3 maps flexible memory and 4 protects and sets the type. No
        // operation 7 is accepted.
        batch_entry bad_op[3] = {};
        bad_op[0] = {flex, 0, kPage, 0x33, 0, 0, 2};
        bad_op[1] = {0, 0, kPage, 0x33, 0, 0, 7};
        s32 processed = -1;
        CHILD_EQ(batch_map(bad_op, 3, &processed), kInvalid);
        // An unknown operation reports the full count of three, whereas an entry that fails while
        // running, as below, reports only those finished before it.
        CHILD_EQ(processed, 3);

        batch_entry failing[3] = {};
        failing[0] = {flex, 0, kPage, 0x01, 0, 0, 2};
        failing[1] = {flex, 0, kPage, 0x80, 0, 0, 2};
        failing[2] = {flex, 0, kPage, 0x33, 0, 0, 1};
        CHILD_EQ(batch_map(failing, 3, &processed), kInvalid);
        // The first entry ran, the second was refused for protection 0x80, and the unmap in the
        // third was not reached, so the count is 1.
        CHILD_EQ(processed, 1);

        // A batch that runs fully: map direct (fixed by batch_map's flags),
        // protect with type, map flexible, unmap.
        const u64 target = flex + kPage * 16;
        batch_entry good[4] = {};
        good[0] = {target, 0, kPage * 2, 0x33, 0, 0, 0};
        good[1] = {target, 0, kPage, 0x13, 7, 0, 4};
        good[2] = {target + kPage * 4, 0, kPage, 0x33, 0, 0, 3};
        good[3] = {flex, 0, kPage * 4, 0, 0, 0, 1};
        // The count output may be null.
        CHILD_EQ(batch_map(good, 4, nullptr), 0);
        // An empty batch succeeds and still writes the count, replacing the 1 left by the failed
        // batch.
        CHILD_EQ(batch_map2(good, 0, &processed, 0), 0);
        CHILD_EQ(processed, 0);
        CHILD_EQ(batch_map(nullptr, 1, &processed), kInvalid);
        CHILD_EQ(batch_map(good, -1, &processed), kInvalid);

        const auto regions = all_regions();
        // The type change split the two direct pages, so they are listed as a type 7 page and a
        // type 0 page, followed by the flexible page. The region at flex is gone because the last
        // entry unmapped it.
        CHILD_EQ(regions.size(), 3);
        CHILD_EQ(regions[0].start, target);
        CHILD_EQ(regions[0].memory_type, 7);
        CHILD_EQ(regions[0].protection, 0x13);
        CHILD_EQ(regions[1].memory_type, 0);
        CHILD_EQ(regions[2].start, target + kPage * 4);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

// --- POSIX forms and binding -------------------------------------------------------------------

TEST(PosixForms, MmapServesOnlyAnonymousRequests) {
    const Result r = in_child([] {
        // The failure value is all bits set, not null, so it has to be compared with explicitly.
        void* const failed = reinterpret_cast<void*>(~0ull);
        *runtime_errno() = 0;
        // Three requests are refused in turn: one with a file descriptor, one with an offset and
        // one without the 0x1000 flag. The error is 19 where it is checked.
        CHILD_CHECK(posix_mmap(nullptr, kPage, 3, 0x1002, 5, 0) == failed);
        CHILD_EQ(*runtime_errno(), 19);
        CHILD_CHECK(posix_mmap(nullptr, kPage, 3, 0x1002, -1, 0x4000) == failed);
        CHILD_CHECK(posix_mmap(nullptr, kPage, 3, 0x0002, -1, 0) == failed);
        CHILD_EQ(*runtime_errno(), 19);

        // A length of 100 bytes is rounded up to a whole page, unlike map_flexible, which refuses
        // a length that is not a multiple of the page.
        void* at = posix_mmap(nullptr, 100, 3, 0x1002, -1, 0);
        CHILD_CHECK(at != failed);
        virtual_query_info info;
        CHILD_EQ(virtual_query(reinterpret_cast<u64>(at), 0, &info, sizeof(info)), 0);
        CHILD_EQ(info.end - info.start, kPage);
        *static_cast<volatile char*>(at) = 1;

        *runtime_errno() = 0;
        CHILD_CHECK(posix_mmap(nullptr, 0, 3, 0x1002, -1, 0) == failed);
        // A zero length gives error 12 here, where the flexible call returns kInvalid.
        CHILD_EQ(*runtime_errno(), 12);
        CHILD_EQ(posix_msync(at, kPage, 0), 0);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

TEST(Binding, TheResolverAnswersTheTableAndTheDirectNames) {
    const struct {
        const char* sdk_name;
        const void* function;
    } cases[] = {
        {"mmap", reinterpret_cast<const void*>(posix_mmap)},
        {"munmap", reinterpret_cast<const void*>(direct_unmap)},
        {"sceKernelMunmap", reinterpret_cast<const void*>(direct_unmap)},
        {"sceKernelMapFlexibleMemory", reinterpret_cast<const void*>(map_flexible)},
        {"sceKernelReleaseFlexibleMemory", reinterpret_cast<const void*>(release_flexible)},
        {"sceKernelVirtualQuery", reinterpret_cast<const void*>(virtual_query)},
        {"sceKernelBatchMap", reinterpret_cast<const void*>(batch_map)},
        {"sceKernelGetDirectMemorySize", reinterpret_cast<const void*>(direct_size)},
    };
    // Takes the first import name listed for each SDK name and asks the resolver for it, so the
    // name table and the resolver are checked together.
    for (const auto& c : cases) {
        const char* import = nullptr;
        for (std::size_t i = 0; i < import_name_count; ++i) {
            if (std::strcmp(import_names[i].sdk_name, c.sdk_name) == 0) {
                import = import_names[i].import_name;
                break;
            }
        }
        ASSERT_NE(import, nullptr) << c.sdk_name;
        EXPECT_EQ(runtime_memory_resolve(import), c.function) << c.sdk_name;
    }
    EXPECT_EQ(runtime_memory_resolve("cQke9UuBQOk#libkernel"), reinterpret_cast<const void*>(direct_unmap));
    EXPECT_EQ(runtime_memory_resolve("rTXw65xmLIA#libkernel"), reinterpret_cast<const void*>(direct_allocate));
    // A name that is not known resolves to null rather than to a placeholder function.
    EXPECT_EQ(runtime_memory_resolve("nothing#libkernel"), nullptr);
}

TEST(Report, CountersAtExit) {
    const Result r = in_child([] {
        u64 offset = 0, at = 0;
        direct_allocate(0, direct_size(), kPage, 0, 0, &offset);
        direct_map(&at, kPage, 0x33, 0, 0, 0);
        const u64 flex = map_flex(kPage * 2);
        // Changing one of the two flexible pages splits their region, so with the direct mapping
        // the report counts three regions.
        kernel_mprotect(flex, kPage, 0x01);
        virtual_query_info info;
        virtual_query(flex, 0, &info, sizeof(info));
        std::fflush(stdout);
        std::printf("--\n");
        runtime_memory_report();
        return 0;
    });
    EXPECT_CHILD_OK(r);
    // Cuts off the lines logged by the calls themselves, along with the three characters of the
    // separator, leaving only the report.
    const std::string report = r.out.substr(r.out.find("--\n") + 3);
    // The budget 5301600256 is 5056 MiB in bytes. Live direct memory is the one page of 16384
    // bytes, and flexible use is two pages.
    EXPECT_EQ(report, "Runtime: direct memory allocations=1, maps=1, live=16384, budget=5301600256\n"
                      "Runtime: flexible maps=1, in use=32768, protects=1, queries=1, regions=3\n");
}

// --- The guest window -------------------------------------------------------------------------

TEST(GuestWindow, FixedRequestsOverHostMemoryAreRefused) {
    const Result r = in_child([] {
        // The image's block, a thread's stack and the host heap.
        auto* image = static_cast<unsigned char*>(runtime_low_map(kPage * 2, PROT_READ | PROT_WRITE));
        CHILD_CHECK(image != nullptr);
        // Each host block gets its own byte pattern, so a guest mapping placed over it would be
        // noticed when the image and heap are read back.
        std::memset(image, 0xab, kPage * 2);
        u64 stack_address = 0;
        std::thread([&] {
            volatile unsigned char local[64];
            std::memset(const_cast<unsigned char*>(local), 0xcd, sizeof(local));
            stack_address = reinterpret_cast<u64>(local);
        }).join();
        auto* heap = static_cast<unsigned char*>(std::malloc(kPage * 4));
        std::memset(heap, 0xef, kPage * 4);

        // The targets have to be page-aligned, or the refusal would be for alignment instead of
        // overlap. Rounding the heap address up loses less than one page, so a two-page request
        // still lies inside the four-page block.
        const u64 targets[] = {
            reinterpret_cast<u64>(image),
            stack_address & ~(kPage - 1),
            (reinterpret_cast<u64>(heap) + kPage - 1) & ~(kPage - 1),
            kWindowEnd,                 // the window's end
            kWindowEnd - kPage,         // runs past the end
            kLowStart,                  // the low-map window
        };
        for (const u64 target : targets) {
            // The address is passed by pointer, so it is set again before each of the two calls.
            u64 at = target;
            CHILD_EQ(map_flexible(&at, kPage * 2, 0x33, 0x10), kNoMemory);
            at = target;
            CHILD_EQ(reserve_range(&at, kPage * 2, 0x10, 0), kNoMemory);
        }
        for (u64 i = 0; i < kPage * 2; ++i) {
            CHILD_EQ(image[i], 0xab);
        }
        for (u64 i = 0; i < kPage * 4; ++i) {
            CHILD_EQ(heap[i], 0xef);
        }
        CHILD_EQ(all_regions().size(), 0);
        // The window is held without access, and a guest placement lands inside it.
        bool window_held = false;
        char held[64];
        // In /proc/self/maps a range without access reads "---p". The text is matched from the
        // start of a line, so the window has to appear as one unbroken entry from kWindow to
        // kWindowEnd. That is why it is checked before the mapping below, which takes a piece out
        // of it.
        const int held_length =
            std::snprintf(held, sizeof held, "%llx-%llx ---p", static_cast<unsigned long long>(kWindow),
                          static_cast<unsigned long long>(kWindowEnd));
        if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
            char line[256];
            while (std::fgets(line, sizeof(line), maps)) {
                window_held |= std::strncmp(line, held, static_cast<std::size_t>(held_length)) == 0;
            }
            std::fclose(maps);
        }
        CHILD_CHECK(window_held);
        const u64 at = map_flex(kPage);
        CHILD_CHECK(at >= kWindow && at + kPage <= kWindowEnd);
        return 0;
    });
    EXPECT_CHILD_OK(r);
}

} // namespace
