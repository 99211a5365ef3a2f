// The draw filter's decision: which draws are render-target maintenance
// expressed as draw packets (eliminating a fast clear, FMask decompression,
// a resolve, a depth or stencil override copy) or draw nothing, read from
// the registers alone so that the acting and the side-effect-free filter
// always agree.
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/registers.h"

namespace Vulkan {

namespace FilterRegs {
inline constexpr u32 kColorViewOffset = 3;
inline constexpr u32 kFastClearBit = 13;
} // namespace FilterRegs

enum class FilterAction : u8 {
    Draw,
    EliminateFastClear,
    FmaskDecompress,
    Resolve,
    PrimitiveNone,
    OverrideCopy,
};

struct FilterDecision {
    FilterAction action = FilterAction::Draw;
    // The override copy's aspects.
    bool depth = false;
    bool stencil = false;
};

FilterDecision DecideFilter(const AmdGpu::Regs& regs);

// The guest address of colour target n: BASE << 8, with the low byte of
// VIEW for linear-general targets.
u64 ColorTargetAddress(const AmdGpu::Regs& regs, u32 target);

} // namespace Vulkan
