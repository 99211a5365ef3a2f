// Hull and domain shaders place their control points and patch values in
// LDS at addresses computed from a small buffer of tessellation constants.
// Preprocessing finds that buffer, folds the constants the layout needs and
// marks each LDS access with the region it addresses; the transforms then turn
// the accesses into control-point attribute and patch operations.
#pragma once

#include <type_traits>

#include "common/types.h"

namespace Shader {
struct Info;
struct RuntimeInfo;
struct TessControlRuntimeInfo;
enum class SwStage : u32;
namespace IR {
class Inst;
struct Program;
} // namespace IR

// The guest's tessellation constants: nine little-endian dwords at the start
// of the buffer. Only the words the layout needs are named.
struct TessellationDataConstantBuffer {
    u32 input_cp_stride;  // bytes
    u32 output_cp_stride; // bytes
    // Reads of it are folded to 0 and mark the output control point region.
    u32 output_region_term;
    u32 output_cp_base; // bytes
    u32 word4;
    u32 patch_const_base; // bytes
    u32 word6;
    u32 word7;
    u32 word8;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);
static_assert(std::is_trivially_copyable_v<TessellationDataConstantBuffer>);

// The region an LDS access of a hull or domain shader addresses.
enum class TessRegion : u32 {
    InputControlPoints = 0,
    OutputControlPoints = 1,
    PatchConstants = 2,
};

// Copies the tessellation constants from guest memory through the
// descriptor location recorded in `info`, reading the calling thread's
// snapshot of its user data when there is one. False when no location is
// recorded, it lies outside the user data, or a guest read faults.
[[nodiscard]] bool ReadTessConstantBuffer(const Info& info, TessellationDataConstantBuffer& out);

// A hull shader whose single output control point is its input control point
// unchanged: output base 0 and equal strides.
[[nodiscard]] bool IsPassthroughHull(const TessControlRuntimeInfo& hs_info) noexcept;

namespace Optimization {

// Needs SSA form and constant propagation; records where the constants lie
// in the program's Info, copies the strides into the runtime info, folds the
// reads of the words that place regions and tags every LDS access with its
// region. Ends with constant propagation.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);

// The region the preprocessing tagged `inst` (an LDS access) with.
[[nodiscard]] TessRegion GetAttributeRegionKind(const IR::Inst& inst, SwStage stage,
                                                const RuntimeInfo& runtime_info);

// LDS loads and stores become control-point attribute and patch operations;
// stores to the tessellation-factor buffer become tessellation-level writes.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);

// LDS loads become reads of the input patch's control points and patch
// values.
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Optimization
} // namespace Shader
