// Whether guest multisampled surfaces are made single-sampled. Written once
// by the Vulkan device while it is created, before any reader thread exists;
// read by images, pipelines, the rasterizer and shader translation.
#pragma once

namespace AmdGpu {

inline bool no_msaa = false;

} // namespace AmdGpu
