// Vertex and index buffers: resolve reads the descriptors and obtains the
// guest memory through the buffer cache; emit records the Vulkan commands
// from what resolve stored.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include <xxhash.h>

#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex_motion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

// Each bind call runs its resolve step and then its emit step, with vertex_inputs, vertex_bindings
// and index_binding carrying the results between them. ResolveVertexBuffers fills the input record
// from a prepared draw or from the pipeline. ResolveVertexInputs then obtains each merged memory
// range once and points the V#s into it. EmitVertexBuffers packs the outcome into a flat payload,
// which RecordVertexCommands unpacks in the same order. Resolving also leaves motion_key for
// ObjectMotionStep, so it has to run first when a draw has motion.
static_assert(std::is_same_v<VertexSlots<AmdGpu::Buffer>, VertexVector<AmdGpu::Buffer>>);

// The recorded payload: the counts, then the attribute and binding
// descriptions, then per vertex binding its handle, offset, size and stride.
constexpr u32 kEmitWords = 2 + (kMaxVertexBindings * 32 * 2 + kMaxVertexBindings * 32) / 8;

// Returns the position after the copied items so that calls can be chained. The count test keeps a
// possibly null pointer of an empty list away from memcpy.
template <typename T>
u8* Put(u8* at, const T* items, u32 count) {
    if (count != 0) {
        std::memcpy(at, items, sizeof(T) * count);
    }
    return at + sizeof(T) * count;
}

// The mirror of Put: types, counts and order must match the writing side exactly, as the payload
// carries no tags. `items` must have room for `count` elements.
template <typename T>
const u8* Take(const u8* at, T* items, u32 count) {
    if (count != 0) {
        std::memcpy(items, at, sizeof(T) * count);
    }
    return at + sizeof(T) * count;
}

void RecordVertexCommands(vk::CommandBuffer cmdbuf, std::span<const u64> words) {
    const u8* at = reinterpret_cast<const u8*>(words.data());
    VertexEmitCounts counts;
    // Read first, because the counts give the length of each list that follows.
    at = Take(at, &counts, 1);
    std::array<vk::VertexInputAttributeDescription2EXT, kMaxVertexBindings> attributes;
    std::array<vk::VertexInputBindingDescription2EXT, kMaxVertexBindings> descriptions;
    VertexBindings b;
    at = Take(at, attributes.data(), counts.attributes);
    at = Take(at, descriptions.data(), counts.descriptions);
    at = Take(at, b.handles.data(), counts.bindings);
    at = Take(at, b.offsets.data(), counts.bindings);
    at = Take(at, b.sizes.data(), counts.bindings);
    Take(at, b.strides.data(), counts.bindings);
    // Issued even when both counts are zero, so a draw without attributes does not inherit the
    // vertex layout of an earlier one.
    if (counts.dynamic) {
        cmdbuf.setVertexInputEXT(counts.descriptions, descriptions.data(), counts.attributes, attributes.data());
    }
    // Vulkan does not allow a vertex buffer bind with a count of zero.
    if (counts.bindings == 0) {
        return;
    }
    // With dynamic vertex input the strides were already set through the binding descriptions;
    // otherwise they have to be passed with the buffers.
    if (counts.dynamic) {
        cmdbuf.bindVertexBuffers(0, counts.bindings, b.handles.data(), b.offsets.data());
    } else {
        cmdbuf.bindVertexBuffers2(0, counts.bindings, b.handles.data(), b.offsets.data(), b.sizes.data(),
                                  b.strides.data());
    }
}

} // namespace

// Sorts the ranges by start and joins those that overlap or touch, so interleaved attributes of
// one buffer cost a single obtain. [0x1000, 0x1400), [0x1400, 0x1800) and [0x2000, 0x2100) become
// [0x1000, 0x1800) and [0x2000, 0x2100).
VertexSlots<VertexRange> MergeVertexRanges(std::span<const AmdGpu::Buffer> guest_buffers) {
    VertexSlots<VertexRange> ranges;
    for (const AmdGpu::Buffer& vsharp : guest_buffers) {
        const u64 size = VertexBufferSize(vsharp);
        if (vsharp.base_address != 0 && size != 0 && ranges.size() < ranges.capacity()) {
            ranges.push_back({vsharp.base_address, vsharp.base_address + size});
        }
    }
    // The loop below compares a range only with the last merged one, which is enough only in
    // ascending order.
    std::sort(ranges.begin(), ranges.end(), [](const VertexRange& a, const VertexRange& b) { return a.start < b.start; });
    VertexSlots<VertexRange> merged;
    for (const VertexRange& range : ranges) {
        if (merged.empty() || range.start > merged.back().end) {
            merged.push_back(range);
        } else {
            // The maximum matters when a range lies inside the merged one: its smaller end must
            // not shorten the result.
            merged.back().end = std::max(merged.back().end, range.end);
        }
    }
    return merged;
}

