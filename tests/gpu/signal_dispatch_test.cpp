/*
 * Checks the order in which access violation handlers are asked, the exported function that
 * reports their answer as 1 or 0, and the counting of screenshot requests. The handlers append
 * their names to one shared string, which a test clears before the dispatches it examines. The
 * second test registers with the process-wide dispatch, and that registration outlives the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/singleton.h"
#include "core/signals.h"
#include "kwgpu.h"
#include "video_core_hooks.h"

namespace {

std::string calls;

bool First(void*, void*) {
    calls += "first ";
    return false;
}
bool SamePriority(void*, void*) {
    calls += "same ";
    return true;
}
// Takes only one address, so the same handler can decline or accept depending on the call. The
// address is compared and never read through.
bool Low(void*, void* address) {
    calls += "low ";
    return address == reinterpret_cast<void*>(0x1234);
}
bool Takes(void*, void*) {
    calls += "takes ";
    return true;
}

TEST(SignalDispatch, LowestPriorityFirstOnePerPriority) {
    Core::SignalDispatch dispatch;
    EXPECT_FALSE(dispatch.DispatchAccessViolation(nullptr, nullptr)) << "no handler declines";

    dispatch.RegisterAccessViolationHandler(First, 5);
    dispatch.RegisterAccessViolationHandler(SamePriority, 5); // dropped: 5 is taken
    dispatch.RegisterAccessViolationHandler(Takes, 9);
    dispatch.RegisterAccessViolationHandler(Low, 1);
    calls.clear();
    EXPECT_TRUE(dispatch.DispatchAccessViolation(nullptr, nullptr));
    // Low and First decline the null address, so the walk goes on to Takes at priority 9.
    EXPECT_EQ(calls, "low first takes ");
    calls.clear();
    EXPECT_TRUE(dispatch.DispatchAccessViolation(nullptr, reinterpret_cast<void*>(0x1234)));
    EXPECT_EQ(calls, "low ") << "the walk ends at the first handler that takes the fault";
}

TEST(SignalDispatch, ExportAnswersFromTheProcessWideDispatch) {
    EXPECT_EQ(kwgpu_handle_fault(nullptr, nullptr), 0);
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(Low, 0);
    calls.clear();
    EXPECT_EQ(kwgpu_handle_fault(nullptr, reinterpret_cast<void*>(0x1234)), 1);
    EXPECT_EQ(kwgpu_handle_fault(nullptr, nullptr), 0);
    EXPECT_EQ(calls, "low low ");
}

TEST(ScreenshotRequests, CountedThenTakenOnce) {
    VideoCore::RequestScreenshot(1);
    VideoCore::RequestScreenshot(1);
    VideoCore::RequestScreenshot(0);
    VideoCore::RequestScreenshot(1);
    // The three requests of 1 land in the game-only count, and the 0 adds to neither.
    EXPECT_EQ(VideoCore::ConsumeWithOverlaysScreenshotRequests(), 0u);
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 3u);
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 0u);
    VideoCore::RequestScreenshot(7);
    // The argument acts as a flag and not as an amount: 7 adds a single request.
    EXPECT_EQ(VideoCore::ConsumeScreenshotRequests(), 1u);
    EXPECT_FALSE(VideoCore::IsRenderDocLoaded());
}

} // namespace
