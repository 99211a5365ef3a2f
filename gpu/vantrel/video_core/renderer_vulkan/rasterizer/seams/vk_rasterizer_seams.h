// The rasterizer's view of the caches it drives: the buffer cache (GPU
// buffers over guest memory and the GDS buffer), the texture cache (guest
// images and their surface metadata), the pipeline cache (graphics and
// compute pipelines), the draw preparation's counters and the four
// recording roads of draws and dispatches. Each is the least interface the
// rasterizer calls; the owning subsystem implements it and tests fake it.
// The inert forms answer as an empty cache does: nothing GPU-modified,
// nothing cached, no pipeline, nothing recorded.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <span>
#include <utility>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/texture_cache/readback_source.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class DrawPreparationInterface;
}

namespace VideoCore {
class Buffer;
class StreamBuffer;
} // namespace VideoCore

namespace Shader {
struct Info;
struct PushData;
namespace Gcn {
struct FetchShaderData;
}
} // namespace Shader

namespace Vulkan {

class CameraMotion;
class ComputePipeline;
class GraphicsPipeline;
class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class TemporalUpscaler;
struct PreparedDraw;
struct SubmitInfo;

// Who asked for a readback, as the texture cache reports it.
using ReadbackSource = VideoCore::ReadbackSource;

class RasterizerBufferCache {
public:
    struct Slice {
        const VideoCore::Buffer* buffer = nullptr;
        u64 offset = 0;
    };

    virtual ~RasterizerBufferCache() = default;
    // The 64 KiB GDS buffer, host-mapped.
    virtual const VideoCore::Buffer& GdsBuffer() = 0;
    // Base-2 logarithm of the device-address block size.
    virtual u32 BlockShift() const { return 16; }
    virtual Slice ObtainBuffer(u64 address, u32 size, bool written, bool formatted_access) = 0;
    virtual void InvalidateMemory(u64, u64, bool /*from_gpu_thread*/) {}
    virtual bool IsRegionGpuModified(u64, u64) { return false; }
    virtual void ReadMemory(u64, u64, bool /*try_flush*/, bool /*from_gpu_thread*/) {}
    virtual void ExtendWriteFault(u64) {}
    virtual void ProcessFaultBuffer() {}
    virtual void SubmitPendingArenaBinds(SubmitInfo&) {}
    // The stream buffer host-made bindings are copied into; null when none
    // (a stage that needs one is then not bound).
    virtual VideoCore::StreamBuffer* StreamBuffer() { return nullptr; }
    // The device-address page table and the fault buffer, whole; a null
    // buffer when the cache has none.
    virtual Slice BdaPageTable() { return {}; }
    virtual Slice FaultBuffer() { return {}; }
    // Brings the buffers a direct-memory-access stage reads up to date.
    virtual void SynchronizeDmaBuffers() {}
};

class RasterizerTextureCache {
public:
    virtual ~RasterizerTextureCache() = default;
    virtual void UnmapMemory(u64, u64) {}
    virtual void InvalidateMemory(u64, u64) {}
    virtual void InvalidateMemoryFromGPU(u64, u64) {}
    // A write of the library's own into guest memory, queued for the next
    // preparation; takes no cache lock (the writer may hold it).
    virtual void NoteBackingWrite(u64, u64) {}
    virtual bool ResolveReadbacks(u64, u64, bool /*from_gpu_thread*/, ReadbackSource) { return false; }
    // Who runs readback waits for threads that must not drive the scheduler.
    virtual void SetGpuThreadRunner(VideoCore::TextureCache::GpuThreadRunner) {}
    // Who is told of every image the cache frees.
    virtual void SetImageFreeHandler(VideoCore::TextureCache::ImageFreeHandler) {}
    // Whether an image (GPU-modified and clean, with the flag) starts at the
    // address and covers the range.
    virtual bool HasImageFromRange(u64, u64, bool /*gpu_modified_only*/) { return false; }
    // Sets the clear value of the metadata surface at exactly this address
    // to all ones (no known clear); false when none is registered there.
    virtual bool ForgetMetaClear(u64) { return false; }
    virtual void ProcessDownloadImages() {}
    virtual void RunGarbageCollector() {}

    // Render targets. The generation changes whenever an image is
    // registered or unregistered.
    virtual u64 ImageGeneration() const { return 0; }
    virtual Common::SlotId FindImage(VideoCore::TextureCache::ImageDesc&, bool /*exact_format*/) { return {}; }
    virtual void TouchImage(Common::SlotId) {}
    // The image's last-use tick, as a lookup stamps it.
    virtual void SetLastUse(Common::SlotId, u64 /*tick*/) {}
    // The per-draw binding marks (bit 0 sampled, 1 target, 2 rebind, 3 storage).
    virtual u32 BindingMarks(Common::SlotId) const { return 0; }
    virtual void SetBindingMarks(Common::SlotId, u32) {}

