// The thread "kilnward:kernel_service" that runs the I/O context on which
// the guest kernel event queues schedule their timers and handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

extern boost::asio::io_context io_context;

// One service thread over one I/O context. Work is added to the context
// first, then Request wakes the thread, which runs the context until it has
// nothing left.
class KernelService {
public:
    explicit KernelService(boost::asio::io_context& context);
    virtual ~KernelService(); // Stop()

    // Stops and joins a thread already running, then starts a new one.
    void Start();
    void Request();
    u32 PendingRequests() const { return requests.load(); }

    // Runs first on each new service thread (set before Start).
    std::function<void()> on_start;

protected:
    // One run of the context until it has no work left, on the service
    // thread; the context is restarted after it.
    virtual void Run();
    // Requests stop, stops a run in progress and joins. A derived service
    // calls it in its own destructor, before its Run goes.
    void Stop();

private:
    void Body(std::stop_token stop);

    boost::asio::io_context& context;
    std::atomic<u32> requests{0};
    std::mutex service_mutex;
    std::condition_variable_any wake;
    std::jthread thread;
};

// The process-wide service over io_context.
KernelService& KernelServiceInstance();
void StartKernelService();
void KernelSignalRequest();

} // namespace Libraries::Kernel
