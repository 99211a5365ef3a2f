// The guest memory bridge over the fake runtime's region table: sparse
// copies with holes and unreadable pages, backing writes, protections and
// the replay of mappings at registration.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "core/address_space.h"
#include "core/memory.h"
#include "fake_runtime.h"
#include "kw_copy.h"
#include "kw_stats.h"

namespace {

// mprotect takes only page-aligned addresses, so this has to be a multiple of the host's page
// size.
constexpr u64 kPage = 0x1000;

// Five host pages: a mapped region of three (the middle one without
// access), a gap of one, a mapped region of one; nothing beyond.
class GuestPages : public ::testing::Test {
protected:
    void SetUp() override {
        FakeRuntime::CatchGuardedFaults();
        void* at = mmap(nullptr, 5 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(at, MAP_FAILED);
        base = reinterpret_cast<u64>(at);
        // The fill runs from 1 to 251 and is never 0, so a zero in a copy can only stand for a
        // hole or an unreadable page. As 251 does not divide the page size, pages differ: page 0
        // starts with 1, page 1 with 81. It has to be done before the middle page loses access.
        for (u64 i = 0; i < 5 * kPage; ++i) {
            reinterpret_cast<u8*>(base)[i] = static_cast<u8>(1 + i % 251);
        }
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(base + kPage), kPage, PROT_NONE), 0);
        // Ends are exclusive. The gap page is missing from this table but stays mapped in the host
        // with its fill, so a copy that ignored the table would return pattern bytes there instead
        // of zeros.
        FakeRuntime::regions = {{base, base + 3 * kPage, true}, {base + 4 * kPage, base + 5 * kPage, true}};
    }
    void TearDown() override {
        FakeRuntime::regions.clear();
        munmap(reinterpret_cast<void*>(base), 5 * kPage);
    }
    // The model answer for one address: the fill on pages 0, 2 and 4, zero elsewhere. Offset 8192,
    // the start of page 2, gives 1 + 8192 % 251 = 161.
    u8 Expected(u64 address) const {
        const u64 offset = address - base;
        const bool readable = offset < kPage || (offset >= 2 * kPage && offset < 3 * kPage) ||
                              (offset >= 4 * kPage && offset < 5 * kPage);
        return readable ? static_cast<u8>(1 + offset % 251) : 0;
    }
    u64 base = 0;
};

TEST_F(GuestPages, RangeCopyReadsHolesAndUnreadablePagesAsZeros) {
    struct Case {
        const char* what;
        u64 offset;
        u64 length;
    };
    // Most cases straddle one edge, so both halves show: from kPage - 10, 20 bytes are 10 of the
    // fill and then 10 zeros; from 2 * kPage - 7, 14 bytes are 7 zeros and then 7 of the fill.
    const Case cases[] = {
        {"whole table and beyond", 0, 6 * kPage},
        {"mapped into the no-access page", kPage - 10, 20},
        {"no-access page into mapped", 2 * kPage - 7, 14},
        {"mapped into the gap", 3 * kPage - 5, 10},
        {"gap into the next region", 4 * kPage - 5, 10},
        {"beyond the last region", 5 * kPage, 3 * kPage},
        {"nothing", 100, 0},
    };
    for (const Case& c : cases) {
        // The extra last byte detects a write past the end, and keeps the buffer non-empty for the
        // zero-length case. Starting from 0xEE also exposes a hole that was skipped rather than
        // zeroed.
        std::vector<u8> out(c.length + 1, 0xEE);
        Core::CopyGuestRange(base + c.offset, out.data(), c.length);
        for (u64 i = 0; i < c.length; ++i) {
            const u64 address = base + c.offset + i;
            const u8 want = address < base + 5 * kPage ? Expected(address) : 0;
            ASSERT_EQ(out[i], want) << c.what << " at byte " << i;
        }
        EXPECT_EQ(out[c.length], 0xEE) << c.what << ": wrote past the end";
    }
}

TEST_F(GuestPages, SparseCopyMatchesTheRangeCopyAtEverySplit) {
    // From 2 MiB up the copy is cut into 512 KiB chunks over the pool; the
    // bytes are the same either way.
    for (const u64 size : {Core::kSparseSplitSize - 1, Core::kSparseSplitSize, Core::kSparseSplitSize + 1}) {
        // Only the first 20 KiB lie under the region table; the rest must come back as zeros, so a
        // chunk that was never copied shows up as 0xEE. The largest size is four whole chunks and
        // one byte over.
        std::vector<u8> out(size, 0xEE);
        Core::MemoryManager manager;
        manager.CopySparseMemory(base, out.data(), size);
        bool same = true;
        // Stops at the first difference and reports once per size, instead of asserting on each of
        // some two million bytes.
        for (u64 i = 0; i < size && same; ++i) {
            const u64 address = base + i;
            same = out[i] == (address < base + 5 * kPage ? Expected(address) : 0);
        }
        EXPECT_TRUE(same) << size;
    }
}

