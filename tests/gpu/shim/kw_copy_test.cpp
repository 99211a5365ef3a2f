// The copy worker pool: worker counts, batching, epochs and their callbacks,
// helping waits and parallel loops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kw_copy.h"
#include "process.h"
#include "runtime_interface.h"

namespace {

TEST(CopyPool, WorkerCountsByCpusAndSetting) {
    struct Case {
        u32 cpus;
        const char* setting;
        u32 workers;
    };
    // Without a setting the count is a quarter of the CPUs, rounded down and kept within 1 to 4:
    // 11 gives 2, 64 gives 4. A setting replaces that whatever the CPU count, capped at 16, and
    // zero, negative, non-numeric or empty text gives 0.
    const Case cases[] = {
        {1, nullptr, 1},  {3, nullptr, 1},  {4, nullptr, 1},   {7, nullptr, 1},   {8, nullptr, 2},
        {11, nullptr, 2}, {12, nullptr, 3}, {15, nullptr, 3},  {16, nullptr, 4},  {64, nullptr, 4},
        {8, "32", 16},    {8, "16", 16},    {8, "3", 3},       {64, "1", 1},      {8, "0", 0},
        {8, "-3", 0},     {8, "abc", 0},    {8, "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KwCopy::WorkerCountFor(c.cpus, c.setting), c.workers)
            << c.cpus << " cpus, KW_COPY_THREADS=" << (c.setting ? c.setting : "(unset)");
    }
}

// Shared by the tests, which set it to 0 before queueing. It is atomic because CountItem may run
// on pool threads.
std::atomic<u64> copied_items{0};
void CountItem(KwCopy::Item& item) {
    copied_items.fetch_add(1);
    if (item.destination) {
        *item.destination = static_cast<u8>(item.address);
    }
}

// No destination is set and CountItem ignores the size, so even a 512 KiB item touches no memory;
// the size only feeds the batch's byte total.
KwCopy::Item SmallItem(u64 size = 16) {
    KwCopy::Item item{};
    item.run = CountItem;
    item.size = size;
    return item;
}

TEST(CopyPool, BatchesFlushAtItemAndByteThresholds) {
    ASSERT_TRUE(KwCopy::Enabled()) << "needs a worker; KW_COPY_THREADS may have turned the pool off";
    copied_items = 0;
    // These add up to 4080 bytes, far below the byte threshold, so only the item count can trigger
    // the flush that follows.
    for (int i = 0; i < 255; ++i) {
        KwCopy::QueueCopy(SmallItem());
    }
    EXPECT_EQ(KwCopy::BatchedItems(), 255u);
    EXPECT_EQ(KwCopy::BatchedBytes(), 255u * 16);
    EXPECT_EQ(copied_items.load(), 0u) << "255 small items stay batched";
    KwCopy::QueueCopy(SmallItem());
    EXPECT_EQ(KwCopy::BatchedItems(), 0u) << "the 256th item hands the batch over";
    KwCopy::WaitAsync();
    EXPECT_EQ(copied_items.load(), 256u);

    KwCopy::QueueCopy(SmallItem(512 * 1024));
    EXPECT_EQ(KwCopy::BatchedItems(), 0u) << "one item of 512 KiB flushes at once";
    // Half the byte threshold, so it stays batched until the next one brings the total to 512 KiB.
    // With the 256 small items and the single large one, that makes 259.
    KwCopy::QueueCopy(SmallItem(256 * 1024));
    EXPECT_EQ(KwCopy::BatchedItems(), 1u);
    KwCopy::QueueCopy(SmallItem(256 * 1024));
    EXPECT_EQ(KwCopy::BatchedItems(), 0u) << "two of 256 KiB flush at the second";
    KwCopy::WaitAsync();
    EXPECT_EQ(copied_items.load(), 259u);
}

TEST(CopyPool, WaitAsyncRunsOwnBatchAndReturnsAtOnceWhenIdle) {
    copied_items = 0;
    KwCopy::QueueCopy(SmallItem());
    KwCopy::WaitAsync();
    EXPECT_EQ(copied_items.load(), 1u);
    // The pool has been drained by now, so a second wait that yielded even once would change this
    // number.
    const u64 yields = KwCopy::Yields();
    KwCopy::WaitAsync();
    EXPECT_EQ(KwCopy::Yields(), yields) << "an idle pool is not waited for";
}

TEST(CopyPool, ThreadExitHandsItsBatchToThePool) {
    copied_items = 0;
    std::thread([] {
        // Ten items of 16 bytes reach neither threshold, so only the end of the thread can hand
        // them over. The join makes sure that has happened before the wait.
        for (int i = 0; i < 10; ++i) {
            KwCopy::QueueCopy(SmallItem());
        }
    }).join();
    KwCopy::WaitAsync();
    EXPECT_EQ(copied_items.load(), 10u) << "another thread's batch is not lost when it ends";
}

TEST(CopyPool, AfterCopiesRunsBehindEarlierJobsInOrder) {
    // With nothing pending the callback runs on the caller before returning.
    std::thread::id ran_on;
    KwCopy::AfterCopies([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::atomic<bool> release{false};
    std::atomic<bool> job_done{false};
    std::mutex order_mutex;
    std::vector<int> order;
    // Holds a job pending until release is set. It has to run on a worker: with the pool off,
    // Async runs the job on the caller, which would spin here and never reach the release.
    KwCopy::Async([&] {
        while (!release.load()) {
            std::this_thread::yield();
        }
        job_done = true;
    });
    // The lock is needed because a callback may run on another thread while the test looks at the
    // vector.
    auto note = [&](int n) {
        std::scoped_lock lock(order_mutex);
        order.push_back(n);
    };
    bool first_saw_job = false;
    KwCopy::AfterCopies([&] {
        first_saw_job = job_done.load();
        note(1);
    });
    KwCopy::AfterCopies([&] { note(2); });
    {
        // The inner scope drops the lock before the job is released; holding it through WaitAsync
        // would block the callbacks in note.
        std::scoped_lock lock(order_mutex);
        EXPECT_TRUE(order.empty()) << "a job is still pending";
    }
    release = true;
    KwCopy::WaitAsync();
    EXPECT_TRUE(first_saw_job);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CopyPool, AfterCopiesIsNotHeldUpByLaterJobs) {
    std::atomic<bool> release{false};
    std::atomic<bool> fired{false};
    // Registered before the job exists, so it must fire although that job is still spinning when
    // the flag is checked.
    KwCopy::AfterCopies([&] { fired = true; });
    KwCopy::Async([&] {
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(fired.load());
    release = true;
    KwCopy::WaitAsync();
}

TEST(CopyPool, ParallelForCallsEveryIndexOnce) {
    for (const u64 count : {0ull, 1ull, 2ull, 1000ull}) {
        // The counters start at zero and are read right after ParallelFor, which therefore must
        // not return before its last call is done. A count of 0 checks only that it returns.
        std::vector<std::atomic<u32>> calls(count);
        KwCopy::ParallelFor(count, [&](u64 i) { calls[i].fetch_add(1); });
        for (u64 i = 0; i < count; ++i) {
            ASSERT_EQ(calls[i].load(), 1u) << "index " << i << " of " << count;
        }
    }
    // From inside a pool job: in order, on that worker.
    std::vector<u64> order;
    std::thread::id job_thread;
    std::vector<std::thread::id> threads;
    KwCopy::Async([&] {
        job_thread = std::this_thread::get_id();
        // The vectors have no lock: a nested loop is expected to stay on the job's own thread, and
        // WaitAsync ends before they are read.
        KwCopy::ParallelFor(5, [&](u64 i) {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    });
    KwCopy::WaitAsync();
    EXPECT_EQ(order, (std::vector<u64>{0, 1, 2, 3, 4}));
    for (const std::thread::id id : threads) {
        EXPECT_EQ(id, job_thread);
    }
}

TEST(CopyPool, ToggleBitRunsWorkOnTheCaller) {
    // The flag is global to the process, so it is cleared again at the end. The checks between are
    // EXPECTs, which do not leave the test early and skip that.
    runtime_disabled_optimizations |= KwCopy::kTogglePool;
    copied_items = 0;
    EXPECT_FALSE(KwCopy::Enabled());
    KwCopy::QueueCopy(SmallItem());
    EXPECT_EQ(copied_items.load(), 1u) << "runs before QueueCopy returns";
    std::thread::id ran_on;
    KwCopy::Async([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    runtime_disabled_optimizations &= ~KwCopy::kTogglePool;
}

// Linux lists one directory per thread here, with the thread's name in comm. If a thread ends
// during the scan, its file fails to open and the empty name does not match.
bool ThreadNamed(const std::string& wanted) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == wanted) {
            return true;
        }
    }
    return false;
}

// The child of the fresh-process cases: reads KW_COPY_THREADS once.
TEST(CopyPoolChild, Facts) {
    // Keeps an ordinary run of the test binary from executing this; the parent sets the variable.
    if (!std::getenv("KW_COPY_CHILD")) {
        GTEST_SKIP() << "run by FreshProcessSetting";
    }
    std::printf("workers %u\n", KwCopy::WorkerCount());
    std::printf("enabled %d\n", KwCopy::Enabled() ? 1 : 0);
    std::thread::id ran_on;
    KwCopy::Async([&] { ran_on = std::this_thread::get_id(); });
    KwCopy::WaitAsync();
    std::printf("async_inline %d\n", ran_on == std::this_thread::get_id() ? 1 : 0);
    bool named = false;
    // A worker may not have its name yet, so this polls up to 200 times at 5 ms, about a second.
    // With no workers it stops at once and named stays false.
    for (int i = 0; i < 200 && KwCopy::WorkerCount() > 0 && !(named = ThreadNamed("kilnward:Copy0")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("named_copy0 %d\n", named ? 1 : 0);
    std::fflush(stdout);
}

TEST(CopyPool, FreshProcessSetting) {
    struct Case {
        const char* setting;
        const char* workers;
        const char* enabled;
        const char* named;
    };
    const Case cases[] = {
        {"KW_COPY_THREADS=0", "workers 0", "enabled 0", "named_copy0 0"},
        {"KW_COPY_THREADS=-3", "workers 0", "enabled 0", "named_copy0 0"},
        {"KW_COPY_THREADS=abc", "workers 0", "enabled 0", "named_copy0 0"},
        {"KW_COPY_THREADS=2", "workers 2", "enabled 1", "named_copy0 1"},
    };
    // The path of this test binary, which is started again because a changed setting needs a new
    // process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const Case& c : cases) {
        kwtest::RunOptions options;
        options.set_env = {c.setting, "KW_COPY_CHILD=1"};
        const kwtest::Result r = kwtest::run({self, "--gtest_filter=CopyPoolChild.Facts"}, options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A skipped child also exits with 0, so the status alone proves little. Whole lines are
        // compared, so "workers 2" would not match "workers 20".
        for (const char* line : {c.workers, c.enabled, c.named}) {
            bool found = false;
            for (const std::string& l : kwtest::lines_of(r.out)) {
                found = found || l == line;
            }
            EXPECT_TRUE(found) << c.setting << ": " << line << "\n" << r.out;
        }
        // Checked only with the pool off, where the job must run on the caller; with workers, the
        // thread is left open.
        if (std::string(c.enabled) == "enabled 0") {
            EXPECT_TRUE(r.out.find("async_inline 1") != std::string::npos) << c.setting;
        }
    }
}

} // namespace
