// Compute dispatches better done by the host: a copy between two buffers
// lying over two cached images, a constant fill of a cached colour image,
// and a write into surface metadata, which is dropped. Each detection acts
// when it answers true, and the dispatch is then not recorded.
#include <cstring>

#include "common/logging/log.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

// Threads along X that a group must have before a copy or clear is replaced. The later size checks
// rest on it: 256 bytes per group is 4 bytes per thread, 128 elements per group is two per thread.
constexpr u32 kHostThreads = 64;
constexpr u64 kClearValueSize = 16;

u64 SharpSize(const AmdGpu::Buffer& sharp) {
    // With stride 0 the record count is already a byte count; otherwise 1000 records of stride 16
    // span 16000 bytes. Widening before the multiplication keeps a large product from wrapping at
    // 32 bits.
    return sharp.stride != 0 ? u64{sharp.num_records} * sharp.stride : u64{sharp.num_records};
}

// Only the low 16 bits are the thread count, so the upper half is masked off before the comparison
// with 64.
u32 GroupSizeX(const AmdGpu::ComputeProgram& cs) { return cs.num_thread[0] & 0xFFFF; }

// The shape both host replacements start from: 64 threads per group, two
// buffers, no image.
bool TwoBufferShape(const Shader::Info* info, const AmdGpu::ComputeProgram& cs) {
    return info && GroupSizeX(cs) == kHostThreads && info->buffers.size() == 2 && info->images.size() == 0;
}

bool IsGuestBuffer(const Shader::BufferResource& buffer) { return buffer.buffer_type == Shader::BufferType::Guest; }

// Bits per element of a buffer's data format; the two packed 32-bit
// formats without a size entry count as their 32-bit neighbours.
u32 BufferFormatBits(u32 format) {
    if (format == 7) {
        format = 6;
    } else if (format == 8) {
        format = 9;
    }
    return AmdGpu::NumBitsPerElement(static_cast<AmdGpu::DataFormat>(format));
}

} // namespace

// While RunDrawPacket records a dispatch, stage_cs points at the registers the packet carried; at
// other times the live ones are read.
const AmdGpu::ComputeProgram& Rasterizer::RecordingCs() const { return stage_cs ? *stage_cs : liverpool->GetCsRegs(); }

bool Rasterizer::BindResources(const ComputePipeline* pipeline) {
    if (!pipeline) {
        return true;
    }
    // The checks have side effects and short-circuit, so once one has replaced the dispatch the
    // later ones do not run. False tells the caller that there is nothing left to record, while a
    // null pipeline answers true.
    if (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) || IsComputeImageClear(pipeline)) {
        return false;
    }
    return BindStages(pipeline_cache->RecordViewOf(pipeline), 0, false);
}

bool Rasterizer::IsComputeImageCopy(const ComputePipeline* pipeline) {
    const Shader::Info* info = pipeline_cache->ComputeInfoOf(pipeline);
    if (!TwoBufferShape(info, RecordingCs())) {
        return false;
    }
    const Shader::BufferResource& b0 = info->buffers[0];
    const Shader::BufferResource& b1 = info->buffers[1];
    // One buffer must be the source and the other the destination, so equal is_written flags, both
    // read or both written, rule a copy out.
    if (!b0.is_formatted || !b1.is_formatted || b0.is_written == b1.is_written) {
        return false;
    }
    const AmdGpu::Buffer s0 = b0.GetSharp(*info);
    const AmdGpu::Buffer s1 = b1.GetSharp(*info);
    const u64 size = SharpSize(s0);
    // Each group moves 64 threads times 4 bytes, 256 bytes, so a 1 MiB buffer needs exactly 4096
    // groups along X. Any other count would cover a different part of the buffer than the
    // whole-image copy does.
    if (size != SharpSize(s1) || RecordingCs().dim[0] != size / 256) {
        return false;
    }
    const Common::SlotId image0 = texture_cache->FindImageFromRange(s0.base_address, size, true);
    const Common::SlotId image1 = texture_cache->FindImageFromRange(s1.base_address, size, false);
    if (!image0 || !image1) {
        return false;
    }
    texture_cache->TouchImage(image0);
    texture_cache->TouchImage(image1);
    const VideoCore::ImageInfo* info0 = texture_cache->Info(image0);
    const VideoCore::ImageInfo* info1 = texture_cache->Info(image1);
    // Size, pitch and bits per element must agree, and the buffers must span the whole image; only
    // then does copying the images stand for copying the bytes.
    if (!info0 || !info1 || info0->guest_size != info1->guest_size || info0->pitch != info1->pitch ||
        info0->num_bits != info1->num_bits || info0->guest_size != size) {
        return false;
    }
    const Common::SlotId source = b0.is_written ? image1 : image0;
    const Common::SlotId dest = b0.is_written ? image0 : image1;
    VideoCore::Image* source_image = texture_cache->GetImage(source);
    VideoCore::Image* dest_image = texture_cache->GetImage(dest);
    if (source_image && dest_image) {
        runtime.CopyColorAndDepth(source_image, dest_image);
    }
    return true;
}

