// Polling for what another thread brings about.
#pragma once

#include <chrono>
#include <thread>

// Waits up to 10 s for the condition; false when it never held.
template <typename F>
bool Eventually(F&& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}