    // Pass begin: an image's description and current layout, whether it is
    // registered, clean and tracked (no refresh needed), its refresh under
    // the cache's mutex, its target views and the queued transitions.
    virtual const VideoCore::ImageInfo* Info(Common::SlotId) const { return nullptr; }
    virtual vk::ImageLayout Layout(Common::SlotId) const { return vk::ImageLayout::eUndefined; }
    virtual bool IsCurrent(Common::SlotId) const { return true; }
    virtual void Refresh(Common::SlotId) {}
    virtual void SetBackingSamples(Common::SlotId, u32 /*samples*/) {}
    virtual vk::ImageView FindRenderTarget(Common::SlotId, const VideoCore::TextureCache::ImageDesc&) { return {}; }
    virtual vk::ImageView FindDepthTarget(Common::SlotId, const VideoCore::TextureCache::ImageDesc&) { return {}; }
    // Queues the layout change (the whole image without a range); true when
    // a barrier was queued.
    virtual bool Transit(Common::SlotId, vk::ImageLayout, vk::PipelineStageFlags2, vk::AccessFlags2,
                         std::optional<VideoCore::SubresourceRange>) {
        return false;
    }
    // The clear mask of the metadata surface at the address, null when none.
    virtual u32* MetaClearMask(u64) { return nullptr; }
    // Usage bit 1: rendered to as a colour or depth target.
    virtual void NoteTargetUse(Common::SlotId) {}
    // Whether the id still names a registered image.
    virtual bool IsLive(Common::SlotId) const { return true; }
    // The image for the transfer runtime's operations; null when none.
    virtual VideoCore::Image* GetImage(Common::SlotId) { return nullptr; }
    // The image starting at the address and covering the range (GPU-modified
    // and clean with the flag); the invalid id when none.
    virtual Common::SlotId FindImageFromRange(u64, u64, bool /*gpu_modified_only*/) { return {}; }
    // Writes the image's first level to a raw file under the diagnostics
    // directory, named with the tag.
    virtual void DiagDumpImage(Common::SlotId, const char* /*tag*/) {}

    // Texture binding: the view of a found image for the description with
    // the view's range (a null view for an image without memory), brought
    // up to date when `refresh`; and the cached sampler of an S#.
    struct TextureView {
        vk::ImageView view{};
        VideoCore::SubresourceRange range{};
    };
    virtual TextureView FindTexture(Common::SlotId, const VideoCore::TextureCache::ImageDesc&,
                                    VideoCore::TextureCache::ViewMemo*, bool /*refresh*/) {
        return {};
    }
    virtual vk::Sampler GetSampler(const AmdGpu::Sampler&, AmdGpu::BorderColorBuffer, bool /*compare*/,
                                   float /*lod_bias*/) {
        return {};
    }
    // What a cached binding is trusted on besides the flags: no invalidation
    // under way or queued, and the image's modification stamp pairs agree
    // with its view generation current.
    virtual bool HasPendingInvalidations() const { return false; }
    virtual bool StampsCurrent(Common::SlotId) const { return true; }
    // The live, registered image that replaced this one; the invalid id when
    // there is none (a link to a gone image is cleared).
    virtual Common::SlotId Replacement(Common::SlotId) { return {}; }
    // Usage bits: bit 0 sampled, bit 1 accessed as storage.
    virtual void NoteSampled(Common::SlotId, bool /*storage*/) {}

