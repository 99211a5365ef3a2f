#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/libraries/kernel/kernel_service.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;

// The service with a step of the test's after each run of the context, on
// the service thread, before the context is restarted.
class ObservedService : public Libraries::Kernel::KernelService {
public:
    using KernelService::KernelService;
    ~ObservedService() override { Stop(); }

    std::function<void()> after_run;

private:
    void Run() override {
        KernelService::Run();
        if (after_run) {
            after_run();
        }
    }
};

TEST(KernelService, TimerFiresOnTheServiceThread) {
    boost::asio::io_context context;
    Libraries::Kernel::KernelService service(context);
    service.Start();
    std::atomic<bool> fired{false};
    std::thread::id on;
    boost::asio::steady_timer timer(context, 20ms);
    timer.async_wait([&](const boost::system::error_code& error) {
        on = std::this_thread::get_id();
        fired = !error;
    });
    service.Request();
    ASSERT_TRUE(Eventually([&] { return fired.load(); }));
    EXPECT_NE(on, std::this_thread::get_id());
    EXPECT_TRUE(Eventually([&] { return service.PendingRequests() == 0; }));
}

TEST(KernelService, RequestsMadeWhileItRunsAreNotLost) {
    boost::asio::io_context context;
    ObservedService service(context);
    std::atomic<int> runs{0};
    std::atomic<int> fired{0};
    // The first run ends; before the thread restarts the context, two more
    // pieces of work arrive with their requests (as from two other threads).
    service.after_run = [&] {
        if (runs.fetch_add(1) == 0) {
            for (int i = 0; i < 2; ++i) {
                boost::asio::post(context, [&] { fired.fetch_add(1); });
                service.Request();
            }
        }
    };
    service.Start();
    boost::asio::post(context, [&] { fired.fetch_add(1); });
    service.Request();
    EXPECT_TRUE(Eventually([&] { return fired.load() == 3; })) << "fired " << fired.load();
}

TEST(KernelService, RequestWithoutWorkAndStopWhileWaiting) {
    boost::asio::io_context context;
    std::atomic<int> runs{0};
    {
        ObservedService service(context);
        service.after_run = [&] { runs.fetch_add(1); };
        service.Start();
        service.Request();
        ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
        // It waits again; destroying the service stops it without a run.
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(KernelService, DestroyingItEndsARunThatWaitsOnAFarTimer) {
    boost::asio::io_context context;
    std::atomic<int> runs{0};
    boost::asio::steady_timer far(context, std::chrono::hours(1));
    far.async_wait([](const boost::system::error_code&) {});
    {
        ObservedService service(context);
        service.after_run = [&] { runs.fetch_add(1); };
        service.Start();
        service.Request();
        ASSERT_TRUE(Eventually([&] { return service.PendingRequests() == 0; }));
    } // would wait an hour without stopping the context
    EXPECT_EQ(runs.load(), 1);
}

} // namespace
