// Polling for what another thread brings about.
#pragma once

#include <chrono>
#include <thread>

// Waits at least `bound` (10 s unless given) for the condition; false when
// it never held.
template <typename F>
bool Eventually(F&& condition, std::chrono::seconds bound = std::chrono::seconds(10)) {
    // Counted in polls, so a loaded machine's longer sleeps only stretch it.
    for (auto polls = bound / std::chrono::milliseconds(10); polls > 0; --polls) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}