    // A recorded binding's replay check, one image lookup where the cache
    // is real: the image is live, still on the recorded backing object,
    // has none of the `stale` binding marks, is current and its stamps
    // agree.
    virtual bool Replayable(Common::SlotId id, u64 backing, u32 stale) {
        const VideoCore::Image* image = IsLive(id) ? GetImage(id) : nullptr;
        return image && reinterpret_cast<u64>(image->backing) == backing && !(BindingMarks(id) & stale) &&
               IsCurrent(id) && StampsCurrent(id);
    }
    // The per-image steps of texture binding, each one call where the cache
    // is real. MarkBound: a found image taken for a binding: the last-use
    // tick stamped first when `stamp` (an entry's binding, which skipped the
    // lookup that stamps it), its replacement followed, the image bound is
    // touched and gets binding mark bit 0 (and bit 3 when it already had bit
    // 0 and the binding writes); answers the id bound.
    virtual Common::SlotId MarkBound(Common::SlotId id, bool written, bool stamp, u64 tick) {
        if (stamp) {
            SetLastUse(id, tick);
        }
        if (const Common::SlotId replacement = Replacement(id)) {
            id = replacement;
        }
        TouchImage(id);
        u32 marks = BindingMarks(id);
        if ((marks & RenderTargets::kMarkSampled) && written) {
            marks |= RenderTargets::kMarkStorage;
        }
        SetBindingMarks(id, marks | RenderTargets::kMarkSampled);
        return id;
    }
    // After a draw: each image of the list touched and its binding marks
    // cleared, in list order.
    virtual void ClearBindingMarks(std::span<const Common::SlotId> ids) {
        for (const Common::SlotId id : ids) {
            TouchImage(id);
            SetBindingMarks(id, 0);
        }
    }
    // ResolveBinding: the image touched and its binding marks; unless they
    // hold the rebind mark, also its view for the description (as
    // FindTexture) and, with a view, its description and backing object.
    struct BindingView {
        u32 marks = 0;
        TextureView view{};
        const VideoCore::ImageInfo* info = nullptr;
        u64 backing = 0;
    };
    virtual BindingView ResolveBinding(Common::SlotId id, const VideoCore::TextureCache::ImageDesc& desc,
                                       VideoCore::TextureCache::ViewMemo* memo, bool refresh) {
        TouchImage(id);
        BindingView out;
        out.marks = BindingMarks(id);
        if (out.marks & RenderTargets::kMarkRebind) {
            return out;
        }
        out.view = FindTexture(id, desc, memo, refresh);
        if (out.view.view) {
            out.info = Info(id);
            const VideoCore::Image* image = GetImage(id);
            out.backing = image ? reinterpret_cast<u64>(image->backing) : 0;
        }
        return out;
    }
    // SampleTransit: the usage bit of the access (NoteSampled), then the
    // layout change (Transit); true when a barrier was queued.
    virtual bool SampleTransit(Common::SlotId id, bool storage, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                               vk::AccessFlags2 access, std::optional<VideoCore::SubresourceRange> range) {
        NoteSampled(id, storage);
        return Transit(id, layout, stage, access, range);
    }
    // ResolveBinding and the SampleTransit of a plain read in one call, for
    // a texture binding that is neither storage nor bound as a target or
    // written texture in this draw: the view's range is brought into the
    // read-only layout of a colour or a depth image. Declines (false), with
    // nothing done, when the marks hold the target, rebind or storage mark,
    // or when `proxy_eligible` and the image has a scene proxy: the caller
    // then takes the steps one by one.
    struct SampledView {
        BindingView binding{};
        vk::ImageLayout layout = vk::ImageLayout::eShaderReadOnlyOptimal;
        bool barrier = false;
    };
    virtual bool ResolveSampled(Common::SlotId id, const VideoCore::TextureCache::ImageDesc& desc,
                                VideoCore::TextureCache::ViewMemo* memo, bool refresh, bool proxy_eligible,
                                SampledView& out) {
        constexpr u32 kDecline = RenderTargets::kMarkTarget | RenderTargets::kMarkRebind | RenderTargets::kMarkStorage;
        const VideoCore::Image* image = GetImage(id);
        if ((BindingMarks(id) & kDecline) || (proxy_eligible && image && image->proxy)) {
            return false;
        }
        out.binding = ResolveBinding(id, desc, memo, refresh);
        if (!out.binding.view.view) {
            return true;
        }
        const bool depth = out.binding.info && out.binding.info->IsDepthStencil();
        out.layout = depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal : vk::ImageLayout::eShaderReadOnlyOptimal;
        out.barrier = SampleTransit(id, false, out.layout, vk::PipelineStageFlagBits2::eAllCommands,
                                    vk::AccessFlagBits2::eShaderRead, out.binding.view.range);
        return true;
    }
    // MarkBound (stamped) and ResolveSampled of one image in one step, for
    // a call whose images all came from their entries and none of which is
    // written, so that marking the later images first would change nothing
    // that this one's steps read; over a run of such bindings in order, in
    // one call. A request without an image is passed over (its view stays
    // as it was). Stops, with nothing done for that request, where the
    // steps could do more than mark, take the remembered view and
    // transition: a forward link, a scene proxy, the target, rebind or
    // storage mark, no usable view memo, an image the lookup would prepare.
    // Answers the number of requests done; the caller then marks the one it
    // stopped at and the remaining images first, as the steps one by one do.
    struct SampledRequest {
        Common::SlotId id{};
        VideoCore::TextureCache::ViewMemo* memo = nullptr;
    };
    virtual u32 BindSampledRun(std::span<const SampledRequest> /*run*/, u64 /*tick*/, bool /*refresh*/,
                               SampledView* /*out*/) {
        return 0;
    }

