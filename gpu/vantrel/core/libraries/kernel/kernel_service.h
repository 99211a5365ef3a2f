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
    ~KernelService(); // requests stop, stops a run in progress, joins

    // Stops and joins a thread already running, then starts a new one.
    void Start();
    void Request();
    u32 PendingRequests() const { return requests.load(); }

    // Test seam: runs on the service thread right after each run of the
    // context, before it is restarted.
    std::function<void()> after_run;
    // Runs first on each new service thread (set before Start).
    std::function<void()> on_start;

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
