// A shared mutex that admits readers whenever no writer holds it, even while
// writers wait.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace Common {

class SharedFirstMutex {
public:
    void lock() {
        std::unique_lock guard(mutex);
        // A waiting writer changes no state, so lock_shared keeps admitting readers, and the
        // writer goes on only once the count has dropped to 0.
        cv.wait(guard, [this] { return !writer_active && readers == 0; });
        writer_active = true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex);
            writer_active = false;
        }
        cv.notify_all();
    }
    void lock_shared() {
        std::unique_lock guard(mutex);
        cv.wait(guard, [this] { return !writer_active; });
        ++readers;
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard guard(mutex);
            last = --readers == 0;
        }
        // Only the last reader can make a writer's condition true. Readers and writers wait on the
        // same cv, so all are woken and test their own condition.
        if (last) {
            cv.notify_all();
        }
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    s32 readers = 0;
    bool writer_active = false;
};

} // namespace Common