    // What a replayed sampled binding leaves on its image, as a lookup and
    // a binding would: the last-use tick, the touch, the binding mark and
    // the sampled usage bit; answers the image's description.
    virtual const VideoCore::ImageInfo* MarkSampled(Common::SlotId id, u64 tick, u32 mark) {
        SetLastUse(id, tick);
        TouchImage(id);
        SetBindingMarks(id, BindingMarks(id) | mark);
        NoteSampled(id, false);
        return Info(id);
    }
};

class RasterizerPipelines {
public:
    virtual ~RasterizerPipelines() = default;
    // Null while the pipeline is still being compiled.
    virtual const GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams, const PreparedDraw*) { return nullptr; }
    // The prepared draw the last graphics lookup settled on, possibly null.
    virtual const PreparedDraw* CurrentPreparedDraw() const { return nullptr; }
    virtual const ComputePipeline* GetComputePipeline() { return nullptr; }
    // The colour-target mask, sample counts and motion flag of a pipeline.
    virtual PipelineTargets TargetsOf(const GraphicsPipeline*) const { return {}; }
    // The shader description of a compute pipeline; null when unknown.
    virtual const Shader::Info* ComputeInfoOf(const ComputePipeline*) const { return nullptr; }

    // What draw and dispatch recording read of a pipeline: its handles, its
    // six stage slots (fragment, hull, domain, vertex, geometry, compute)
    // and its fetch-shader data. The inert answer has no handle and no stage.
    struct RecordView {
        vk::Pipeline handle{};
        vk::Pipeline square{};
        std::array<const Shader::Info*, 6> stages{};
        const Shader::Gcn::FetchShaderData* fetch = nullptr;
        bool compute = false;
    };
    virtual RecordView RecordViewOf(const GraphicsPipeline*) const { return {}; }
    virtual RecordView RecordViewOf(const ComputePipeline*) const { return {}; }
    // Records the draw's or dispatch's descriptor set and push constants.
    virtual void BindPipelineResources(const GraphicsPipeline*, std::vector<vk::WriteDescriptorSet>&,
                                       const Shader::PushData&) {}
    virtual void BindPipelineResources(const ComputePipeline*, std::vector<vk::WriteDescriptorSet>&,
                                       const Shader::PushData&) {}
    // The pipeline whose vertex inputs the vertex-buffer road reads; null
    // when it has none to offer.
    virtual const GraphicsPipeline* VertexInputsOf(const GraphicsPipeline*) const { return nullptr; }
};

// The draw preparation as the direct draw entry sees it: draws that came
// with a prepared record are counted as served by it or not. The inert form
// holds no submission record and shows the command processor no
// preparation, so no prepared draw reaches the rasterizer through it.
class RasterizerDrawPreparation {
public:
    virtual ~RasterizerDrawPreparation() = default;
    virtual void Count(bool prepared) { ++(prepared ? used : unused); }
    // A new owner of the current submission record (the prepared draws that
    // packets point to); null when none is held.
    virtual std::shared_ptr<const void> CurrentSubmission() { return {}; }
    // What the command processor hands its submissions and draws to; null
    // when draws are not prepared ahead.
    virtual AmdGpu::DrawPreparationInterface* Interface() { return nullptr; }
    u64 used = 0;
    u64 unused = 0;
};

// What the rasterizer is built from besides the device; an empty member is
// replaced by the real cache (vk_rasterizer_caches.h). WithInertCaches fills
// the members with the inert forms instead (the buffer cache's owns a
// host-mapped GDS buffer and answers every range with it). The makers give
// the scene targets and the temporal upscaler the rasterizer owns; empty,
// it makes the real ones.
struct RasterizerParts {
    std::unique_ptr<RasterizerBufferCache> buffer_cache;
    std::unique_ptr<RasterizerTextureCache> texture_cache;
    std::unique_ptr<RasterizerPipelines> pipeline_cache;
    std::unique_ptr<RasterizerDrawPreparation> draw_preparation;
    std::function<std::unique_ptr<SceneTargets>(const Instance&, Scheduler&, Runtime&, RasterizerTextureCache&)>
        scene_targets;
    std::function<std::unique_ptr<TemporalUpscaler>(const Instance&, Scheduler&, RasterizerTextureCache&, Runtime&,
                                                    CameraMotion&, SceneTargets&)>
        temporal_upscaler;
};

// The inert buffer cache: a host-mapped GDS buffer and nothing else; every
// guest range obtains that buffer at offset 0.
std::unique_ptr<RasterizerBufferCache> MakeInertBufferCache(const Instance& instance);

} // namespace Vulkan
