/*
 * Turns a draw's fetch inputs into Vulkan vertex-input arrays, and hashes image descriptors.
 * BuildVertexInputs gathers everything in per-thread scratch, resolves formats through
 * FetchFormat, merges the buffers' address ranges and copies the results into the arena as its
 * last step. A false return therefore leaves both the output and the arena untouched. The output's
 * pointers are good only while the arena's chunks live.
 */
#include "video_core/amdgpu/prepared_inputs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <xxhash.h>

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace Vulkan {

u64 PreparedImageHash(const AmdGpu::Image& sharp, bool is_depth, bool is_array, bool is_storage) {
    static_assert(sizeof(AmdGpu::Image) == 32);
    u64 words[4];
    std::memcpy(words, &sharp, sizeof(words));
    // The three flags take separate bits, giving seeds 0 to 7: a depth array gets 6. The same
    // descriptor viewed in two ways thus starts from different states.
    const u64 seed = (is_depth ? 2 : 0) + (is_array ? 4 : 0) + (is_storage ? 1 : 0);
    u64 hash = seed * 0x9e3779b97f4a7c15ull;
    for (const u64 word : words) {
        // Each step can be inverted (xor, multiplication by an odd constant, xor with the upper
        // half), so with equal flags two descriptors that differ in a single word never collide.
        hash ^= word;
        hash *= 0xff51afd7ed558ccdull;
        hash ^= hash >> 32;
    }
    return hash;
}

vk::Format FetchFormat(AmdGpu::DataFormat data, AmdGpu::NumberFormat number) {
    using AmdGpu::DataFormat;
    // The remap takes the data format as the descriptor gives it; only the table lookup below uses
    // the swapped component order.
    const AmdGpu::NumberFormat remapped = AmdGpu::RemapNumberFormat(number, data);
    DataFormat lookup = data;
    if (data == DataFormat::Format11_11_10) {
        lookup = DataFormat::Format10_11_11;
    } else if (data == DataFormat::Format10_10_10_2) {
        lookup = DataFormat::Format2_10_10_10;
    }
    return LiverpoolToVK::TrySurfaceFormat(lookup, remapped);
}

bool BuildVertexInputs(std::span<const FetchInput> inputs, const AmdGpu::Regs& regs, AmdGpu::PreparedArena& arena,
                       PreparedVertexInputs& out) {
    // Scratch per worker thread, reused for every draw.
    thread_local std::vector<vk::VertexInputAttributeDescription2EXT> attributes;
    thread_local std::vector<vk::VertexInputBindingDescription2EXT> bindings;
    thread_local std::vector<AmdGpu::Buffer> buffers;
    thread_local std::vector<PreparedVertexInputs::Range> ranges;
    thread_local std::vector<PreparedVertexInputs::Range> merged;
    thread_local std::vector<u8> range_indices;
    // Cleared on entry rather than on exit, since a draw that returned false leaves its entries
    // behind. Clearing keeps the capacity.
    attributes.clear();
    bindings.clear();
    buffers.clear();
    ranges.clear();
    merged.clear();
    range_indices.clear();

    const u32 step_rate_0 = regs.Get<AmdGpu::Reg::VGT_INSTANCE_STEP_RATE>(0);
    const u32 step_rate_1 = regs.Get<AmdGpu::Reg::VGT_INSTANCE_STEP_RATE>(1);
    for (const FetchInput& input : inputs) {
        const AmdGpu::Buffer& sharp = input.sharp;
        const auto data = static_cast<AmdGpu::DataFormat>(sharp.data_format);
        const vk::Format format = FetchFormat(data, static_cast<AmdGpu::NumberFormat>(sharp.num_format));
        // An invalid data format is let through and keeps its attribute with an undefined format;
        // any other format without a Vulkan match fails the whole draw.
        if (format == vk::Format::eUndefined && data != AmdGpu::DataFormat::FormatInvalid) {
            return false;
        }
        // Each input has a binding of its own, numbered like its location by the semantic, so the
        // attribute offset is 0.
        attributes.push_back(vk::VertexInputAttributeDescription2EXT{input.semantic, input.semantic, format, 0});
        const u32 divisor = input.instance_mode == 1 ? step_rate_0 : input.instance_mode == 2 ? step_rate_1 : 1;
        bindings.push_back(vk::VertexInputBindingDescription2EXT{
            input.semantic, static_cast<u32>(sharp.stride),
            input.instance_mode != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex, divisor});
        buffers.push_back(sharp);
        // 64-bit: records times stride overflows 32 bits for large buffers.
        const u64 size = sharp.GetSize();
        // Null or empty buffers stay in the bindings but get no range, so there can be fewer range
        // indices than attributes.
        if (sharp.base_address != 0 && size != 0) {
            ranges.push_back({sharp.base_address, sharp.base_address + size});
        }
    }
    // Sorted as a copy, because the range indices below follow the input order of the original.
    std::vector<PreparedVertexInputs::Range> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    for (const auto& range : sorted) {
        // Ranges that merely touch are joined too: [0x1000, 0x1100) and [0x1100, 0x1200) become
        // [0x1000, 0x1200). The max keeps the end when a later range lies inside an earlier one.
        if (!merged.empty() && range.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    for (const auto& range : ranges) {
        // A holder is always found, as every non-empty range was merged into one of these. The
        // index is kept in a byte.
        const auto holder = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
            return m.start <= range.start && range.start < m.end;
        });
        range_indices.push_back(static_cast<u8>(holder - merged.begin()));
    }

    out.attributes = arena.Copy<vk::VertexInputAttributeDescription2EXT>(attributes);
    out.bindings = arena.Copy<vk::VertexInputBindingDescription2EXT>(bindings);
    out.buffers = arena.Copy<AmdGpu::Buffer>(buffers);
    out.range_indices = arena.Copy<u8>(range_indices);
    out.ranges = arena.Copy<PreparedVertexInputs::Range>(merged);
    out.attribute_count = static_cast<u32>(attributes.size());
    out.range_index_count = static_cast<u32>(range_indices.size());
    out.range_count = static_cast<u32>(merged.size());
    // Covers the descriptors in input order, null ones included, but not the semantics or step
    // rates.
    out.buffers_hash = buffers.empty() ? 0 : XXH3_64bits(buffers.data(), buffers.size() * sizeof(AmdGpu::Buffer));
    return true;
}

} // namespace Vulkan
