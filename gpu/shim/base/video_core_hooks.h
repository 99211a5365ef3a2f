// Frame-capture hooks (inactive in this system) and the screenshot requests
// that the overlay files and the presenter takes once per frame.
#pragma once

#include <filesystem>
#include <string>

#include "common/types.h"

namespace VideoCore {

using ScreenshotRequest = u32;

void LoadRenderDoc();
void StartCapture();
void EndCapture();
void TriggerCapture();
void SetOutputDir(const std::filesystem::path& path, const std::string& prefix);
bool IsRenderDocLoaded();

// Counts one pending request for any non-zero request; 0 is ignored.
void RequestScreenshot(ScreenshotRequest request);
// Takes the pending count and leaves 0.
u32 ConsumeGameOnlyScreenshotRequests();
u32 ConsumeScreenshotRequests();
u32 ConsumeWithOverlaysScreenshotRequests(); // always 0

} // namespace VideoCore