bool Rasterizer::IsComputeMetaClear(const ComputePipeline* pipeline) {
    const Shader::Info* info = pipeline_cache->ComputeInfoOf(pipeline);
    if (!info) {
        return false;
    }
    for (u32 i = 0; i < info->buffers.size(); ++i) {
        const Shader::BufferResource& buffer = info->buffers[i];
        // A shader that also reads tracked metadata derives its output from it, so it is not a
        // plain clear and must run.
        if (IsGuestBuffer(buffer) && !buffer.is_written &&
            texture_cache->MetaClearMask(buffer.GetSharp(*info).base_address)) {
            return false;
        }
    }
    if (info->has_bitwise_xor) {
        return false;
    }
    for (u32 i = 0; i < info->buffers.size(); ++i) {
        const Shader::BufferResource& buffer = info->buffers[i];
        if (!IsGuestBuffer(buffer) || !buffer.is_written) {
            continue;
        }
        // Setting all 32 bits marks every layer the mask can hold as fast-cleared. TakeClearMark
        // later consumes the bits one layer at a time when a pass begins on the surface.
        if (u32* mask = texture_cache->MetaClearMask(buffer.GetSharp(*info).base_address)) {
            *mask = 0xFFFFFFFF;
            LOG_TRACE("Render.Vulkan", "Metadata update skipped");
            return true;
        }
    }
    return false;
}

bool Rasterizer::IsComputeImageClear(const ComputePipeline* pipeline) {
    const Shader::Info* info = pipeline_cache->ComputeInfoOf(pipeline);
    if (!TwoBufferShape(info, RecordingCs())) {
        return false;
    }
    const Shader::BufferResource& b0 = info->buffers[0];
    const Shader::BufferResource& b1 = info->buffers[1];
    // The order is fixed here: buffer 0 is the raw source of the clear value, buffer 1 the
    // formatted destination.
    if (b0.is_written || b0.is_formatted || !b1.is_written || !b1.is_formatted) {
        return false;
    }
    const AmdGpu::Buffer s0 = b0.GetSharp(*info);
    const AmdGpu::Buffer s1 = b1.GetSharp(*info);
    if (SharpSize(s0) != kClearValueSize) {
        return false;
    }
    const u32 bits = BufferFormatBits(s1.data_format);
    const u64 size = SharpSize(s1);
    // Each group fills 128 elements. A 1920x1080 surface of 32 bits is 8294400 bytes, which takes
    // 16200 groups: 16200 * 4 * 128.
    if (u64{RecordingCs().dim[0]} * (bits / 8) * 128 != size) {
        return false;
    }
    const Common::SlotId id = texture_cache->FindImageFromRange(s1.base_address, size, false);
    if (!id) {
        return false;
    }
    texture_cache->TouchImage(id);
    const VideoCore::ImageInfo* image_info = texture_cache->Info(id);
    // The fill must cover the whole image at the same element size. Depth images are refused
    // because the value below is passed as a colour clear.
    if (!image_info || image_info->guest_size != size || image_info->num_bits != bits || image_info->props.is_depth) {
        return false;
    }
    // The clear value is guest memory: read only once it is known mapped,
    // otherwise the dispatch runs as the guest wrote it.
    if (memory_manager->ClampRangeSize(s0.base_address, kClearValueSize) != kClearValueSize) {
        return false;
    }
    vk::ClearValue value{};
    std::memcpy(value.color.uint32.data(), reinterpret_cast<const void*>(s0.base_address), kClearValueSize);
    if (VideoCore::Image* image = texture_cache->GetImage(id)) {
        runtime.ClearImage(image, {0, 0, image_info->levels, image_info->layers}, value);
    }
    return true;
}

} // namespace Vulkan