// Records each call as text, with addresses relative to base because mmap may place the pages
// anywhere. The base must be set before the client is bound, since binding already produces
// events.
struct Client final : Core::GuestMemoryClient {
    void RegisterMemory(u64 a, u64 s) override { events.push_back("register " + Range(a, s)); }
    void MapMemory(u64 a, u64 s) override { events.push_back("map " + Range(a, s)); }
    void UnmapMemory(u64 a, u64 s) override { events.push_back("unmap " + Range(a, s)); }
    void InvalidateMemory(u64 a, u64 s, bool cpu) override {
        events.push_back("invalidate " + Range(a, s) + (cpu ? " cpu" : ""));
    }
    void NoteBackingWrite(u64 a, u64 s) override { events.push_back("backing " + Range(a, s)); }
    std::string Range(u64 a, u64 s) const { return std::to_string(a - base) + "+" + std::to_string(s); }
    u64 base = 0;
    std::vector<std::string> events;
};

TEST_F(GuestPages, RegistrationReplaysMappingsAndHooksReachTheClient) {
    Core::MemoryManager manager;
    Client client;
    client.base = base;
    manager.InvalidateMemory(base, 16);
    EXPECT_TRUE(client.events.empty()) << "no client yet";
    // The singleton is what the hooks reach.
    Core::MemoryManager& shared = *Common::Singleton<Core::MemoryManager>::Instance();
    // Each region is registered and then mapped, in table order. The first is reported whole,
    // 12288 bytes, although its middle page has no access; the gap at 12288 is not reported.
    shared.SetRasterizer(&client);
    EXPECT_EQ(client.events, (std::vector<std::string>{"register 0+12288", "map 0+12288", "register 16384+4096",
                                                        "map 16384+4096"}));
    client.events.clear();
    FakeRuntime::unmap_hook(base, 4096);
    FakeRuntime::invalidate_hook(base + 4096, 8192);
    shared.InvalidateMemory(base, 16);
    // Neither the runtime's invalidate hook nor the direct call sets the cpu flag, which would
    // have added " cpu" to the text.
    EXPECT_EQ(client.events, (std::vector<std::string>{"unmap 0+4096", "invalidate 4096+8192", "invalidate 0+16"}));
    // Clamping follows the table, not the page protection: 20480 bytes asked from offset 10 are
    // cut to 12278, the end of the first region, across the no-access page. A start inside the gap
    // leaves nothing.
    EXPECT_EQ(shared.ClampRangeSize(base + 10, 5 * kPage), 3 * kPage - 10);
    EXPECT_EQ(shared.ClampRangeSize(base + 3 * kPage, 10), 0u);

    // Backing writes: 8 bytes do not reach the client, 9 do; unmapped fails.
    client.events.clear();
    shared.SetBackingWrite(runtime_memory_write_backing);
    // Counts down where the fill counts up. The ninth byte is 9 in the fill and 1 here, so the
    // comparison below proves that the second write landed.
    const u8 data[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_TRUE(shared.TryWriteBacking(reinterpret_cast<void*>(base), data, 8));
    EXPECT_TRUE(client.events.empty());
    EXPECT_TRUE(shared.TryWriteBacking(reinterpret_cast<void*>(base), data, 9));
    EXPECT_EQ(client.events, std::vector<std::string>{"backing 0+9"});
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(base), data, 9), 0);
    client.events.clear();
    // The gap is writable in the host, so the refusal is not a memory fault, and a refused write
    // is not announced to the client.
    EXPECT_FALSE(shared.TryWriteBacking(reinterpret_cast<void*>(base + 3 * kPage), data, 9));
    EXPECT_TRUE(client.events.empty());
    shared.SetBackingWrite(nullptr);
}

