// A one-byte lock for very short sections; it never sleeps.
#pragma once

#include <atomic>

#include "common/types.h"

namespace Common {

class SpinLock {
public:
    void lock() {
        while (held.exchange(1, std::memory_order_acquire) != 0) {
            __builtin_ia32_pause();
        }
    }
    void unlock() { held.store(0, std::memory_order_release); }
    bool try_lock() { return held.exchange(1, std::memory_order_acquire) == 0; }

private:
    std::atomic<u8> held{0};
};

} // namespace Common
