#include "core/libraries/kernel/thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/thread.h"
#include "runtime_interface.h"

namespace Libraries::Kernel {

Thread::~Thread() { Stop(); }

void Thread::Run(Body body) {
    // Joined outside the mutex, so that a previous body that ends its own
    // Thread meanwhile is not held up.
    Stop();
    std::lock_guard lock(mutex);
    done = std::make_shared<std::atomic<bool>>(false);
    stop = std::stop_source();
    thread = std::thread([flag = done, token = stop.get_token(), body = std::move(body)] {
        runtime_thread_attach_host("kilnward:hle");
        body(token);
        // The record and TLS block serve the next library thread.
        runtime_thread_detach_host();
        flag->exchange(true);
    });
    running = true;
    thread_id = thread.get_id();
}

void Thread::Join() {
    std::unique_lock lock(mutex);
    if (!running) {
        return;
    }
    if (std::this_thread::get_id() == thread_id) {
        // The body itself: a joiner already waiting finishes when the body
        // returns; otherwise the thread lets itself go.
        if (!joining) {
            thread.detach();
            running = false;
        }
        return;
    }
    if (joining) {
        joined.wait(lock, [this] { return !joining; });
        return;
    }
    joining = true;
    const std::shared_ptr<std::atomic<bool>> flag = done;
    lock.unlock();
    try {
        thread.join();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n", error.what());
        WaitAfterFailedJoin(flag);
    }
    lock.lock();
    running = false;
    joining = false;
    lock.unlock();
    joined.notify_all();
}

void Thread::WaitAfterFailedJoin(const std::shared_ptr<std::atomic<bool>>& flag) {
    for (int i = 0; i < 5000 && !flag->load(); ++i) {
        Common::AccurateSleep(std::chrono::milliseconds(1));
    }
    if (thread.joinable()) {
        thread.detach();
    }
}

void Thread::Stop() {
    std::stop_source source;
    {
        std::lock_guard lock(mutex);
        if (!running) {
            return;
        }
        source = stop;
    }
    // Outside the mutex: stop callbacks (waits that take the token) run here
    // and wake the body, which may be calling into this Thread meanwhile.
    if (!source.stop_requested()) {
        source.request_stop();
    }
    Join();
}

bool Thread::IsRunning() const {
    std::lock_guard lock(mutex);
    return running;
}

} // namespace Libraries::Kernel