// The end is exclusive. A miss returns the number of ranges, which the caller recognises as an
// index out of bounds.
u32 FindVertexRange(std::span<const VertexRange> ranges, u64 base) {
    for (u32 i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start <= base && base < ranges[i].end) {
            return i;
        }
    }
    return static_cast<u32>(ranges.size());
}

// Produces the same record that the pipeline path fills, plus ranges, indices and a hash, so
// ResolveVertexInputs can skip merging, searching and hashing. Counts are cut to
// kMaxVertexBindings.
VertexInputRecord PreparedVertexRecord(const PreparedVertexInputs& prepared) {
    VertexInputRecord record;
    const u32 count = std::min(prepared.attribute_count, kMaxVertexBindings);
    record.attributes.assign(prepared.attributes, prepared.attributes + count);
    record.bindings.assign(prepared.bindings, prepared.bindings + count);
    record.guest_buffers.assign(prepared.buffers, prepared.buffers + count);
    for (u32 i = 0; i < std::min(prepared.range_count, kMaxVertexBindings); ++i) {
        record.ranges.push_back({prepared.ranges[i].start, prepared.ranges[i].end});
    }
    // The prepared list holds an index only for V#s with a base and a size.
    for (u32 i = 0, taken = 0; i < count; ++i) {
        const AmdGpu::Buffer& vsharp = prepared.buffers[i];
        // `taken` advances only for V#s that own an index. For a usable, an empty and another
        // usable V# with indices {0, 1}, slot 0 gets 0, slot 2 gets 1 and slot 1 is left as it
        // was.
        if (vsharp.base_address != 0 && VertexBufferSize(vsharp) != 0 && taken < prepared.range_index_count) {
            record.range_indices[i] = prepared.range_indices[taken++];
        }
    }
    record.hash = prepared.buffers_hash;
    record.prepared = true;
    return record;
}

// All conditions must hold, otherwise the inputs are built from the pipeline. The attribute counts
// have to agree because the prepared list replaces the fetch shader's one entirely, and an active
// frame capture takes the built path too.
bool UsePreparedVertexInputs(const PreparedInputsUse& use) {
    return use.prepared_present && use.dynamic_vertex_input && use.pipeline_attributes != 0 &&
           use.prepared_attributes == use.pipeline_attributes && use.capture_state == 0 &&
           (use.disabled_optimizations & kDisablePreparedDescriptors) == 0;
}

// Folds the first index into the address, so the range starts at the first index drawn. With a
// high base of 1, a low base of 0x2001 and 16-bit indices, first index 6 gives 0x100000000 +
// 0x2000 + 12 = 0x10000200C.
IndexRange IndexRangeOf(const AmdGpu::Regs& regs, u32 first, u32 count) {
    IndexRange r;
    const bool wide = (regs.reg_array[RegNumber(Reg::VGT_DMA_INDEX_TYPE)] & 3) != 0;
    r.index_size = wide ? 4 : 2;
    // The values equal Vulkan's index types, 0 for 16-bit and 1 for 32-bit; EmitIndexBuffer casts
    // them directly.
    r.type = wide ? 1 : 0;
    // 64-bit products: a large first index or count must not wrap into
    // another address or a short range.
    r.address = (u64{regs.reg_array[RegNumber(Reg::VGT_DMA_BASE_HI)] & 0xFF} << 32) +
                (regs.reg_array[RegNumber(Reg::VGT_DMA_BASE)] & ~1u) + u64{first} * r.index_size;
    r.size = u64{count} * r.index_size;
    return r;
}

// Clears the previous draw's record first. With neither usable prepared inputs nor a pipeline it
// stays empty, and the draw ends up with no vertex bindings.
void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared) {
    vertex_inputs = VertexInputRecord{};
    const PreparedVertexInputs* ready = prepared && prepared->vertex_inputs_valid ? &prepared->vertex_inputs : nullptr;
    const auto* fetch = pipeline && pipeline->GetFetchShader() ? &*pipeline->GetFetchShader() : nullptr;
    const PreparedInputsUse use{
        .prepared_present = ready != nullptr,
        .dynamic_vertex_input = dynamic_vertex_input,
        .pipeline_attributes = fetch ? static_cast<u32>(fetch->attributes.size()) : 0,
        .prepared_attributes = ready ? ready->attribute_count : 0,
        .capture_state = FrameCapture::state,
        .disabled_optimizations = std::atomic_ref<u64>{runtime_disabled_optimizations}.load(std::memory_order_relaxed),
    };
    if (UsePreparedVertexInputs(use)) {
        vertex_inputs = PreparedVertexRecord(*ready);
    } else if (pipeline) {
        const AmdGpu::Regs& regs = RecordingRegs();
        VertexVector<vk::VertexInputBindingDivisorDescription> divisors;
        // Fills the attribute, binding and V# lists of the record in place. The divisors stay
        // local and are not carried to the emit step.
        pipeline->GetVertexInputs(vertex_inputs.attributes, vertex_inputs.bindings, divisors,
                                  vertex_inputs.guest_buffers,
                                  regs.reg_array[AmdGpu::RegElement<Reg::VGT_INSTANCE_STEP_RATE>(0)],
                                  regs.reg_array[AmdGpu::RegElement<Reg::VGT_INSTANCE_STEP_RATE>(1)]);
    }
    // Runs on all paths, even with an empty record, because it also resets the bindings of the
    // previous draw.
    ResolveVertexInputs();
}

