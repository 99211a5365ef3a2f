// Environment switches that turn off single rendering paths without a
// rebuild, for telling apart which path causes a fault. Each record is read
// once per process and announced on standard output when a flag is set.
#pragma once

#include "common/types.h"

namespace Vulkan {

// KW_LIGHTING_TEST: words "shading", "msdepth", "dref", "bias", or "all"/"1".
struct LightingTest {
    bool shading = false; // no sample-rate shading in graphics pipelines
    bool msdepth = false; // the alternative colour-to-multisampled-depth copy
    bool dref = false;    // recorded in the shader profile and the cache version
    bool bias = false;    // the guest's depth-bias slope used as it is

    static LightingTest Parse(const char* text);
    static LightingTest Current();
};

// KW_AMD_PATHS_OFF: words "mixed", "shaderext", or "all"/"1".
struct AmdPathsOff {
    bool mixed = false;     // no VK_AMD_mixed_attachment_samples
    bool shaderext = false; // none of the AMD shader extensions

    static AmdPathsOff Parse(const char* text);
    static AmdPathsOff Current();
};

// The version of persistent shader-metadata records: the two switches that
// change translated shaders give four numbers (7, 23, 39, 55) so that records
// made under one combination are never loaded under another.
u32 ShaderMetadataVersion(const LightingTest& lighting, const AmdPathsOff& amd);

} // namespace Vulkan
