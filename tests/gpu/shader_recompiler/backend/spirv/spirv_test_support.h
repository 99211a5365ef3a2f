// Checks for the back end's modules: in-process validation and disassembly,
// and runs of compute modules on the device through the run probe.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/types.h"

namespace SpirvTest {

// The validator's messages for a module (Vulkan 1.3 rules); empty when valid.
[[nodiscard]] std::string Validate(const std::vector<u32>& words);
// The module as text, with ids named after their debug names.
[[nodiscard]] std::string Disassemble(const std::vector<u32>& words);
// Occurrences of `needle` in `text`.
[[nodiscard]] std::size_t Count(const std::string& text, const std::string& needle);

// The device's subgroup size (0 when the probe cannot say), asked once.
[[nodiscard]] u32 DeviceSubgroupSize();

struct ComputeRun {
    int status = -1;
    // Messages of the validation layer; a sound run has none.
    std::vector<std::string> layer_messages;
    // Contents of every buffer after the dispatch, by binding.
    std::vector<std::vector<u32>> buffers;
    std::string err;
};

// Runs `module` with `groups` workgroups; buffer i is bound at binding i of
// set 0 and starts with its contents here; `push` fills the 128-byte block.
[[nodiscard]] ComputeRun RunCompute(const std::vector<u32>& module, u32 groups,
                                    const std::vector<std::vector<u32>>& buffers,
                                    const std::vector<u32>& push = {});

struct FragmentRun {
    int status = -1;
    std::vector<std::string> layer_messages;
    // Per pixel, row by row: the four channels' bits.
    std::vector<std::array<u32, 4>> pixels;
    // Device-address buffers after the draw, in the order given.
    std::vector<std::vector<u32>> buffers;
    std::string err;
};

// Draws one triangle of three vertices with the two modules into a
// width x height RGBA32F target.
[[nodiscard]] FragmentRun RunFragment(const std::vector<u32>& vertex, const std::vector<u32>& fragment, u32 width,
                                      u32 height, const std::vector<u32>& push = {});

// A buffer the vertex module reaches by device address: its address
// replaces the module's 64-bit constant `marker`.
struct AddressedBuffer {
    u64 marker = 0;
    std::vector<u32> words;
};

// RunFragment with device-address buffers, read back after the draw.
[[nodiscard]] FragmentRun RunAddressed(const std::vector<u32>& vertex, const std::vector<u32>& fragment, u32 width,
                                       u32 height, const std::vector<u32>& push,
                                       const std::vector<AddressedBuffer>& buffers);

// A descriptor of set 0 for a bound draw: a storage buffer of `words`, an
// RGBA8 unorm texture of width x height texels (one word each) or a
// nearest-filtering sampler.
struct BoundResource {
    enum class Kind { Storage, Texture, Sampler };
    Kind kind = Kind::Storage;
    std::vector<u32> words;
    u32 width = 0;
    u32 height = 0;
};

// A vertex buffer of `words` at vertex input binding `binding`, read with
// the attribute of the same location in `format` (a vk::Format); an
// instance-rate binding when `divisor` is not 0.
struct VertexBinding {
    u32 binding = 0;
    u32 format = 0;
    u32 stride = 0; // in bytes
    u32 divisor = 0;
    std::vector<u32> words;
};

// RunFragment with resource i at binding i of set 0, the vertex buffers
// bound, and `instances` instances; `buffers` holds the storage buffers
// after the draw, in their order.
[[nodiscard]] FragmentRun RunBound(const std::vector<u32>& vertex, const std::vector<u32>& fragment, u32 width,
                                   u32 height, const std::vector<BoundResource>& resources,
                                   const std::vector<VertexBinding>& vertex_buffers = {}, u32 instances = 1);

// The same with tessellation stages: `vertices` vertices drawn as patches of
// `control_points`.
[[nodiscard]] FragmentRun RunTessellated(const std::vector<u32>& vertex, const std::vector<u32>& control,
                                         const std::vector<u32>& evaluation, const std::vector<u32>& fragment,
                                         u32 width, u32 height, u32 vertices, u32 control_points);

} // namespace SpirvTest
