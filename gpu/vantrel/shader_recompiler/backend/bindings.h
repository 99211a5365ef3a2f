// The numbering every pipeline shares: one descriptor set (set 0) whose
// binding numbers the stages take in slot order, and one 128-byte push block
// for all stages. The back end, the pipelines' set layouts and the
// rasterizer's binders walk these counters over the same lists in the same
// order, so they meet at the same numbers without reading the SPIR-V.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"

namespace Shader {

struct Info;

// The push block as the host fills it and the shaders declare it ("AuxData").
struct PushData {
    static constexpr u32 NumUserDataSlots = 16;
    static constexpr u32 NumBufferOffsets = 40;
    // Block byte of buf_offsets[0].
    static constexpr u32 BufferOffsetsByte = 80;

    // The viewport transform of vertex-type stages.
    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    // The user-data registers the pipeline's stages read, packed without gaps.
    std::array<u32, NumUserDataSlots> ud_regs;
    // Per guest buffer index: bytes the shader adds to its addresses, because
    // the host binds the buffer at a lower, aligned address.
    std::array<u8, NumBufferOffsets> buf_offsets;
    u32 motion_param;
    // Scene width in bits 0-15, height in bits 16-31.
    u32 scene_size;

    void AddOffset(u32 buffer, u32 offset) {
        ASSERT(buffer < NumBufferOffsets && offset <= 255);
        buf_offsets[buffer] = static_cast<u8>(offset);
    }
};
static_assert(sizeof(PushData) == 128);
static_assert(std::is_trivially_copyable_v<PushData>);
static_assert(offsetof(PushData, ud_regs) == 16 && offsetof(PushData, buf_offsets) == PushData::BufferOffsetsByte &&
              offsetof(PushData, motion_param) == 120 && offsetof(PushData, scene_size) == 124);

} // namespace Shader

namespace Shader::Backend {

struct Bindings {
    // Next free binding number in set 0.
    u32 binding = 0;
    // Next free guest buffer index (its byte in buf_offsets).
    u32 buffer = 0;
    // First free slot of ud_regs.
    u32 user_data = 0;

    [[nodiscard]] bool operator==(const Bindings&) const noexcept = default;
};
static_assert(sizeof(Bindings) == 12);

// Writes the user-data registers that the stage reads (ud_mask, lowest bit
// first) into consecutive slots from bindings.user_data, from the calling
// thread's user-data snapshot of the Info when one is active, else from the
// Info's own user data. Slots past the block's are counted, not written: the
// stage reads those registers from its flat buffer.
void PushUd(const Info& info, Bindings& bindings, PushData& push);

} // namespace Shader::Backend
