// The tiling compute shaders, compiled from host_shaders/tiling.comp at
// build time and embedded as SPIR-V words.
#include <cstdint>

#include "video_core/texture_cache/tile_manager.h"

#include "host_shaders/tiling_macro_128.h"
#include "host_shaders/tiling_macro_16.h"
#include "host_shaders/tiling_macro_32.h"
#include "host_shaders/tiling_macro_64.h"
#include "host_shaders/tiling_macro_8.h"
#include "host_shaders/tiling_macro_96.h"
#include "host_shaders/tiling_micro_128.h"
#include "host_shaders/tiling_micro_16.h"
#include "host_shaders/tiling_micro_32.h"
#include "host_shaders/tiling_micro_64.h"
#include "host_shaders/tiling_micro_8.h"
#include "host_shaders/tiling_micro_96.h"

namespace VideoCore {

// Maps a tiling family and element width to its embedded SPIR-V, viewing the static arrays without
// copying them. GetTilingPipeline relies on the empty span to detect a width that has no shader.
std::span<const u32> TilingShaderModule(bool macro, u32 bits_per_element) {
    switch (bits_per_element) {
// Expands to one case per width that picks the macro or micro array by name, so each width listed
// below needs both headers included above. Width 32, for example, chooses between tiling_macro_32
// and tiling_micro_32.
#define KW_TILING_MODULE(bits)                                                                                \
    case bits:                                                                                                \
        return macro ? std::span<const u32>{tiling_macro_##bits} : std::span<const u32>{tiling_micro_##bits};
        KW_TILING_MODULE(8)
        KW_TILING_MODULE(16)
        KW_TILING_MODULE(32)
        KW_TILING_MODULE(64)
        KW_TILING_MODULE(96)
        KW_TILING_MODULE(128)
#undef KW_TILING_MODULE
    default:
        return {};
    }
}

} // namespace VideoCore
