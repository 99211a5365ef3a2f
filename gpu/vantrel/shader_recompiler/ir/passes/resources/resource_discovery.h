// What resource discovery finds: for every instruction that uses a guest
// buffer, image or sampler, where each dword of its descriptor comes from,
// and which of the fixed descriptor rewrites the guest applied to it. The
// driver carries the list from discovery to resource patching.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"

namespace AmdGpu {
struct Buffer;
}

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::Optimization {

// The guest's rewrites of a descriptor dword in registers, re-applied when
// the descriptor is read from its recorded sources.
enum class SharpPattern : u8 {
    None = 0,
    // V# dword 1 |= argument (a stride).
    StridePatch = 1,
    // V# base += the shader code's guest address.
    InlineCbuf = 2,
    // T# type := 2D array, depth := depth * 6 + 5.
    CubeTo2DArray = 3,
    // S# dword 0 bits 9-11 cleared when the image's mip bits 12-19 are 0.
    DisableAnisoLod0 = 4,
    // S# dword 0 bits 0-8 cleared.
    ForceClampToWrap = 5,
    // S# dword 0 bits 0-8 := 0x12.
    ForceClampToLastTexel = 6,
    // S# dword 0 &= 0xFFF8F1FF.
    ClearAnisoRatioAndThreshold = 7,
};

struct SharpReference {
    std::array<IR::Value, 8> dwords{};
    u32 count = 0;
    SharpPattern pattern = SharpPattern::None;
    // StridePatch: the immediate in its low 32 bits; DisableAnisoLod0: the
    // deciding image dword.
    IR::Value pattern_arg{};
};

struct ResourceDiscovery {
    IR::Inst* inst = nullptr;
    SharpReference sharp{};
    SharpReference sampler{};
};

using ResourceDiscoveries = boost::container::small_vector<ResourceDiscovery, 32>;

// The records of every resource use, in program order. Sets the
// descriptor-source bit of constant-buffer reads that feed descriptors.
[[nodiscard]] ResourceDiscoveries ResourceDiscoverPass(IR::Program& program, const Profile& profile);

// The pattern tests, on the IR value of one dword; each matches only the
// exact shape (operand order included).
[[nodiscard]] std::optional<std::pair<IR::Value, u32>> CheckStridePatchPattern(const IR::Value& value);
[[nodiscard]] std::optional<IR::Value> CheckInlineCbufPattern(const IR::Value& value);
[[nodiscard]] std::optional<std::pair<IR::Value, IR::Value>> CheckCubeTo2DArrayPattern(const IR::Value& dword3,
                                                                                      const IR::Value& dword4);
[[nodiscard]] std::optional<std::pair<IR::Value, IR::Value>> CheckDisableAnisoLod0Pattern(const IR::Value& value);
[[nodiscard]] std::optional<IR::Value> CheckForceClampToWrapPattern(const IR::Value& value);
[[nodiscard]] std::optional<IR::Value> CheckForceClampToLastTexelPattern(const IR::Value& value);
[[nodiscard]] std::optional<IR::Value> CheckClearAnisoRatioAndThresholdPattern(const IR::Value& value);

// Whether an opcode reads or writes a buffer through a V#.
[[nodiscard]] bool IsBufferInstruction(IR::Opcode op);
// Whether an opcode takes an image handle that discovery records.
[[nodiscard]] bool IsDiscoveredImageInstruction(IR::Opcode op);

// Binds the discovered buffers: each distinct V# (then the GDS buffer) gets
// an entry of the Info's buffer list, and the instructions name it by index
// and address it in elements.
void ResourcePatchingPass(Info& info, const ResourceDiscoveries& discoveries, const Profile& profile);

// Drops the guest's per-lane slot arithmetic (the lanes below this one
// counted over a ballot) from the uses of a DataAppend or DataConsume result:
// the host counter operation is per lane, so each lane gets its slot already.
void RemoveAppendBufferLaneOffset(IR::Inst& counter);

// The flat-buffer dword a descriptor source is read from; 0xFFFF, with a
// warning, for a read that was never flattened.
[[nodiscard]] u16 SharpLocationFromSource(const IR::Inst* source);

// Emits the element address of a buffer instruction's (index, offset,
// soffset) under the descriptor's stride, swizzle and thread-id addressing.
[[nodiscard]] IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                                             const AmdGpu::Buffer& buffer, u32 stride);

} // namespace Shader::Optimization
