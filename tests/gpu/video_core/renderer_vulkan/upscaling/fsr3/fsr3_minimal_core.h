// The minimal upscaler core of the FSR 3.1 layer's tests: one compute pass
// that resamples the colour bilinearly into the output, put behind the layer
// with SetCore so that a context's checks, resources and dispatches are seen
// over a pass whose result is known.
#pragma once

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core.h"

namespace Vulkan::Fsr3 {

const Core& MinimalCore();

} // namespace Vulkan::Fsr3