// Works in two passes: the first obtains a buffer for each merged range, the second turns each V#
// into an offset and size within its range. V#s that are skipped keep the reset values.
void Rasterizer::ResolveVertexInputs() {
    vertex_bindings = VertexBindings{};
    if (vertex_inputs.bindings.empty()) {
        return;
    }
    const std::span<const AmdGpu::Buffer> vsharps(vertex_inputs.guest_buffers.data(),
                                                  vertex_inputs.guest_buffers.size());
    if (draw_has_motion && !vsharps.empty()) {
        // Covers the bytes of the V#s, not the vertices they point to. Without motion or V#s,
        // motion_key keeps its earlier value.
        motion_key = vertex_inputs.prepared ? vertex_inputs.hash : XXH3_64bits(vsharps.data(), vsharps.size_bytes());
    }
    if (FrameCapture::state != 0 && gbuffer_draw) {
        for (const AmdGpu::Buffer& vsharp : vsharps) {
            char note[128];
            std::snprintf(note, sizeof(note), "\n  gb vb at %#llx size %u stride %u",
                          static_cast<unsigned long long>(vsharp.base_address),
                          static_cast<u32>(VertexBufferSize(vsharp)), static_cast<u32>(vsharp.stride));
            FrameCapture::Note(note);
        }
    }
    // Prepared ranges must be used as they come, since the prepared indices refer to positions in
    // that list.
    const VertexSlots<VertexRange> ranges = vertex_inputs.prepared ? vertex_inputs.ranges : MergeVertexRanges(vsharps);
    VertexSlots<ObtainedRange> obtained;
    for (const VertexRange& range : ranges) {
        // Added before the size check so that `obtained` stays parallel to `ranges`; dropping
        // unmapped entries would shift the indices used below.
        ObtainedRange& o = obtained.emplace_back();
        o.range = range;
        // Limited to 32 bits because ObtainBuffer is given a u32; a plain cast could turn a large
        // range into a short one.
        const u64 size = std::min<u64>(memory_manager->ClampRangeSize(range.start, range.end - range.start),
                                       std::numeric_limits<u32>::max());
        o.clamped_end = range.start + size;
        if (size == 0) {
            continue; // nothing mapped: its V#s bind null
        }
        const RasterizerBufferCache::Slice slice =
            buffer_cache->ObtainBuffer(range.start, static_cast<u32>(size), false, false);
        o.buffer = slice.buffer;
        o.offset = slice.offset;
        // Accumulates over the ranges, so one range that reports an access is enough to request
        // the flush.
        barrier_flush_needed |= slice.buffer && runtime.IsBufferAccessed(slice.buffer, slice.offset, size, false);
    }
    const std::span<const VertexRange> range_span(ranges.data(), ranges.size());
    for (u32 i = 0; i < vsharps.size(); ++i) {
        const AmdGpu::Buffer& vsharp = vsharps[i];
        const u64 base = vsharp.base_address;
        const u64 size = VertexBufferSize(vsharp);
        // Stored before the checks below, so a null binding still has its stride.
        vertex_bindings.strides[i] = vsharp.stride;
        if (base == 0 || size == 0) {
            continue;
        }
        // Looking up the base alone is enough, since merging never splits a V# between two ranges.
        const u32 r = vertex_inputs.prepared ? vertex_inputs.range_indices[i] : FindVertexRange(range_span, base);
        if (r >= obtained.size() || !obtained[r].buffer || base < obtained[r].range.start ||
            base >= obtained[r].clamped_end) {
            // Nothing of it is mapped: a null binding, not a bind past the
            // memory that backs the buffer.
            continue;
        }
        const ObtainedRange& o = obtained[r];
        vertex_bindings.handles[i] = o.buffer->Handle();
        // Moves the guest address into the obtained slice: with a range start of 0x1000 at slice
        // offset 0x200, base 0x1040 lands at 0x240.
        vertex_bindings.offsets[i] = base - o.range.start + o.offset;
        // Cut at the mapped end: from base 0x1040 with a clamped end of 0x1400, at most 0x3C0
        // bytes are bound.
        vertex_bindings.sizes[i] = std::min(size, o.clamped_end - base);
    }
    // Includes the null bindings, because the buffers are bound as one unbroken run from binding 0
    // and dropping one would renumber the rest.
    vertex_bindings.count = static_cast<u32>(vsharps.size());
}

