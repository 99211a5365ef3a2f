// Polling for what the player's threads bring about.
#pragma once

#include <chrono>
#include <thread>

namespace AvPlayerTest {

// Calls condition every millisecond for up to 20 s (decoding on a loaded
// machine takes its time); false when it never held.
template <typename F>
bool Within20s(F&& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace AvPlayerTest