TEST(AddressSpace, ProtectCountsPagesAndRevocations) {
    struct Case {
        u64 size;
        Core::MemoryPermission permission;
        u64 pages;
        bool revoke;
        s32 read;
        s32 write;
    };
    // Sizes round up to whole pages: 5000 bytes count as 2, a single byte as 1. A permission that
    // lacks write or read access counts as a revocation, and its pages are added to the revoked
    // total as well.
    const Case cases[] = {
        {5000, Core::MemoryPermission::Read, 2, true, 1, 0},
        {4096, Core::MemoryPermission::ReadWrite, 1, false, 1, 1},
        {1, Core::MemoryPermission::None, 1, true, 0, 0},
    };
    // Routed to the runtime as the shared library routes it.
    Core::AddressSpace space;
    space.SetProtect([](u64 address, u64 size, s32 read, s32 write) { runtime_memory_gpu_protect(address, size, read, write); });
    for (const Case& c : cases) {
        FakeRuntime::protections.clear();
        // The counters keep running across cases and tests, so only the differences around the one
        // call are compared.
        const u64 calls = KwStats::Read(KwStats::protect_calls);
        const u64 pages = KwStats::Read(KwStats::protect_pages);
        const u64 revokes = KwStats::Read(KwStats::protect_revoke_calls);
        const u64 revoked_pages = KwStats::Read(KwStats::protect_revoke_pages);
        space.Protect(0x1000000000, c.size, c.permission);
        EXPECT_EQ(KwStats::Read(KwStats::protect_calls) - calls, 1u);
        EXPECT_EQ(KwStats::Read(KwStats::protect_pages) - pages, c.pages) << c.size;
        EXPECT_EQ(KwStats::Read(KwStats::protect_revoke_calls) - revokes, c.revoke ? 1u : 0u) << c.size;
        EXPECT_EQ(KwStats::Read(KwStats::protect_revoke_pages) - revoked_pages, c.revoke ? c.pages : 0u);
        // One call reaches the runtime however many pages it covers.
        ASSERT_EQ(FakeRuntime::protections.size(), 1u);
        EXPECT_EQ(FakeRuntime::protections[0].read, c.read);
        EXPECT_EQ(FakeRuntime::protections[0].write, c.write);
    }
    const auto regions = Core::AddressSpace::GetUsableRegions();
    // A single range, from 64 GiB up to 1008 GiB.
    ASSERT_EQ(boost::icl::interval_count(regions), 1u);
    EXPECT_EQ(boost::icl::first(regions), 0x1000000000u);
    EXPECT_EQ(boost::icl::upper(regions), 0xFC00000000u);
}

// A client whose unmapping blocks until released.
struct HeldClient final : Core::GuestMemoryClient {
    // Binding may replay mappings, so these two stay uncounted: calls then holds only unmaps,
    // invalidations and backing writes.
    void RegisterMemory(u64, u64) override {}
    void MapMemory(u64, u64) override {}
    void UnmapMemory(u64, u64) override {
        inside.store(true);
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Cleared before the call is counted, so a count of 1 means that the hook has left its
        // waiting part.
        inside.store(false);
        calls.fetch_add(1);
    }
    void InvalidateMemory(u64, u64, bool) override { calls.fetch_add(1); }
    void NoteBackingWrite(u64, u64) override { calls.fetch_add(1); }
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<u64> calls{0};
};

TEST(MemoryManager, UnbindingWaitsForHooksInFlightAndLaterHooksSeeNone) {
    Core::MemoryManager& shared = *Common::Singleton<Core::MemoryManager>::Instance();
    HeldClient client;
    shared.SetRasterizer(&client);
    std::thread game([] { Core::GpuUnmapHook(0x1000, 0x1000); });
    // The hook must be inside the client before unbinding starts. If the unbinding won the race,
    // the hook would find no client and this loop would never end.
    while (!client.inside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> unbound{false};
    std::thread unbinder([&] {
        shared.SetRasterizer(nullptr);
        unbound.store(true);
    });
    // However long the hook runs, the unbinding does not return before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unbound.load());
    // Released before the join, as the unbinder cannot finish while the hook is held.
    client.release.store(true);
    unbinder.join();
    // Checked before the game thread is joined: that the hook is done must follow from the
    // unbinding alone, because a client may be destroyed as soon as it returns.
    EXPECT_FALSE(client.inside.load());
    EXPECT_EQ(client.calls.load(), 1u);
    game.join();
    // Hooks that start afterwards find no client.
    Core::GpuUnmapHook(0x1000, 0x1000);
    Core::GpuInvalidateHook(0x1000, 0x1000);
    shared.InvalidateMemory(0x1000, 16);
    const u8 data[16] = {};
    u8 target[16];
    // Still succeeds with no client bound. Its 16 bytes are over the 8-byte limit, so a bound
    // client would have been told and the count below would rise.
    EXPECT_TRUE(shared.TryWriteBacking(target, data, sizeof(data)));
    EXPECT_EQ(client.calls.load(), 1u);
    EXPECT_EQ(FakeRuntime::map_hook, nullptr);
}

} // namespace
