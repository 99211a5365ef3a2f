/*
 * Checks thread-specific keys and one-time initialisation through the native functions and their
 * posix_ twins, which report the same mistake with different numbers. The key cases do their work
 * in a child through run_in_child and print what they saw, and the parent compares the captured
 * text and status. No case here makes a key in the parent, so a child can count on literal key
 * numbers such as 5 or 9 being unused. File-level variables carry keys and counters to the
 * destructors and entry functions, which receive only one pointer. The once case runs eight
 * threads directly in the test process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "guest_thread_entry.h"
#include "process.h"
#include "thread_specific.h"

namespace {
namespace thread_keys {

using kwtest::Result;
using kwtest::run_in_child;

// Both codes have the top bit set, so the cast makes them negative s32 values. Their low byte is
// the number the posix_ functions return for the same failure: 0x16 is 22.
constexpr s32 kInvalid = static_cast<s32>(0x80020016);
constexpr s32 kNoKeys = static_cast<s32>(0x80020023);

// The key table is process-wide: every case that fills or empties it runs in
// its own child.

TEST(Keys, TheTableHoldsKeys1To255) {
    const Result r = run_in_child([] {
        for (u32 expected = 1; expected <= 255; ++expected) {
            u32 key = 0;
            // An unused table hands out keys in ascending order, so a gap, a duplicate or an early
            // refusal ends the child with status 1.
            if (key_create(&key, nullptr) != 0 || key != expected) {
                std::printf("creation %u gave key %u\n", expected, key);
                return 1;
            }
        }
        u32 key = 77;
        std::printf("%#x %u %#x\n", static_cast<u32>(key_create(&key, nullptr)), key,
                    static_cast<u32>(posix_key_create(&key, nullptr)));
        // A freed slot is the next one handed out, the lowest first.
        key_delete(200);
        // Freeing 200 before 9 tells lowest-first apart from oldest-freed-first, which would print
        // 200 9.
        key_delete(9);
        key_create(&key, nullptr);
        std::printf("%u ", key);
        key_create(&key, nullptr);
        std::printf("%u\n", key);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "0x80020023 77 0x23\n9 200\n");
}

TEST(Keys, ArgumentErrors) {
    const Result r = run_in_child([] {
        // The calls run while the array is being filled, in the order listed, before the loop
        // compares anything. No key exists yet, so 5 is in range but unused, while 0 and 256 lie
        // just outside 1 to 255.
        const struct {
            const char* what;
            s32 got, expected;
        } cases[] = {
            {"create null", key_create(nullptr, nullptr), kInvalid},
            {"posix create null", posix_key_create(nullptr, nullptr), 22},
            {"delete 0", key_delete(0), kInvalid},
            {"delete 256", key_delete(256), kInvalid},
            {"delete unused", key_delete(5), kInvalid},
            {"posix delete unused", posix_key_delete(5), 22},
            {"posix delete 0", posix_key_delete(0), 22},
            {"set 0", key_set(0, "x"), kInvalid},
            {"set 256", key_set(256, "x"), kInvalid},
            {"set unused", key_set(5, "x"), kInvalid},
            {"posix set unused", posix_key_set(5, "x"), 22},
        };
        int failures = 0;
        for (const auto& c : cases) {
            if (c.got != c.expected) {
                std::printf("%s: %#x\n", c.what, static_cast<u32>(c.got));
                ++failures;
            }
        }
        // key_get returns a pointer and no error code, so a bad key can only show itself as null.
        if (key_get(0) || key_get(256) || key_get(5)) {
            std::printf("get of a bad key\n");
            ++failures;
        }
        return failures;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Keys, ValuesBelongToTheirThread) {
    const Result r = run_in_child([] {
        u32 key = 0;
        key_create(&key, nullptr);
        int mine = 0, theirs = 0;
        key_set(key, &mine);
        // Both variables start with a value that fails the check, so the expected 1 1 can only
        // come from what the thread stored.
        const void* seen_before = &mine;
        const void* seen_after = nullptr;
        std::thread([&] {
            seen_before = key_get(key);
            posix_key_set(key, &theirs);
            seen_after = key_get(key);
        }).join();
        std::printf("%d %d %d\n", seen_before == nullptr, seen_after == &theirs, key_get(key) == &mine);
        // Deleting a key does not look at the values; it stays readable.
        key_delete(key);
        std::printf("%d\n", key_get(key) == &mine);
        return 0;
    });
    EXPECT_EQ(r.out, "1 1 1\n1\n");
}

TEST(Keys, ARecreatedKeyStartsWithoutAValue) {
    const Result r = run_in_child([] {
        u32 first = 0, second = 0;
        int stale = 0;
        key_create(&first, nullptr);
        key_set(first, &stale);
        key_delete(first);
        // The new key takes the freed number. The stale value must neither be returned by key_get
        // nor reach this destructor, so the cleanup below must add no line to the output.
        key_create(&second, [](void*) { std::printf("destructor ran\n"); });
        std::printf("%d %d\n", second == first, key_get(second) == nullptr);
        runtime_thread_keys_cleanup();
        return 0;
    });
    EXPECT_EQ(r.out, "1 1\n");
}

std::atomic<int> destructor_calls;
// Kept at file level because a destructor is given only the value and needs the key to set it
// again.
u32 sticky_key;

void count_destructor(void*) { ++destructor_calls; }
void sticky_destructor(void* value) {
    ++destructor_calls;
    key_set(sticky_key, value); // asks for another round every time
}

TEST(Keys, DestructorsRunAtThreadExitForAtMostFourRounds) {
    const Result r = run_in_child([] {
        u32 plain = 0, none = 0;
        key_create(&plain, count_destructor);
        key_create(&sticky_key, sticky_destructor);
        key_create(&none, nullptr);
        int value = 0;
        const void* kept = nullptr;
        std::thread([&] {
            key_set(plain, &value);
            key_set(sticky_key, &value);
            key_set(none, &value);
            // Runs the rounds by hand while the thread is still alive, so the outcome can be read
            // back: plain was cleared when its destructor ran, while none has no destructor and
            // keeps its value.
            tsd_run_destructors();
            kept = key_get(none);
            // The expected "(nil)" is how glibc prints a null pointer with %p.
            std::printf("plain %p\n", key_get(plain));
        }).join();
        // plain once, sticky in each of the 4 rounds.
        std::printf("calls %d, kept %d\n", destructor_calls.load(), kept == &value);

        // A thread without values runs nothing; a null value is skipped.
        destructor_calls = 0;
        std::thread([&] {
            key_set(plain, nullptr);
            runtime_thread_keys_cleanup();
        }).join();
        std::printf("calls %d\n", destructor_calls.load());
        return 0;
    });
    EXPECT_EQ(r.out, "plain (nil)\ncalls 5, kept 1\ncalls 0\n");
}

u32 exit_key;
void* set_and_return(void* value) {
    key_set(exit_key, value);
    return nullptr;
}
void* set_and_exit(void* value) {
    key_set(exit_key, value);
    thread_exit(nullptr);
}

TEST(Keys, GuestThreadsRunTheDestructorsWhenTheyEnd) {
    const Result r = run_in_child([] {
        // The value is the name given to the thread as its argument, so the printed line tells
        // which way of ending ran the destructor.
        key_create(&exit_key, [](void* value) { std::printf("[destroyed %s]\n", static_cast<const char*>(value)); });
        guest_entry entries[] = {set_and_return, set_and_exit};
        const char* names[] = {"returned", "exited"};
        // Each thread is joined before the next is created, which fixes the order of the two
        // lines.
        for (int i = 0; i < 2; ++i) {
            guest_thread* thread = nullptr;
            if (thread_create(&thread, nullptr, entries[i], const_cast<char*>(names[i]), names[i]) != 0 ||
                thread_join(thread, nullptr) != 0) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    const std::size_t returned = r.out.find("[destroyed returned]\n");
    const std::size_t exited = r.out.find("[destroyed exited]\n");
    // npos is the largest size_t, so without these checks a missing "exited" line would still pass
    // the order comparison below.
    EXPECT_NE(returned, std::string::npos) << r.out;
    EXPECT_NE(exited, std::string::npos) << r.out;
    EXPECT_LT(returned, exited);
}

// --- Once -------------------------------------------------------------------------

std::atomic<int> once_runs;
void once_body() {
    ++once_runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let the others arrive
}

TEST(Once, RunsOnceWhileOthersWait) {
    s32 control = 0;
    once_runs = 0;
    std::vector<std::thread> threads;
    std::atomic<int> after_done_runs{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads use thread_once and even ones posix_once on one control word, so both
            // must agree on what its states mean.
            EXPECT_EQ(i % 2 ? thread_once(&control, once_body) : posix_once(&control, once_body), 0);
            // Each thread adds the count it sees on return: 8 times 1 is 8, and a thread that came
            // back too early would add 0.
            after_done_runs += once_runs.load();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(after_done_runs.load(), 8); // nobody returned before the body had run
    EXPECT_EQ(control, 1);
    EXPECT_EQ(thread_once(&control, once_body), 0);
    EXPECT_EQ(once_runs.load(), 1);

    EXPECT_EQ(thread_once(nullptr, once_body), kInvalid);
    // control already reads 1 here, yet a null body is still refused instead of being passed over
    // as done.
    EXPECT_EQ(thread_once(&control, nullptr), kInvalid);
    EXPECT_EQ(posix_once(nullptr, once_body), 22);
}

} // namespace thread_keys
} // namespace
