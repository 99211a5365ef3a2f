#include "core/libraries/kernel/kernel_service.h"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "common/thread.h"

namespace Libraries::Kernel {

boost::asio::io_context io_context;

KernelService::KernelService(boost::asio::io_context& context_) : context(context_) {}

KernelService::~KernelService() {
    Stop();
}

void KernelService::Stop() {
    if (thread.joinable()) {
        thread.request_stop();
        // A run waiting on a far timer would hold the process's exit: end it.
        context.stop();
        thread.join();
    }
}

void KernelService::Start() {
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    thread = std::jthread([this](std::stop_token stop) { Body(stop); });
}

void KernelService::Request() {
    {
        std::lock_guard lock(service_mutex);
        requests.fetch_add(1);
    }
    wake.notify_one();
}

void KernelService::Body(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:kernel_service");
    if (on_start) {
        on_start();
    }
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(service_mutex);
            wake.wait(lock, stop, [this] { return requests.load() != 0; });
        }
        if (stop.stop_requested()) {
            return;
        }
        // Taken before the run: a request made while it runs (or just after)
        // stays counted and brings one more run.
        requests.exchange(0);
        Run();
        context.restart();
    }
}

void KernelService::Run() {
    try {
        context.run();
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error(error.what());
    }
}

KernelService& KernelServiceInstance() {
    static KernelService service(io_context);
    return service;
}

void StartKernelService() { KernelServiceInstance().Start(); }

void KernelSignalRequest() { KernelServiceInstance().Request(); }

} // namespace Libraries::Kernel
