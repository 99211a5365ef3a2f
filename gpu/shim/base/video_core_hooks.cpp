/*
 * Keeps one atomic count of screenshot requests between those who file them and those who take
 * them; the capture hooks do nothing.
 */
#include "video_core_hooks.h"

#include <atomic>


namespace VideoCore {

namespace {
std::atomic<u32> screenshot_requests{0};
} // namespace

void LoadRenderDoc() {}
void StartCapture() {}
void EndCapture() {}
void TriggerCapture() {}
void SetOutputDir(const std::filesystem::path&, const std::string&) {}
bool IsRenderDocLoaded() { return false; }

void RequestScreenshot(ScreenshotRequest request) {
    if (request != 0) {
        screenshot_requests.fetch_add(1);
    }
}

u32 ConsumeGameOnlyScreenshotRequests() { return screenshot_requests.exchange(0); }
// Drains the same counter as the game-only call, so whichever runs first gets everything.
u32 ConsumeScreenshotRequests() { return ConsumeGameOnlyScreenshotRequests(); }
u32 ConsumeWithOverlaysScreenshotRequests() { return 0; }

} // namespace VideoCore
