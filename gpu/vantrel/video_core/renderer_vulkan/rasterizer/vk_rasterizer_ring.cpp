// The constant ring's side of the rasterizer: stage A copies a posted
// draw's small constant buffers into the ring and keeps the list of GPU
// writes still queued in the draw pipe; stage B binds the copies.
#include <cmath>
#include <cstring>

#include "core/guarded_access.h"
#include "core/memory.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ring.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

namespace Vulkan {

namespace {

// Larger buffers are bound from guest memory: the copy costs stage A more
// than the binding saves stage B.
constexpr u64 kMaxRingCopy = 16 * 1024;
constexpr u64 kMotionConstantsSize = 864;
constexpr u64 kGuestAddressLimit = u64{1} << 40;

// Finds the descriptors prepared for this very Info object, matched by address. The buffer count
// must agree too, because the caller indexes stage->buffers with positions of info.buffers. A null
// result sends the caller back to reading each descriptor through GetSharp.
const PreparedStage* PreparedStageOf(const Shader::Info& info, const PreparedDraw* prepared) {
    if (!prepared || (runtime_disabled_optimizations & kDisablePreparedDescriptors) != 0) {
        return nullptr;
    }
    const u32 count = std::min<u32>(prepared->stage_count, static_cast<u32>(prepared->stages.size()));
    for (u32 s = 0; s < count; ++s) {
        const PreparedStage& stage = prepared->stages[s];
        if (stage.info == &info && stage.buffer_count == info.buffers.size()) {
            return &stage;
        }
    }
    return nullptr;
}

} // namespace

AspectHints ProjectionAspectHints(std::span<const float, 16> m) {
    // The fourth element of each group of four tells the kinds apart: 0, 0, 0, 1 is orthographic,
    // while 1 or -1 in m[11] is a perspective divide by depth. An identity matrix passes as
    // orthographic too, but its scale ratio of 1 keeps it from setting keep_buffer.
    const bool ortho = m[11] == 0.0f && m[15] == 1.0f;
    AspectHints hints;
    hints.clamp_scissor = m[3] == 0.0f && m[7] == 0.0f && (std::fabs(m[11]) == 1.0f || ortho);
    const float hx = std::hypot(m[0], m[1]);
    const float hy = std::hypot(m[4], m[5]);
    // An orthographic matrix for 1920x1080 scales by 2/1920 and 2/1080, and their ratio is
    // 1080/1920 = 0.5625. A 4:3 screen gives 0.75 and fails. The tests for hx and hy above zero
    // also keep the division from a zero divisor.
    hints.keep_buffer =
        ortho && hints.clamp_scissor && hx > 0.0f && hy > 0.0f && std::fabs(hx / hy - 0.5625f) < 0.002f;
    return hints;
}

bool DepthTestActive(const AmdGpu::Regs& regs) {
    return (regs.reg_array[RegNumber(AmdGpu::Reg::DB_DEPTH_CONTROL)] & 2u) != 0 &&
           regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] != 0 &&
           (regs.reg_array[RegNumber(AmdGpu::Reg::DB_Z_INFO)] & 3u) != 0;
}

void Rasterizer::NotePendingGpuWrite(u64 address, u64 size) {
    if (!draw_pipe || size == 0) {
        return;
    }
    // The range is stored with the pipe's current write position, which PendingWriteOverlaps later
    // sets against the consumer's position to tell queued writes from those already replayed.
    // Without a pipe nothing is queued, hence the early return.
    pending_gpu_writes.Note(address, size, draw_pipe->WritePos());
}

bool Rasterizer::PendingWriteOverlaps(u64 address, u64 size) {
    return draw_pipe && pending_gpu_writes.Overlaps(address, size, draw_pipe->ConsumerPos());
}

