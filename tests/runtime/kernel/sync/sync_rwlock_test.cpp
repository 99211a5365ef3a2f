/*
 * Exercises the guest rwlock calls on a plain u64 word: creation on first use, relocking,
 * contention, deadlines, destruction and counters. Holds belong to threads, so contention needs a
 * second one: Holder parks a lock on its own thread while the test thread probes it, and other
 * tests start threads directly. Cases that install a fault handler, stop the process or capture
 * printed output run in a child process, and the parent checks its status or text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ctime>
#include <functional>
#include <sys/mman.h>
#include <string>
#include <thread>
#include <vector>

#include "child_check.h"
#include "faults.h"
#include "process.h"
#include "sync_rwlock.h"
#include "sync_stats.h"
#include "sync_test_support.h"

namespace {

using namespace sync_test;

using op = int (*)(u64*);

// Holds a lock on another thread until released.
class Holder {
public:
    // Returns once the other thread's acquire has come back, whether or not it got the lock, so a
    // test checks result() before relying on the hold. An acquire that blocks for good would block
    // this constructor too.
    Holder(u64* lock, op acquire) {
        thread_ = std::thread([this, lock, acquire] {
            // Written before held_ is set under m_, so once the constructor has seen held_ the
            // result can be read without locking.
            result_ = acquire(lock);
            {
                std::unique_lock l(m_);
                held_ = true;
                cv_.notify_all();
                // Waiting gives up m_, which lets the constructor see held_ and lets release() set
                // release_.
                cv_.wait(l, [this] { return release_; });
            }
            // The unlock has to run here, on the thread that acquired: from another thread it
            // answers kNotPermitted.
            guest::scePthreadRwlockUnlock(lock);
        });
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return held_; });
    }
    ~Holder() { release(); }
    // May be called before the destructor does so again: after the join the thread is no longer
    // joinable and the second call does nothing.
    void release() {
        if (thread_.joinable()) {
            {
                std::lock_guard l(m_);
                release_ = true;
                cv_.notify_all();
            }
            // m_ has to be free by now, because the thread needs it again to leave its wait;
            // joining inside the block above would deadlock.
            thread_.join();
        }
    }
    int result() const { return result_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool release_ = false;
    int result_ = -1;
    std::thread thread_;
};

TEST(Rwlock, ZeroWordIsCreatedOnFirstUse) {
    // Other tests in the same process may have created locks already, so the counter is compared
    // with its earlier value.
    const u64 before = sync_total(sync_counter::rwlocks_created);
    u64 l = 0;
    ASSERT_EQ(guest::scePthreadRwlockRdlock(&l), 0);
    // 0 is a word not used yet and 1 is what destroying leaves behind, so a live lock shows as
    // something above 1.
    EXPECT_GT(l, 1u);
    EXPECT_EQ(sync_total(sync_counter::rwlocks_created), before + 1);
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
    u64 zero = 0;
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&zero), 0) << "never used";
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&zero), kInvalid) << "unlock creates nothing";
}

// Locks twice on one thread. The second attempt fails with kDeadlock if it is a blocking or timed
// call, where waiting for oneself would never end, and with kBusy if it is a try call. The first
// unlock then succeeds and the next answers kNotPermitted, which shows that the failed attempt
// added no hold.
TEST(Rwlock, RelockingWhatTheThreadHolds) {
    struct Case {
        const char* what;
        op first;
        op second;
        int expected;
    };
    // The lambda in the last row fits the timed call to the one-argument op type. Its null
    // deadline would give kInvalid if it were looked at, so kDeadlock there shows that the relock
    // is detected first.
    const Case cases[] = {
        {"read then write", guest::scePthreadRwlockRdlock, guest::scePthreadRwlockWrlock, kDeadlock},
        {"read then try write", guest::scePthreadRwlockRdlock, guest::scePthreadRwlockTrywrlock, kBusy},
        {"write then read", guest::scePthreadRwlockWrlock, guest::scePthreadRwlockRdlock, kDeadlock},
        {"write then try read", guest::scePthreadRwlockWrlock, guest::scePthreadRwlockTryrdlock, kBusy},
        {"write then write", guest::scePthreadRwlockWrlock, guest::scePthreadRwlockWrlock, kDeadlock},
        {"try write then try write", guest::scePthreadRwlockTrywrlock, guest::scePthreadRwlockTrywrlock, kBusy},
        {"write then timed read", guest::scePthreadRwlockWrlock,
         [](u64* l) { return guest::scePthreadRwlockTimedrdlock(l, nullptr); }, kDeadlock},
    };
    for (const Case& c : cases) {
        u64 l = 0;
        ASSERT_EQ(c.first(&l), 0) << c.what;
        EXPECT_EQ(c.second(&l), c.expected) << c.what;
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0) << c.what;
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), kNotPermitted) << c.what;
        EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0) << c.what;
    }
}

// Reads by one thread are counted: two reads make 2 holds, the first unlock leaves 1, which still
// keeps a writer out, and the second leaves 0.
TEST(Rwlock, EveryReadNeedsItsUnlock) {
    u64 l = 0;
    ASSERT_EQ(guest::scePthreadRwlockRdlock(&l), 0);
    ASSERT_EQ(guest::scePthreadRwlockTryrdlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), kBusy);
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    EXPECT_EQ(on_other_thread([&] { return guest::scePthreadRwlockTrywrlock(&l); }), kBusy) << "one read still held";
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), kNotPermitted);
    EXPECT_EQ(guest::scePthreadRwlockWrlock(&l), 0) << "nothing held any more";
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
}

TEST(Rwlock, LocksHeldByAnotherThread) {
    u64 l = 0;
    {
        // The braces set how long the lock is held: Holder's destructor unlocks and joins at the
        // end of the block, so the writer block below starts with a free lock.
        Holder reader(&l, guest::scePthreadRwlockRdlock);
        ASSERT_EQ(reader.result(), 0);
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), kNotPermitted);
        EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), kBusy);
        EXPECT_EQ(guest::scePthreadRwlockTryrdlock(&l), 0) << "readers share";
        // Gives this thread's own read back, so that the kBusy below is due to the other thread's
        // read alone.
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
        EXPECT_EQ(guest::scePthreadRwlockTrywrlock(&l), kBusy);
    }
    {
        Holder writer(&l, guest::scePthreadRwlockWrlock);
        ASSERT_EQ(writer.result(), 0);
        EXPECT_EQ(guest::scePthreadRwlockTryrdlock(&l), kBusy);
        EXPECT_EQ(guest::scePthreadRwlockTimedrdlock(&l, nullptr), kInvalid) << "busy: the deadline is read";
        // Nanoseconds have to stay below 1,000,000,000, so this value is the first one out of
        // range.
        const timespec bad{0, 1'000'000'000};
        EXPECT_EQ(guest::scePthreadRwlockTimedrdlock(&l, &bad), kInvalid);
        // The pointer value 1000 is not the address of a timespec; the call has to answer kInvalid
        // instead of crashing on the read.
        EXPECT_EQ(guest::scePthreadRwlockTimedwrlock(&l, reinterpret_cast<const timespec*>(1000)), kInvalid)
            << "a microsecond count in place of the deadline";
        timespec past{};
        clock_gettime(CLOCK_REALTIME, &past);
        // Deadlines are absolute CLOCK_REALTIME times, so one that lies a second back times out
        // without making the test wait.
        past.tv_sec -= 1;
        EXPECT_EQ(guest::scePthreadRwlockTimedwrlock(&l, &past), kTimedOut);
        EXPECT_EQ(guest::scePthreadRwlockTimedrdlock(&l, &past), kTimedOut);
        EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), kBusy);
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), kNotPermitted);
    }
    EXPECT_EQ(guest::scePthreadRwlockTimedrdlock(&l, nullptr), 0) << "free: the deadline is not read";
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    timespec later{};
    clock_gettime(CLOCK_REALTIME, &later);
    later.tv_sec += 60;
    EXPECT_EQ(guest::scePthreadRwlockTimedwrlock(&l, &later), 0);
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
}

// A thread blocks long enough for the holder's release to find it asleep
// on a loaded machine most of the time; the checks hold either way.
void let_it_block() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Runs two handovers: from a writer to three blocked readers, then from those readers to a blocked
// writer. The loops and joins have no time limit, so a lost wake shows as a hang.
TEST(Rwlock, WaitersGetTheLockWhenTheHolderLeaves) {
    u64 l = 0;
    ASSERT_EQ(guest::scePthreadRwlockWrlock(&l), 0);
    std::atomic<int> readers_in{0};
    // Keeps each reader inside the lock after it has counted itself. Without it readers could pass
    // through one after another and the count would reach 3 without proving that they share.
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            EXPECT_EQ(guest::scePthreadRwlockRdlock(&l), 0);
            readers_in.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
        });
    }
    let_it_block();
    EXPECT_EQ(readers_in.load(), 0) << "the writer holds the lock";
    ASSERT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    while (readers_in.load() != 3) {
        std::this_thread::yield(); // every reader in at once
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(guest::scePthreadRwlockWrlock(&l), 0);
        written = true;
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    });
    let_it_block();
    // If the writer thread has not even started, the flag is still false, so a slow machine cannot
    // make this check fail.
    EXPECT_FALSE(written.load()) << "three readers hold the lock";
    go = true;
    for (std::thread& t : readers) {
        t.join();
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
}

// Readers go first, as with the host's default lock: a thread that holds
// a read reads again while a writer waits, instead of deadlocking on it.
TEST(Rwlock, AReaderReadsAgainWhileAWriterWaits) {
    u64 l = 0;
    ASSERT_EQ(guest::scePthreadRwlockRdlock(&l), 0);
    std::thread writer([&] {
        EXPECT_EQ(guest::scePthreadRwlockWrlock(&l), 0);
        EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    });
    let_it_block();
    // With the writer queued, a lock that favoured writers would block here for good: the writer
    // would wait for this thread's first read and this thread for the writer.
    EXPECT_EQ(guest::scePthreadRwlockRdlock(&l), 0);
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    // The writer can enter only after both reads are given back, so the join has to follow this
    // unlock.
    EXPECT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
    writer.join();
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
}

// Uses a child process so that the installed fault handler stays out of the test process.
TEST(Rwlock, ADeadlineThatCannotBeReadIsInvalid) {
    const kwtest::Result r = kwtest::run_in_child([] {
        faults_install(); // the runtime's handler answers the read
        // A page without access rights has a valid address but faults on the first read, which
        // tells a deadline that is read from one that is ignored.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        KW_CHILD_CHECK(page != MAP_FAILED);
        const auto* deadline = static_cast<const timespec*>(page);
        u64 l = 0;
        KW_CHILD_CHECK(guest::scePthreadRwlockWrlock(&l) == 0);
        // Asked from another thread, because the thread that holds the write lock would get
        // kDeadlock before its deadline mattered.
        KW_CHILD_CHECK(on_other_thread([&] { return guest::scePthreadRwlockTimedrdlock(&l, deadline); }) == kInvalid);
        KW_CHILD_CHECK(on_other_thread([&] { return guest::scePthreadRwlockTimedwrlock(&l, deadline); }) == kInvalid);
        KW_CHILD_CHECK(guest::scePthreadRwlockUnlock(&l) == 0);
        // The lock is free now, so the same unreadable deadline is not touched and the call
        // succeeds.
        KW_CHILD_CHECK(on_other_thread([&] { return guest::scePthreadRwlockTimedwrlock(&l, deadline); }) == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Destroying a used lock leaves 1 in the word instead of 0. A zero word would be created anew by
// the next lock call, while 1 makes the calls below fail with kInvalid and stays unchanged.
TEST(Rwlock, EveryCallAfterDestroyIsInvalid) {
    u64 l = 0;
    ASSERT_EQ(guest::scePthreadRwlockInit(&l, nullptr, "name"), 0);
    ASSERT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
    EXPECT_EQ(l, 1u);
    // This time is long past, so an answer of kInvalid rather than kTimedOut shows that the
    // destroyed word is noticed before the deadline counts.
    const timespec deadline{0, 0};
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"read", [&] { return guest::scePthreadRwlockRdlock(&l); }},
        {"write", [&] { return guest::scePthreadRwlockWrlock(&l); }},
        {"try read", [&] { return guest::scePthreadRwlockTryrdlock(&l); }},
        {"try write", [&] { return guest::scePthreadRwlockTrywrlock(&l); }},
        {"timed read", [&] { return guest::scePthreadRwlockTimedrdlock(&l, &deadline); }},
        {"timed write", [&] { return guest::scePthreadRwlockTimedwrlock(&l, &deadline); }},
        {"unlock", [&] { return guest::scePthreadRwlockUnlock(&l); }},
        {"destroy", [&] { return guest::scePthreadRwlockDestroy(&l); }},
        {"null read", [] { return guest::scePthreadRwlockRdlock(nullptr); }},
        {"null destroy", [] { return guest::scePthreadRwlockDestroy(nullptr); }},
        {"null init", [] { return guest::scePthreadRwlockInit(nullptr, nullptr, nullptr); }},
    };
    for (const auto& [what, call] : calls) {
        EXPECT_EQ(call(), kInvalid) << what;
    }
    EXPECT_EQ(l, 1u);
    // A nonzero word that no init or first use wrote has to be refused, not taken for a live lock.
    u64 garbage = 0x7777;
    EXPECT_EQ(guest::scePthreadRwlockRdlock(&garbage), kInvalid);
}

// An attribute pointer that leads to a null attribute is answered with kInvalid, while one that
// leads to a real attribute stops the whole process, hence the child.
TEST(Rwlock, Attributes) {
    u64 l = 0;
    void* none = nullptr;
    EXPECT_EQ(guest::scePthreadRwlockInit(&l, &none, nullptr), kInvalid);
    const kwtest::Result r = kwtest::run_in_child([] {
        u64 lock = 0;
        int block = 0;
        void* attr = &block;
        guest::scePthreadRwlockInit(&lock, &attr, nullptr);
        // Reached only if init returns, in which case the status would be 0 and the check for 21
        // below would fail.
        return 0;
    });
    EXPECT_EQ(r.status, 21);
    EXPECT_EQ(r.err, "STOP: non-default PS4 rwlock attributes are not implemented\n");
}

TEST(Rwlock, WritersCountExactly) {
    constexpr int kThreads = 8;
    constexpr int kIterations = 10000;
    u64 l = 0;
    u64 counter = 0;
    on_threads(kThreads, [&](int t) {
        for (int i = 0; i < kIterations; ++i) {
            // One iteration in four reads, and t shifts which one, so that readers and writers
            // mix. 10,000 divides by 4, so each thread does 2,500 reads and 7,500 writes whatever
            // its t; eight threads give 60,000, the total checked below.
            if ((i + t) % 4 == 0) {
                ASSERT_EQ(guest::scePthreadRwlockRdlock(&l), 0);
                // The volatile store forces a real load of counter under the read lock, which the
                // optimizer could otherwise drop.
                volatile u64 seen = counter;
                (void)seen;
            } else {
                ASSERT_EQ(guest::scePthreadRwlockWrlock(&l), 0);
                // A plain, non-atomic increment on purpose: two writers inside at once could lose
                // an update and leave the total short.
                counter = counter + 1;
            }
            ASSERT_EQ(guest::scePthreadRwlockUnlock(&l), 0);
        }
    });
    EXPECT_EQ(counter, u64{kThreads} * kIterations * 3 / 4);
    EXPECT_EQ(guest::scePthreadRwlockDestroy(&l), 0);
}

// The child prints the line it expects, then lets the runtime print its own, and the parent
// compares the two.
TEST(Rwlock, Report) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // The names bind by position, so they have to follow the order of the counters in the
        // list.
        const auto [created, reads, writes, unlocks] =
            totals_of({sync_counter::rwlocks_created, sync_counter::rwlock_reads, sync_counter::rwlock_writes,
                       sync_counter::rwlock_unlocks});
        u64 l = 0;
        guest::scePthreadRwlockRdlock(&l);
        guest::scePthreadRwlockRdlock(&l);
        guest::scePthreadRwlockWrlock(&l); // deadlock: not counted
        guest::scePthreadRwlockUnlock(&l);
        guest::scePthreadRwlockUnlock(&l);
        guest::scePthreadRwlockWrlock(&l);
        guest::scePthreadRwlockUnlock(&l);
        guest::scePthreadRwlockUnlock(&l); // not held: not counted
        // The calls above add 1 lock, 2 reads, 1 write and 3 unlocks; the refused write and the
        // refused unlock add nothing.
        std::printf("Runtime: rwlocks created=%llu, reads=%llu, writes=%llu, unlocks=%llu\n", created + 1, reads + 2,
                    writes + 1, unlocks + 3);
        runtime_rwlock_report();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], lines[0]);
}

} // namespace
