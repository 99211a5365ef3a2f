// Buffer binding of one stage: every buffer resource, whatever memory it
// takes (a guest range through the buffer cache, a host-made copy in the
// stream buffer, a service buffer of the cache), becomes one storage-buffer
// descriptor and advances the binding, buffer and write counters by one.
#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

// Six planes of four floats, 96 bytes.
constexpr u64 kClipPlanesSize = 24 * 4;
constexpr u64 kMotionConstantsSize = 864;

// Bytes of a V#: num_records x stride, or num_records without a stride.
u64 SharpBytes(const AmdGpu::Buffer& sharp) {
    // Widened before the multiplication: 0x10000000 records of 16 bytes make 0x100000000, which
    // would wrap to 0 in 32 bits. With stride 0 the record count is already in bytes, so 256
    // records are 256 bytes.
    return sharp.stride != 0 ? u64{sharp.num_records} * sharp.stride : u64{sharp.num_records};
}

// Vulkan's null descriptor: no buffer, offset 0 and the whole-size range. It fills the slot of a
// resource with no memory behind it, so the resources after it keep their numbers.
const vk::DescriptorBufferInfo kNullBinding{vk::Buffer{}, 0, vk::WholeSize};

} // namespace

// Advances the three counters together, which keeps descriptor, buffer slot and write in step. The
// caller must have sized set_writes for the stage and reserved buffer_infos.
void Rasterizer::WriteBufferEntry(const vk::DescriptorBufferInfo& info, Shader::Backend::Bindings& bindings,
                                  u32& index) {
    buffer_infos.push_back(info);
    vk::WriteDescriptorSet& write = set_writes[index++];
    write = vk::WriteDescriptorSet{};
    write.dstBinding = bindings.binding++;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = vk::DescriptorType::eStorageBuffer;
    // Points into the list itself; a reallocation after this would leave the pointers of earlier
    // writes dangling.
    write.pBufferInfo = &buffer_infos.back();
    ++bindings.buffer;
}

// Each failure returns before WriteBufferEntry, so a false leaves the counters and descriptor
// lists as they were. Null data asks for a zeroed region.
bool Rasterizer::StreamBinding(const void* data, u64 size, Shader::Backend::Bindings& bindings, u32& index) {
    VideoCore::StreamBuffer* stream = buffer_cache->StreamBuffer();
    // A size above the whole stream buffer could not be mapped however long one waited, so it is
    // refused up front.
    if (!stream || size > stream->SizeBytes()) {
        return false;
    }
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const auto [mapped, offset] = stream->Map(size, alignment);
    if (!mapped) {
        return false;
    }
    if (data) {
        std::memcpy(mapped, data, size);
    } else {
        std::memset(mapped, 0, size);
    }
    // The bytes are in place before the commit, and the descriptor is written only after it.
    stream->Commit();
    WriteBufferEntry({stream->Handle(), offset, size}, bindings, index);
    return true;
}

