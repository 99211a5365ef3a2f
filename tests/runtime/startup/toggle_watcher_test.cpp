#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "process.h"
#include "toggle_watcher.h"

namespace {

using kwtest::Result;
using kwtest::run_in_child;

u64 mask() { return std::atomic_ref<u64>(runtime_disabled_optimizations).load(std::memory_order_relaxed); }

// Each look at the file in turn: what it holds (null: no file), the mask
// afterwards and whether the change was printed.
TEST(ToggleWatcher, EachLookReadsOneNumber) {
    kwtest::TempDir dir;
    const std::string path = dir.file("toggle");
    const struct {
        const char* content;
        u64 mask;
        bool printed;
    } looks[] = {
        {"5", 5, true},
        {"5\n", 5, false},             // the same number again
        {"7 trailing words", 7, true}, // only the leading number counts
        {nullptr, 0, true},            // a deleted file is 0
        {nullptr, 0, false},
        {"18446744073709551615", ~u64{0}, true},
        {"words", 0, true}, // no number: 0
        {"  42", 42, true},
        {"", 0, true},
    };
    const Result r = run_in_child([&] {
        u64 last = ~u64{0};
        for (const auto& look : looks) {
            unlink(path.c_str());
            if (look.content) {
                dir.write("toggle", look.content);
            }
            std::printf("[");
            toggle_watcher_poll(path.c_str(), &last);
            std::printf("%d]\n", mask() == look.mask && last == look.mask);
        }
        return 0;
    });
    std::string expected;
    for (const auto& look : looks) {
        expected += "[";
        if (look.printed) {
            expected += "Runtime: disabled optimizations mask=" + std::to_string(look.mask) + "\n";
        }
        expected += "1]\n";
    }
    EXPECT_EQ(r.out, expected);
}

TEST(ToggleWatcher, AFirstLookAtAllOnesOrNoFileIsSilent) {
    kwtest::TempDir dir;
    const Result r = run_in_child([&] {
        u64 last = ~u64{0};
        dir.write("toggle", "18446744073709551615");
        toggle_watcher_poll(dir.file("toggle").c_str(), &last);
        u64 none = ~u64{0};
        toggle_watcher_poll(dir.file("missing").c_str(), &none); // 0 differs from all ones
        return 0;
    });
    EXPECT_EQ(r.out, "Runtime: disabled optimizations mask=0\n");
}

// Waits (bounded, for liveness only) until the mask reads value.
bool mask_becomes(u64 value) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mask() != value) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ToggleWatcher, TheThreadFollowsTheFile) {
    kwtest::TempDir dir;
    const std::string path = dir.write("toggle", "5");
    const Result r = run_in_child([&] {
        toggle_watcher_start(nullptr); // no path: nothing starts
        toggle_watcher_start(path.c_str());
        toggle_watcher_start(dir.file("other").c_str()); // once per process
        if (!mask_becomes(5)) {
            return 2;
        }
        dir.write("toggle", "7");
        if (!mask_becomes(7)) {
            return 3;
        }
        // Two more periods with the same number print nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        std::fflush(stdout);
        return mask() == 7 ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Runtime: disabled optimizations mask=5\nRuntime: disabled optimizations mask=7\n");
}

} // namespace
