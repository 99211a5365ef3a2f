// A command buffer that waits on a display-buffer label sleeps on the port's
// label condition until the driver resets the label.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/libraries/videoout/driver.h"
#include "eventually.h"
#include "liverpool_support.h"
#include "pm4_builder.h"

namespace {

using namespace Libraries::VideoOut;
using namespace std::chrono_literals;

// The thread's scheduler state: 'S' while it sleeps, 'R' while it runs or
// may run.
char ThreadState(s32 tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

TEST(VideoOutLabels, AWaitOnALabelSleepsUntilARegistrationResetsIt) {
    // The command processor keeps the port's lock and condition: it goes first.
    std::unique_ptr<VideoOutDriver> driver;
    AmdGpu::Liverpool lp;
    driver = std::make_unique<VideoOutDriver>(1920, 1080, &lp);
    ASSERT_EQ(driver->Open(nullptr), 1);
    VideoOutPort& port = *driver->GetPort(1);
    port.buffer_labels[3] = 1;

    alignas(4) u32 after = 0;
    Pm4Builder b;
    b.WaitMemEqual(&port.buffer_labels[3], 0).WriteData(&after, {1});
    lp.SubmitGfx(b.dw, {});
    // Woken by the submission, the command processor sleeps again only in
    // the label wait: a polling wait would keep it running.
    ASSERT_TRUE(Eventually([&] { return ThreadState(lp.GetThreadId()) == 'S'; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ThreadState(lp.GetThreadId()), 'S');
    EXPECT_EQ(std::atomic_ref<u32>{after}.load(), 0u);
    EXPECT_FALSE(lp.IsGpuIdle());

    const BufferAttribute attribute{static_cast<u32>(PixelFormat::A8R8G8B8Srgb), 1, 0, 1920, 1080, 1920, 0, 0, 0};
    void* const address = reinterpret_cast<void*>(0x80000000ull);
    ASSERT_EQ(driver->RegisterBuffers(&port, 3, &address, 1, &attribute), 0);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(std::atomic_ref<u32>{after}.load(), 1u);
}

} // namespace