// False means that a stream copy could not be made; the caller then drops the whole draw or
// dispatch, including the stages already bound. Missing guest memory is no failure and gets a null
// binding.
bool Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage*, Shader::Backend::Bindings& bindings,
                             Shader::PushData& push, u32& index) {
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const bool capturing = FrameCapture::state != 0;
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        // The search runs only while ring spans exist. A match is bound by BindRingBuffer, and the
        // switch below is skipped for that resource.
        if (const RingBinding* ring = num_ring_spans != 0 ? FindRingBinding(info, i) : nullptr) {
            BindRingBuffer(info, *ring, bindings, push, index);
            continue;
        }
        switch (resource.buffer_type) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = resource.GetSharp(info);
            const u64 base = sharp.base_address;
            const u64 size = SharpBytes(sharp);
            // Camera motion reads the constants through a host pointer: only
            // when all of them are mapped.
            if (size == kMotionConstantsSize && gbuffer_draw && base != 0 &&
                memory_manager->ClampRangeSize(base, kMotionConstantsSize) == kMotionConstantsSize) {
                // The guest address is used directly as a host pointer here, so the size and
                // mapping tests above must come first.
                camera_motion->OnConstants(reinterpret_cast<const float*>(base));
            }
            // The note copies 16 bytes, four floats, from guest memory, hence the test that all 16
            // are mapped.
            if (capturing && gbuffer_draw && info.stage == Shader::HwStage::Vertex && base != 0 &&
                memory_manager->ClampRangeSize(base, 16) == 16) {
                float first[4];
                std::memcpy(first, reinterpret_cast<const void*>(base), sizeof(first));
                char note[192];
                std::snprintf(note, sizeof(note), "\n  gb vs %08x slot %u at %#llx size %u stride %u: %g %g %g %g",
                              static_cast<u32>(info.pgm_hash), bindings.buffer, static_cast<unsigned long long>(base),
                              static_cast<u32>(size), static_cast<u32>(sharp.stride), first[0], first[1], first[2],
                              first[3]);
                FrameCapture::Note(note);
            }
            // An empty resource still takes its descriptor, or the numbers of the later ones would
            // shift. The break leaves the switch, and the loop goes on with the next resource.
            if (size == 0 || base == 0) {
                WriteBufferEntry(kNullBinding, bindings, index);
                break;
            }
            // A range that runs into unmapped memory is shortened rather than refused; the error
            // is logged and the mapped part is bound.
            const u64 clamped = ClampGuestRange(base, size);
            if (clamped != size) {
                LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, clamped, info.pgm_hash);
            }
            if (capturing) {
                FrameCapture::Buffer(info.pgm_hash, bindings.buffer, base, reinterpret_cast<const void*>(base), clamped);
            }
            // With nothing mapped, the clamped size is 0 and the cache is not asked; the empty
            // slice then ends in the null binding below.
            const RasterizerBufferCache::Slice slice =
                clamped == 0 ? RasterizerBufferCache::Slice{}
                             : buffer_cache->ObtainBuffer(base, static_cast<u32>(clamped), resource.is_written,
                                                          resource.is_formatted);
            if (!slice.buffer) {
                WriteBufferEntry(kNullBinding, bindings, index);
                break;
            }
            // Vulkan wants descriptor offsets at a multiple of the alignment, so the binding
            // starts earlier and the shader adds the difference. With offset 0x1234 and alignment
            // 0x100, adjust is 0x34, the descriptor starts at 0x1200 and its range grows by 0x34.
            const u64 adjust = slice.offset % alignment;
            if (adjust % 4 != 0) {
                LOG_WARNING("Render.Vulkan", "Buffer binding in shader {:#x} isn't dword aligned", info.pgm_hash);
            }
            push.AddOffset(bindings.buffer, static_cast<u32>(adjust));
            // Records the true offset and size, not the widened descriptor range, so the bytes
            // added for alignment do not count as accessed.
            buffer_accesses.push_back({slice.buffer, slice.offset, static_cast<u32>(clamped), resource.is_written});
            // The texture cache learns of the write by guest address, since it may hold images
            // made from the same memory.
            if (resource.is_written) {
                texture_cache->InvalidateMemoryFromGPU(base, clamped);
            }
            // Stored only when set: the flag shares a line with state the
            // bind helper reads.
            if (runtime.IsBufferAccessed(slice.buffer, slice.offset, clamped, resource.is_written)) {
                barrier_flush_needed = true;
            }
            WriteBufferEntry({slice.buffer->Handle(), slice.offset - adjust, clamped + adjust}, bindings, index);
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const std::span<const u32> flat = info.GetSharpSource().flattened;
            const u64 size = flat.size() * sizeof(u32);
            if (capturing) {
                FrameCapture::Buffer(info.pgm_hash, bindings.buffer, 0, flat.data(), size);
            }
            // Handled apart from a failed copy: empty data is valid and gets the null binding,
            // while data that does not fit the stream drops the draw.
            if (size == 0) {
                WriteBufferEntry(kNullBinding, bindings, index);
            } else if (!StreamBinding(flat.data(), size, bindings, index)) {
                return false;
            }
            break;
        }
        case Shader::BufferType::BdaPagetable:
        case Shader::BufferType::FaultBuffer: {
            // Both are bound whole from offset 0, so they need no entry in the push block's
            // offsets. A buffer the cache does not have becomes a null binding.
            const RasterizerBufferCache::Slice service = resource.buffer_type == Shader::BufferType::BdaPagetable
                                                             ? buffer_cache->BdaPageTable()
                                                             : buffer_cache->FaultBuffer();
            WriteBufferEntry(service.buffer ? vk::DescriptorBufferInfo{service.buffer->Handle(), 0,
                                                                       service.buffer->SizeBytes()}
                                            : kNullBinding,
                             bindings, index);
            break;
        }
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache->GdsBuffer();
            if (runtime.IsBufferAccessed(&gds, 0, gds.SizeBytes(), false)) {
                barrier_flush_needed = true;
            }
            WriteBufferEntry({gds.Handle(), 0, gds.SizeBytes()}, bindings, index);
            break;
        }
        case Shader::BufferType::SharedMemory: {
            // One zeroed region per workgroup, in 64 bits: the product of
            // three group counts and the LDS size does not fit 32.
            const AmdGpu::ComputeProgram& cs = RecordingCs();
            // The first factor is widened, so each product after it is in 64 bits: 512 x 512 x 1
            // groups with 32768 bytes each make 8589934592 bytes, twice what 32 bits can count.
            const u64 size = u64{cs.dim[0]} * cs.dim[1] * cs.dim[2] * cs.LdsSizeBytes();
            // A zero group count or a shader without shared memory needs no region, and an empty
            // stream mapping is avoided.
            if (size == 0) {
                WriteBufferEntry(kNullBinding, bindings, index);
            } else if (!StreamBinding(nullptr, size, bindings, index)) {
                static std::atomic<u64> dropped{0};
                if (RateLimitedWarning(dropped)) {
                    LOG_WARNING("Render.Vulkan", "Group-shared region of {} bytes for shader {:#x} does not fit",
                                size, info.pgm_hash);
                }
                return false;
            }
            break;
        }
        case Shader::BufferType::ClipPlanes: {
            const AmdGpu::Regs& regs = RecordingRegs();
            // The low six bits enable one plane each. With none set the stream buffer is left
            // alone; with a single one set all six planes are still copied, so a plane keeps its
            // place in the buffer.
            if ((regs.reg_array[RegNumber(Reg::PA_CL_CLIP_CNTL)] & 0x3F) == 0) {
                WriteBufferEntry(kNullBinding, bindings, index);
            } else if (!StreamBinding(&regs.reg_array[RegNumber(Reg::PA_CL_UCP_0_X)], kClipPlanesSize, bindings,
                                      index)) {
                return false;
            }
            break;
        }
        // An unknown type would take no descriptor and shift the numbers of those after it, so it
        // is treated as a programming error.
        default:
            UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(resource.buffer_type));
        }
    }
    return true;
}

} // namespace Vulkan
