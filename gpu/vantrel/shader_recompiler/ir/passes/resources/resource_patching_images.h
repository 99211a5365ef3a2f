// Resource patching for images: each T# and S# found by discovery becomes an
// entry of the shader's image or sampler list, fmask accesses become
// constants, and every image instruction is rebuilt for its image's type:
// typed sample, gather, gradient and fetch operations, with the sampler's
// and descriptor's behaviour the host cannot express emitted as IR.
#pragma once

#include "shader_recompiler/ir/passes/resources/resource_discovery.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct ImageResource;
}

namespace Shader::Optimization {

// Bits of an image instruction's flags word.
namespace ImageFlag {
inline constexpr u32 Depth = 1u << 0;
inline constexpr u32 Bias = 1u << 1;
inline constexpr u32 LodClamp = 1u << 2;
inline constexpr u32 LodZero = 1u << 3;
// Explicit LOD of a sample, or the mip of a storage access.
inline constexpr u32 Lod = 1u << 4;
inline constexpr u32 Offsets = 1u << 5;
inline constexpr u32 Derivatives = 1u << 8;
inline constexpr u32 Array = 1u << 9;
inline constexpr u32 Unnormalized = 1u << 10;
inline constexpr u32 Gather = 1u << 11;
inline constexpr u32 R128 = 1u << 12;
} // namespace ImageFlag

// Both sweeps over the image records: first every image, sampler and fmask
// gets its index, then the instructions are rebuilt.
void ResourcePatchingImagesPass(Info& info, const ResourceDiscoveries& discoveries, const Profile& profile);

// The second-sweep rewrite of one image instruction whose argument 0 is
// already the image (and sampler) index.
void PatchImageArgs(IR::Inst& inst, Info& info);
void PatchImageSampleArgs(IR::Inst& inst, Info& info, const ImageResource& image, const AmdGpu::Image& sharp);

// The layer coordinates of a 2D-array access: a cube map's guest
// coordinates in [1, 2] and eight faces per cube become the host's [0, 1]
// and six layers per cube; other types pass through.
[[nodiscard]] IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::Value& s,
                                      const IR::Value& t, const IR::Value& face);

// The type an image instruction other than a sample sees the T#'s type as,
// given its array flag.
[[nodiscard]] AmdGpu::ImageType EffectiveImageType(AmdGpu::ImageType type, bool is_array);

} // namespace Shader::Optimization
