// A host thread on which a host library runs a loop of its own for the game
// (the media player's controller, demuxer and decoders). The game's callbacks
// are called on it directly, so it attaches to the runtime's thread registry
// before the body runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    using Body = std::function<void(std::stop_token)>;

    Thread() = default;
    // Stops and joins a running host thread.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the body on a new host thread and returns at once. A previous
    // host thread that is still owned is stopped and joined first.
    void Run(Body body);
    // Waits until the host thread has ended. From the host thread itself it
    // detaches instead, so a body can end its own Thread without blocking.
    void Join();
    // Asks the body to stop, then joins.
    void Stop();
    // True from Run until the host thread was joined or detached.
    bool IsRunning() const;

private:
    // Waits for the done flag after a failed join, then detaches.
    void WaitAfterFailedJoin(const std::shared_ptr<std::atomic<bool>>& done);

    // The stop state whose token the body receives, and the host thread;
    // Run replaces both together.
    std::stop_source stop;
    std::thread thread;
    std::thread::id thread_id;
    // Shared with the host thread, which sets it after the body returned; it
    // outlives a Thread that is destroyed or run again first.
    std::shared_ptr<std::atomic<bool>> done;
    mutable std::mutex mutex;
    std::condition_variable joined;
    bool running = false;
    bool joining = false;
};

} // namespace Libraries::Kernel