void Rasterizer::CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared, RingBindings& out) {
    const PreparedStage* stage = PreparedStageOf(info, prepared);
    const auto& limits = instance.GetProperties().limits;
    // One ring copy may be bound as a uniform or as a storage buffer, so its offset has to suit
    // both. Vulkan's alignment limits are powers of two, so the larger satisfies the smaller: 64
    // and 16 give 64.
    const u64 alignment = std::max<u64>(limits.minUniformBufferOffsetAlignment, limits.minStorageBufferOffsetAlignment);
    const auto copy = [&](u32 index, u64 length, u64 guest, const void* host) {
        // A full list is no error: the buffer just gets no entry, and FindRingBinding then returns
        // null for it.
        if (out.count == out.items.size()) {
            return;
        }
        const std::optional<u64> offset = constant_ring->Copy(length, alignment, [&](u8* to) {
            // A host pointer marks a flattened buffer that already lies in our own memory, and the
            // guest address is then 0. Other copies read guest memory, which may be unmapped at
            // any time.
            if (host) {
                std::memcpy(to, host, length);
            } else if (!Core::GuardedRead(to, reinterpret_cast<const void*>(guest), length)) {
                // The clamped range is mapped through, so one guarded read
                // takes it; a page unmapped since reads as zeros this way.
                memory_manager->CopySparseMemory(guest, to, length);
            }
        });
        if (offset) {
            out.items[out.count++] = {index, static_cast<u32>(length), *offset, guest};
        }
    };
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_type == Shader::BufferType::Flatbuf) {
            const std::span<const u32> flat = info.flattened_ud_buf;
            if (!flat.empty()) {
                copy(i, flat.size_bytes(), 0, flat.data());
            }
            continue;
        }
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = stage ? stage->buffers[i] : resource.GetSharp(info);
        const u64 address = sharp.base_address;
        // In 64 bits: num_records x stride overflows 32.
        u64 size = sharp.GetSize();
        if (address == 0 || size == 0) {
            continue;
        }
        // Clamping can shrink the range to nothing, which is why size is tested against zero again
        // below.
        size = memory_manager->ClampRangeSize(address, size);
        // A written buffer is not copied, as the shader's writes would land in the ring instead of
        // the guest's memory. Its range is noted so that later reads overlapping it, in this draw
        // or the next ones, are not copied too early.
        if (resource.is_written) {
            NotePendingGpuWrite(address, size);
            continue;
        }
        // A copy is right only if the CPU's view of the range is current. The first check covers
        // writes the buffer cache knows of, the second those still queued in the draw pipe. A
        // buffer of exactly 16384 bytes is still copied.
        if (size == 0 || size > kMaxRingCopy || buffer_cache->IsRegionGpuModified(address, size) ||
            PendingWriteOverlaps(address, size)) {
            continue;
        }
        copy(i, size, address, nullptr);
    }
}

const Rasterizer::RingBinding* Rasterizer::FindRingBinding(const Shader::Info& info, u32 i) const {
    for (u32 s = 0; s < num_ring_spans; ++s) {
        const RingSpan& span = ring_spans[s];
        if (span.info != &info) {
            continue;
        }
        for (u32 k = 0; k < span.count; ++k) {
            if (span.bindings[k].buffer_index == i) {
                return &span.bindings[k];
            }
        }
        // The first span with this Info settles the search; a buffer missing from it counts as not
        // copied.
        return nullptr;
    }
    return nullptr;
}

void Rasterizer::BindRingBuffer(const Shader::Info& info, const RingBinding& ring, Shader::Backend::Bindings& bindings,
                                Shader::PushData& push, u32& index) {
    const u8* const data = constant_ring->Data(ring.offset);
    if (FrameCapture::state != 0) {
        FrameCapture::Buffer(info.pgm_hash, ring.buffer_index, ring.guest_address, data, ring.size);
    }
    // 64 bytes are the 16 floats of a matrix. When a condition fails, the two hints keep the
    // values they had before the call.
    if (wide_scene && ring.buffer_index == 0 && info.stage == Shader::HwStage::Vertex && ring.size >= 64 &&
        !DepthTestActive(RecordingRegs())) {
        std::array<float, 16> m;
        std::memcpy(m.data(), data, sizeof(m));
        const AspectHints hints = ProjectionAspectHints(m);
        aspect_clamp_scissor = hints.clamp_scissor;
        aspect_keep_buffer = hints.keep_buffer;
    }
    if (info.buffers[ring.buffer_index].buffer_type == Shader::BufferType::Guest) {
        // The copy, not the guest address: the game may have written the
        // next draw's constants there, or unmapped them, since posting.
        if (ring.size == kMotionConstantsSize && gbuffer_draw && ring.guest_address < kGuestAddressLimit) {
            camera_motion->OnConstants(reinterpret_cast<const float*>(data));
        }
        // The descriptor starts exactly at the copy, whose offset is already aligned, so the
        // shader has no remainder to add. Flattened buffers take no push offset at all.
        push.AddOffset(bindings.buffer, 0);
    }
    WriteBufferEntry({constant_ring->Handle(), ring.offset, ring.size}, bindings, index);
}

} // namespace Vulkan
