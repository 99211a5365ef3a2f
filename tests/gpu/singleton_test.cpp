/*
 * Races 64 threads through the first use of a singleton, 1000 times over, each round with a type
 * of its own. A table of functions turns the round number known at run time into the matching
 * type. After the threads are joined, every round must show one construction and one address seen
 * by all.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <thread>
#include <utility>
#include <vector>

#include "common/singleton.h"

namespace {
namespace singleton {

constexpr int kThreads = 64;
constexpr int kRounds = 1000;

// Constructions of each round's type.
std::array<std::atomic<int>, kRounds> constructions{};

// One type per round, so every round races a first use. The constructor
// yields to widen the window in which a second construction could start.
template <int N>
struct Probe {
    Probe() {
        constructions[N].fetch_add(1);
        std::this_thread::yield();
    }
};

using InstanceFn = const void* (*)();

template <int... N>
constexpr std::array<InstanceFn, sizeof...(N)> MakeTable(std::integer_sequence<int, N...>) {
    // The unary plus turns each captureless lambda into a plain function pointer, the element type
    // of the array.
    return {+[]() -> const void* { return Common::Singleton<Probe<N>>::Instance(); }...};
}

TEST(Singleton, RacingFirstUsesGetOneInstance) {
    static constexpr auto instance_of = MakeTable(std::make_integer_sequence<int, kRounds>{});
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::array<const void*, kThreads>> seen(kRounds);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The barrier rearms itself after each round. Every thread must arrive in every
                // round, or the others wait forever.
                start.arrive_and_wait();
                seen[round][t] = instance_of[round]();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int failures = 0;
    for (int round = 0; round < kRounds && failures < 5; ++round) {
        const bool one = constructions[round].load() == 1;
        bool same = true;
        for (const void* p : seen[round]) {
            same = same && p == seen[round][0];
        }
        if (!one || !same) {
            ++failures;
            ADD_FAILURE() << "round " << round << ": " << constructions[round].load() << " constructions"
                          << (same ? "" : ", different instances");
        }
    }
}

} // namespace singleton
} // namespace