void Rasterizer::EmitVertexBuffers() {
    const VertexEmitCounts counts{
        .attributes = static_cast<u32>(vertex_inputs.attributes.size()),
        .bindings = vertex_bindings.count,
        .descriptions = static_cast<u32>(vertex_inputs.bindings.size()),
        .dynamic = dynamic_vertex_input ? 1u : 0u,
    };
    // Dynamic vertex input continues even without bindings, since its layout still has to be set.
    if (!counts.dynamic && counts.bindings == 0) {
        return;
    }
    // An attribute or a binding description takes 32 bytes, as do the handle, offset, size and
    // stride of one binding together; the extra 4 leaves room for the counts.
    scheduler.ReserveRecordData(u64{counts.attributes + counts.bindings + counts.descriptions + 4} * 32);
    std::array<u64, kEmitWords> words;
    u8* at = reinterpret_cast<u8*>(words.data());
    // The order from here on is the payload's format. A change must be made in
    // RecordVertexCommands as well, and in kEmitWords if an entry grows.
    at = Put(at, &counts, 1);
    at = Put(at, vertex_inputs.attributes.data(), counts.attributes);
    at = Put(at, vertex_inputs.bindings.data(), counts.descriptions);
    at = Put(at, vertex_bindings.handles.data(), counts.bindings);
    at = Put(at, vertex_bindings.offsets.data(), counts.bindings);
    at = Put(at, vertex_bindings.sizes.data(), counts.bindings);
    at = Put(at, vertex_bindings.strides.data(), counts.bindings);
    // Rounds up to whole 64-bit words. One attribute, one description and one binding make 16 + 32
    // + 32 + 32 = 112 bytes, or 14 words.
    const u64 used = (static_cast<u64>(at - reinterpret_cast<u8*>(words.data())) + 7) / 8;
    scheduler.RecordWithData(std::span<const u64>(words.data(), used), &RecordVertexCommands);
}

void Rasterizer::BindVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared) {
    ResolveVertexBuffers(pipeline, prepared);
    EmitVertexBuffers();
}

// Expects `first` in indices, not bytes. The index count is read from the registers and taken from
// that point on.
void Rasterizer::ResolveIndexBuffer(u32 first) {
    const AmdGpu::Regs& regs = RecordingRegs();
    const IndexRange r = IndexRangeOf(regs, first, regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)]);
    // Only the mapped part is bound, so no bind reaches past its backing.
    const u64 size = std::min<u64>(memory_manager->ClampRangeSize(r.address, r.size), std::numeric_limits<u32>::max());
    const RasterizerBufferCache::Slice slice = buffer_cache->ObtainBuffer(r.address, static_cast<u32>(size), false, false);
    barrier_flush_needed |= slice.buffer && runtime.IsBufferAccessed(slice.buffer, slice.offset, size, false);
    // Written even when no buffer was obtained: the null handle makes EmitIndexBuffer do nothing,
    // instead of binding the previous draw's indices again.
    index_binding = IndexBinding{slice.buffer ? slice.buffer->Handle() : vk::Buffer{}, slice.offset, r.type};
}

void Rasterizer::EmitIndexBuffer() {
    if (!index_binding.handle) {
        return;
    }
    // Captures a copy, so resolving the next draw cannot change what this command binds.
    scheduler.Record([b = index_binding](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(b.handle, b.offset, static_cast<vk::IndexType>(b.type));
    });
}

void Rasterizer::BindIndexBuffer(u32 first) {
    ResolveIndexBuffer(first);
    EmitIndexBuffer();
}

// Gathers the draw's counts and offsets and hands them to RunObjectMotionStep with the motion_key
// set while the vertex inputs were resolved. `object_motion` must exist, as it is dereferenced
// unchecked.
u32 Rasterizer::ObjectMotionStep(const Shader::Info& vs, bool indexed, u32 index_offset, s32 vertex_offset,
                                 u32 first_instance) {
    const AmdGpu::Regs& regs = RecordingRegs();
    const MotionStepInputs in{
        .motion_key = motion_key,
        .indexed = indexed,
        .index_offset = index_offset,
        .count = regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)],
        .instances = regs.reg_array[RegNumber(Reg::VGT_NUM_INSTANCES)],
        .vertex_offset = vertex_offset,
        .first_instance = first_instance,
        .motion_all = ObjectMotionAllDraws(),
    };
    return RunObjectMotionStep(*object_motion, regs, vs, in, *memory_manager);
}

} // namespace Vulkan
