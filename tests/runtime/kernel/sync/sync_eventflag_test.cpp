/*
 * Checks guest event flags, 64-bit patterns that threads wait on until wanted bits are set. A test
 * makes a flag, starts Waiter threads, spins until they are queued, then sets, cancels or deletes
 * the flag and joins the threads before reading what they got. Polls and waits with a zero or
 * short timeout cover the same matching rules without a second thread. Two tests run in a child
 * process so that the lines the runtime prints can be captured and compared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "process.h"
#include "sync_eventflag.h"
#include "sync_stats.h"
#include "sync_test_support.h"

namespace {

using namespace sync_test;

// Wait modes: exactly one of kAnd (all wanted bits) and kOr (at least one of them), with at most
// one of the two clearing bits added.
constexpr u32 kAnd = 1, kOr = 2, kClearAll = 0x10, kClearWanted = 0x20;
// Creation attributes, a separate set from the modes although 0x10 and 0x20 occur in both. kSingle
// refuses a second waiter, kMulti queues several.
constexpr u32 kSingle = 0x10, kMulti = 0x20;

u64 make(u32 attribute, u64 pattern) {
    u64 id = 0;
    EXPECT_EQ(guest::flag_create(&id, "flag", attribute, pattern, nullptr), 0);
    EXPECT_NE(id, 0u);
    return id;
}

// Reads the pattern without changing it, by polling for all 64 bits with kOr and no clearing. The
// result is ignored because an empty pattern matches nothing and yet is stored. A returned 0xdead
// means that the poll stored nothing.
u64 pattern_of(u64 id) {
    u64 pattern = 0xdead;
    guest::flag_poll(id, ~u64{0}, kOr, &pattern);
    return pattern;
}

// Called before a set, cancel or delete, so that the call is known to find its waiters queued.
void wait_for_waiters(u64 id, int n) {
    while (eventflag_waiters(id) != n) {
        std::this_thread::yield();
    }
}

// A wait on another thread; its result and pattern once joined.
struct Waiter {
    // The waiting thread writes result and pattern, so they may be read only after join.
    int result = -1;
    u64 pattern = 0;
    std::thread thread;
    Waiter(u64 id, u64 bits, u32 mode) {
        // The thread keeps a pointer to this object, which therefore has to stay in place until
        // join. The null timeout lets the wait last until the flag is set, cancelled or deleted.
        thread = std::thread([this, id, bits, mode] { result = guest::flag_wait(id, bits, mode, &pattern, nullptr); });
    }
    // Has to be called before the object goes away: destroying a std::thread that is still
    // joinable ends the program.
    void join() { thread.join(); }
};

TEST(EventFlag, CreateChecksItsArguments) {
    u64 id = 0;
    int options = 0;
    EXPECT_EQ(guest::flag_create(nullptr, "f", 0, 0, nullptr), kInvalid);
    EXPECT_EQ(guest::flag_create(&id, nullptr, 0, 0, nullptr), kInvalid);
    EXPECT_EQ(guest::flag_create(&id, "f", 0, 0, &options), kInvalid);
    // 3 sets both low bits and 0x30 is kSingle with kMulti. 0x40 and 0x100 are refused on their
    // own, and 0x111 contains 0x100.
    for (u32 attribute : {3u, 0x30u, 0x40u, 0x100u, 0x111u}) {
        EXPECT_EQ(guest::flag_create(&id, "f", attribute, 0, nullptr), kInvalid) << attribute;
    }
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    // A name may have 31 characters; 32 is one too many. The id is still 0 afterwards, so none of
    // the refused calls above stored one either.
    EXPECT_EQ(guest::flag_create(&id, name32.c_str(), 0, 0, nullptr), kNameTooLong);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(guest::flag_create(&id, name31.c_str(), 0x22, 0, nullptr), 0);
    EXPECT_EQ(guest::flag_delete(id), 0);
}

TEST(EventFlag, CreationIsReported) {
    const kwtest::Result r = kwtest::run_in_child([] {
        u64 id = 0;
        guest::flag_create(&id, "vsync", 0x21, 0x8000000000000001ull, nullptr);
        std::printf("%llu\n", static_cast<unsigned long long>(id));
        return 0;
    });
    // The runtime's line comes out during creation, before the test prints the id. The id is not
    // known beforehand, so the expected line is built from the second line.
    ASSERT_EQ(r.status, 0);
    const auto lines = kwtest::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Runtime: event flag id=" + lines[1] + " 'vsync', attr=0x21, pattern=0x8000000000000001");
}

TEST(EventFlag, WaitModesAndClearing) {
    struct Case {
        u64 pattern;
        u64 bits;
        u32 mode;
        int result;
        u64 seen;
        u64 after;
    };
    // The seen value is the pattern before clearing. Waiting on 0b111 for 0b011 with kAnd |
    // kClearWanted succeeds, stores 0b111 and leaves 0b111 & ~0b011 = 0b100. With kOr one common
    // bit is enough: 0b110 and 0b101 share 0b100, and clearing the wanted bits leaves 0b010. A
    // wait that does not match clears nothing, even with kClearAll.
    const Case cases[] = {
        {0b011, 0b001, kAnd, 0, 0b011, 0b011},
        {0b011, 0b011, kAnd | kClearAll, 0, 0b011, 0},
        {0b111, 0b011, kAnd | kClearWanted, 0, 0b111, 0b100},
        {0b001, 0b011, kAnd, kBusy, 0b001, 0b001},
        {0b100, 0b101, kOr, 0, 0b100, 0b100},
        {0b110, 0b101, kOr | kClearWanted, 0, 0b110, 0b010},
        {0b110, 0b001, kOr | kClearAll, kBusy, 0b110, 0b110},
        {0b110, 0b010, kOr | kClearAll, 0, 0b110, 0},
    };
    for (const Case& c : cases) {
        const u64 id = make(kSingle, c.pattern);
        u64 seen = 0;
        EXPECT_EQ(guest::flag_poll(id, c.bits, c.mode, &seen), c.result) << c.mode << " " << c.bits;
        EXPECT_EQ(seen, c.seen) << c.mode << " " << c.bits;
        EXPECT_EQ(pattern_of(id), c.after) << c.mode << " " << c.bits;
        seen = 0;
        u32 no_time = 0;
        // Puts the starting pattern back after the poll may have cleared bits. Setting 0 adds
        // nothing, clearing with mask 0 keeps no bit, and the last set fills the empty flag. The
        // wait with a zero timeout must then match the poll, except that a failure is a timeout
        // instead of busy.
        guest::flag_set(id, 0);
        guest::flag_clear(id, 0);
        guest::flag_set(id, c.pattern);
        EXPECT_EQ(guest::flag_wait(id, c.bits, c.mode, &seen, &no_time), c.result == 0 ? 0 : kTimedOut);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(pattern_of(id), c.after);
        EXPECT_EQ(guest::flag_delete(id), 0);
    }
}

TEST(EventFlag, InvalidWaitsAndUnknownIds) {
    const u64 id = make(0, 1);
    u64 pattern = 0;
    // 0 has neither kAnd nor kOr, 3 has both, and 0x31 asks for both ways of clearing. 0x41 and
    // 0x101 add other bits to a plain kAnd.
    for (u32 mode : {0u, 3u, 0x31u, 0x41u, 0x101u}) {
        EXPECT_EQ(guest::flag_wait(id, 1, mode, &pattern, nullptr), kInvalid) << mode;
        EXPECT_EQ(guest::flag_poll(id, 1, mode, &pattern), kInvalid) << mode;
    }
    EXPECT_EQ(guest::flag_wait(id, 0, kAnd, &pattern, nullptr), kInvalid);
    ASSERT_EQ(guest::flag_delete(id), 0);
    // The id of a deleted flag must be refused just like 0 and an id far above it.
    for (u64 unknown : {u64{0}, id, id + 100000}) {
        s32 woken = 0;
        EXPECT_EQ(guest::flag_wait(unknown, 1, kAnd, &pattern, nullptr), kNoSuchObject);
        EXPECT_EQ(guest::flag_poll(unknown, 1, kAnd, &pattern), kNoSuchObject);
        EXPECT_EQ(guest::flag_set(unknown, 1), kNoSuchObject);
        EXPECT_EQ(guest::flag_clear(unknown, 1), kNoSuchObject);
        EXPECT_EQ(guest::flag_cancel(unknown, 1, &woken), kNoSuchObject);
        EXPECT_EQ(guest::flag_delete(unknown), kNoSuchObject);
    }
}

TEST(EventFlag, ClearKeepsTheMaskedBits) {
    const u64 id = make(0, 0xFF);
    // The argument is the mask of bits to keep, not to remove: 0xFF & 0x0F leaves 0x0F. Set then
    // adds to what is there, giving 0x10F.
    EXPECT_EQ(guest::flag_clear(id, 0x0F), 0);
    EXPECT_EQ(pattern_of(id), 0x0Fu);
    EXPECT_EQ(guest::flag_set(id, 0x100), 0);
    EXPECT_EQ(pattern_of(id), 0x10Fu);
    EXPECT_EQ(guest::flag_delete(id), 0);
}

TEST(EventFlag, SingleWaiterFlagRefusesASecondWaiter) {
    const u64 single = make(kSingle, 0);
    Waiter first(single, 1, kAnd);
    wait_for_waiters(single, 1);
    u64 pattern = 0;
    // The calls want bit 2 and the queued waiter wants bit 1, so the refusal comes from the
    // waiter's presence and not from the bits. Even the poll, which would not block, is refused.
    EXPECT_EQ(guest::flag_wait(single, 2, kAnd, &pattern, nullptr), kNotPermitted);
    EXPECT_EQ(guest::flag_poll(single, 2, kAnd, &pattern), kNotPermitted);
    EXPECT_EQ(guest::flag_set(single, 1), 0);
    first.join();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.pattern, 1u);
    EXPECT_EQ(guest::flag_delete(single), 0);

    const u64 multi = make(kMulti, 0);
    Waiter a(multi, 1, kAnd);
    // Wanting 3 with kOr is met by bit 1 alone, so a single set releases both waiters.
    Waiter b(multi, 3, kOr);
    wait_for_waiters(multi, 2);
    EXPECT_EQ(guest::flag_set(multi, 1), 0);
    a.join();
    b.join();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(guest::flag_delete(multi), 0);
}

TEST(EventFlag, ClearingBySetWakesInQueueOrder) {
    const u64 id = make(kMulti, 0);
    Waiter first(id, 1, kAnd | kClearAll);
    // The first waiter must be queued before the second starts, or their order would be left to
    // chance.
    wait_for_waiters(id, 1);
    Waiter second(id, 1, kAnd | kClearAll);
    wait_for_waiters(id, 2);
    // 0b11 would satisfy both waiters. The first is served, sees 0b11 and clears everything, so
    // the second is checked against 0 and stays queued until the next set.
    EXPECT_EQ(guest::flag_set(id, 0b11), 0);
    first.join();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.pattern, 0b11u);
    EXPECT_EQ(eventflag_waiters(id), 1) << "the first waiter's clearing emptied the pattern";
    EXPECT_EQ(pattern_of(id), 0u);
    EXPECT_EQ(guest::flag_set(id, 1), 0);
    second.join();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.pattern, 1u);
    EXPECT_EQ(guest::flag_delete(id), 0);
}

TEST(EventFlag, CancelAndDeleteWakeEveryWaiter) {
    const u64 id = make(kMulti, 0x10);
    Waiter a(id, 1, kAnd);
    Waiter b(id, 2, kOr);
    wait_for_waiters(id, 2);
    s32 woken = -1;
    // Cancel replaces the pattern: 0x10 becomes 0x40, where adding would give 0x50. 0x40 has no
    // bit that either waiter wants, so their wake comes from the cancel itself.
    EXPECT_EQ(guest::flag_cancel(id, 0x40, &woken), 0);
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(a.result, kCancelled);
    EXPECT_EQ(b.result, kCancelled);
    EXPECT_EQ(a.pattern, 0x40u);
    EXPECT_EQ(pattern_of(id), 0x40u);

    Waiter c(id, 1, kAnd);
    wait_for_waiters(id, 1);
    EXPECT_EQ(guest::flag_delete(id), 0);
    c.join();
    EXPECT_EQ(c.result, kDeleted);
    EXPECT_EQ(c.pattern, 0x40u);
    EXPECT_EQ(guest::flag_set(id, 1), kNoSuchObject);
}

TEST(EventFlag, TimedWait) {
    const u64 id = make(kSingle, 0b10);
    u64 pattern = 0;
    // The timeout goes in as the time to wait and comes back as the time left: 0 after expiry, and
    // a value between the limits after an early wake.
    u32 timeout = 1000;
    const u64 timeouts = sync_total(sync_counter::flag_timeouts);
    EXPECT_EQ(guest::flag_wait(id, 1, kAnd, &pattern, &timeout), kTimedOut);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(pattern, 0b10u);
    EXPECT_EQ(sync_total(sync_counter::flag_timeouts), timeouts + 1);
    EXPECT_EQ(eventflag_waiters(id), 0);

    int result = -1;
    timeout = 60'000'000;
    std::thread waiter([&] { result = guest::flag_wait(id, 1, kAnd, &pattern, &timeout); });
    wait_for_waiters(id, 1);
    EXPECT_EQ(guest::flag_set(id, 1), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pattern, 0b11u);
    EXPECT_GT(timeout, 0u);
    EXPECT_LT(timeout, 60'000'000u);
    EXPECT_EQ(guest::flag_delete(id), 0);
}

TEST(EventFlag, Report) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // The counters may already be above zero, so the expected line uses the totals taken here
        // plus one for each event.
        const auto before = totals_of({sync_counter::flags_created, sync_counter::flags_deleted,
                                       sync_counter::flag_sets, sync_counter::flag_waits,
                                       sync_counter::flag_timeouts});
        u64 id = 0;
        guest::flag_create(&id, "r", 0, 0, nullptr);
        guest::flag_set(id, 1);
        u32 timeout = 1000;
        u64 pattern = 0;
        guest::flag_wait(id, 2, kAnd, &pattern, &timeout); // blocks, then times out
        guest::flag_delete(id);
        std::printf("Runtime: event flags created=%llu, deleted=%llu, sets=%llu, blocking waits=%llu, timeouts=%llu\n",
                    before[0] + 1, before[1] + 1, before[2] + 1, before[3] + 1, before[4] + 1);
        runtime_eventflag_report();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = kwtest::lines_of(r.out);
    // The creation line, the test's own expected line, then the report, which must equal the
    // second.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[2], lines[1]);
}

} // namespace
