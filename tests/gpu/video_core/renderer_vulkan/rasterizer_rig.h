// A rasterizer on the device over a texture cache of real images and fake
// pipelines: what the pass-begin and draw-filter probes share.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shader_recompiler/info.h"
#include "scripted_scene.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/image.h"
#include "vk_probe_facts.h"

namespace rig {

using VideoCore::Image;
using VideoCore::ImageInfo;
using AmdGpu::Reg;
using namespace Vulkan::TargetRegs;

// Wires a real rasterizer, scheduler and runtime to fake caches that answer from plain fields and
// log what was asked of them. The Rig constructor registers a colour and a depth image, hands the
// caches to the rasterizer and keeps raw pointers to them for scripting. A probe then writes
// registers through Reg, Color or Depth, obtains a render state from Begin, records an empty pass
// with Record and reads a pixel back with ReadTexel.
constexpr u32 kSize = 16;
// Ids are positions plus one, so these two hold because the Rig constructor adds the colour image
// first and the depth image second.
constexpr u32 kColorId = 1;
constexpr u32 kDepthId = 2;

// Describes a single-level 2D image at 4 bytes per texel: a 16x16 image with one layer takes 16 *
// 16 * 4 = 1024 guest bytes. The sample count does not enter the guest size.
inline ImageInfo Describe(vk::Format format, u32 width, u32 height, u64 address = 0x100000, u32 layers = 1,
                          u32 samples = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.layers = layers;
    info.num_samples = samples;
    info.num_fragments = samples;
    info.props.is_depth = format == vk::Format::eD32Sfloat || format == vk::Format::eD32SfloatS8Uint;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    info.mips_layout[0].pitch = width;
    info.mips_layout[0].height = height;
    info.guest_address = address;
    info.num_bits = 32;
    info.guest_size = width * height * 4 * layers;
    return info;
}

// Answers pipeline queries from its public fields whatever pipeline is passed in, so a probe
// scripts the next draw or dispatch by assigning them beforehand.
class Pipelines final : public Vulkan::RasterizerPipelines {
public:
    Vulkan::PipelineTargets TargetsOf(const Vulkan::GraphicsPipeline*) const override { return targets; }
    const Vulkan::ComputePipeline* GetComputePipeline() override {
        // The object's own address serves as a non-null handle; it is no real ComputePipeline and
        // must not be dereferenced. Leaving compute_info null means there is no compute pipeline
        // to dispatch.
        return compute_info ? reinterpret_cast<const Vulkan::ComputePipeline*>(this) : nullptr;
    }
    const Shader::Info* ComputeInfoOf(const Vulkan::ComputePipeline*) const override { return compute_info; }
    RecordView RecordViewOf(const Vulkan::GraphicsPipeline*) const override { return view; }
    RecordView RecordViewOf(const Vulkan::ComputePipeline*) const override { return compute_view; }
    void BindPipelineResources(const Vulkan::GraphicsPipeline*, std::vector<vk::WriteDescriptorSet>& writes,
                               const Shader::PushData& push) override {
        Keep(writes, push);
    }
    void BindPipelineResources(const Vulkan::ComputePipeline*, std::vector<vk::WriteDescriptorSet>& writes,
                               const Shader::PushData& push) override {
        Keep(writes, push);
        // Runs while the caller's arrays are still alive, so the hook can follow the pointers
        // inside the writes.
        if (compute_bind) {
            compute_bind(writes, push);
        }
    }
    // The last bound writes (with copies of their buffer infos) and block.
    void Keep(const std::vector<vk::WriteDescriptorSet>& writes, const Shader::PushData& push) {
        bound_writes = writes;
        bound_infos.clear();
        for (const vk::WriteDescriptorSet& write : writes) {
            // The copied writes still point at the caller's buffer infos, which may be gone after
            // the bind, hence a copy by value. Writes without one get an empty entry so that
            // bound_infos[i] matches bound_writes[i]; of an array of infos just the first is kept.
            bound_infos.push_back(write.pBufferInfo ? *write.pBufferInfo : vk::DescriptorBufferInfo{});
        }
        bound_push = push;
        ++binds;
    }
    Vulkan::PipelineTargets targets{};
    const Shader::Info* compute_info = nullptr;
    RecordView view{};
    RecordView compute_view{};
    std::function<void(std::vector<vk::WriteDescriptorSet>&, const Shader::PushData&)> compute_bind;
    std::vector<vk::WriteDescriptorSet> bound_writes;
    std::vector<vk::DescriptorBufferInfo> bound_infos;
    Shader::PushData bound_push{};
    u32 binds = 0;
};

// Real images found by guest address and binding type; without an image at
// the address, the first colour image (id 1) or the first depth image (id 2).
class Textures final : public Vulkan::RasterizerTextureCache {
public:
    Textures(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_) : instance(instance_), runtime(runtime_) {}
    // Adds an image; its id is its position plus one.
    Common::SlotId Add(const ImageInfo& info) {
        // A deque keeps references from Get valid when later images are appended.
        images.emplace_back(instance, &runtime, views, info);
        marks.push_back(0);
        return Common::SlotId{static_cast<u32>(images.size())};
    }
    Image& Get(Common::SlotId id) { return images[id.index - 1]; }
    const Image& Get(Common::SlotId id) const { return images[id.index - 1]; }

    Common::SlotId FindImage(VideoCore::TextureCache::ImageDesc& desc, bool) override {
        ++finds;
        if (find_texture) {
            return find_texture(desc);
        }
        // The address alone is ambiguous, as the two images Rig adds share the default one, so the
        // kind of target decides between them.
        const bool depth = desc.type == VideoCore::TextureCache::BindingType::DepthTarget;
        for (u32 i = 0; i < images.size(); ++i) {
            if (images[i].info.guest_address == desc.info.guest_address && images[i].info.props.is_depth == depth) {
                return Common::SlotId{i + 1};
            }
        }
        return Common::SlotId{depth ? kDepthId : kColorId};
    }
    // Wants an exact start address and an image at least as large as the range; a range that
    // starts inside an image is not found. With gpu_modified_only the image must also carry
    // GpuModified and none of the dirty bits. The first match in order of addition wins.
    Common::SlotId FindImageFromRange(u64 address, u64 size, bool gpu_modified_only) override {
        for (u32 i = 0; i < images.size(); ++i) {
            const ImageInfo& info = images[i].info;
            const bool clean_modified = (images[i].flags & VideoCore::GpuModified) &&
                                        !(images[i].flags & VideoCore::kDirtyBits);
            if (info.guest_address == address && info.guest_size >= size && (!gpu_modified_only || clean_modified)) {
                return Common::SlotId{i + 1};
            }
        }
        return {};
    }
    void TouchImage(Common::SlotId) override { ++touches; }
    void InvalidateMemoryFromGPU(u64 address, u64 size) override { gpu_writes.emplace_back(address, size); }
    u32 BindingMarks(Common::SlotId id) const override { return marks[id.index - 1]; }
    void SetBindingMarks(Common::SlotId id, u32 value) override { marks[id.index - 1] = value; }
    const ImageInfo* Info(Common::SlotId id) const override { return &Get(id).info; }
    vk::ImageLayout Layout(Common::SlotId id) const override { return Get(id).backing->state.layout; }
    vk::ImageView FindRenderTarget(Common::SlotId id, const VideoCore::TextureCache::ImageDesc&) override {
        return View(id);
    }
    vk::ImageView FindDepthTarget(Common::SlotId id, const VideoCore::TextureCache::ImageDesc&) override {
        return View(id);
    }
    bool Transit(Common::SlotId id, vk::ImageLayout layout, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                 std::optional<VideoCore::SubresourceRange> range) override {
        transits.push_back(layout);
        return runtime.Transit(&Get(id), layout, stage, access, range);
    }
    // Returns a pointer into the map, through which the caller can change the mask; map nodes do
    // not move, so it stays valid while other addresses are added.
    u32* MetaClearMask(u64 address) override {
        const auto it = meta.find(address);
        return it == meta.end() ? nullptr : &it->second;
    }
    bool IsLive(Common::SlotId id) const override { return !dead.contains(id.index); }
    bool IsCurrent(Common::SlotId id) const override { return !dirty.contains(id.index); }
    VideoCore::Image* GetImage(Common::SlotId id) override {
        // An empty id, an index beyond the list and a freed image give null before Get can be
        // reached.
        return no_images || !id || id.index > images.size() || dead.contains(id.index) ? nullptr : &Get(id);
    }
    void DiagDumpImage(Common::SlotId id, const char* tag) override { dumps.emplace_back(id.index, tag); }
    void SetGpuThreadRunner(VideoCore::TextureCache::GpuThreadRunner runner) override {
        gpu_thread_runner = std::move(runner);
    }
    void SetImageFreeHandler(VideoCore::TextureCache::ImageFreeHandler handler) override {
        free_handler = std::move(handler);
    }
    // The cache frees the image: the id names nothing from now on.
    void Free(Common::SlotId id) {
        // Marked dead before the handler runs, so a query from inside it already sees the id as
        // gone, while the Image itself stays in the deque for the handler to read.
        dead.insert(id.index);
        if (free_handler) {
            free_handler(Get(id));
        }
    }

    u64 ImageGeneration() const override { return generation; }
    // Logs the requested range and echoes it, but the view is the image's own one from View, not
    // one built from the description.
    TextureView FindTexture(Common::SlotId id, const VideoCore::TextureCache::ImageDesc& desc,
                            VideoCore::TextureCache::ViewMemo*, bool) override {
        texture_ranges.push_back(desc.view_info.range);
        return {View(id), desc.view_info.range};
    }
    vk::Sampler GetSampler(const AmdGpu::Sampler& sharp, AmdGpu::BorderColorBuffer, bool, float lod_bias) override {
        sampler_sharps.push_back(sharp);
        sampler_biases.push_back(lod_bias);
        return {};
    }

    Common::SlotId Replacement(Common::SlotId id) override {
        const auto it = replacements.find(id.index);
        return it == replacements.end() ? Common::SlotId{} : it->second;
    }
    void NoteSampled(Common::SlotId id, bool storage) override { sampled.emplace_back(id.index, storage); }

    vk::ImageView View(Common::SlotId id) {
        Image& image = Get(id);
        VideoCore::ImageViewInfo info{};
        info.format = image.info.pixel_format;
        return image.FindView(info, false).image_view;
    }

    const Vulkan::Instance& instance;
    Vulkan::Runtime& runtime;
    // Images are constructed with this pool, so it is declared before them and destroyed after
    // them.
    Common::SlotVector<VideoCore::ImageView> views;
    std::deque<Image> images;
    std::vector<u32> marks;
    std::map<u64, u32> meta;
    std::set<u32> dead;
    // Images that need a refresh before use.
    std::set<u32> dirty;
    std::vector<vk::ImageLayout> transits;
    // Diagnostic dumps asked for: image id and tag.
    std::vector<std::pair<u32, std::string>> dumps;
    std::vector<std::pair<u64, u64>> gpu_writes;
    u32 finds = 0;
    u32 touches = 0;
    // The runtime's operations are not reached (images out of range).
    bool no_images = false;
    VideoCore::TextureCache::GpuThreadRunner gpu_thread_runner;
    VideoCore::TextureCache::ImageFreeHandler free_handler;
    // Texture binding: the lookup of texture descriptions (none: by address
    // as above), the generation, the view ranges and S#s asked for.
    std::function<Common::SlotId(const VideoCore::TextureCache::ImageDesc&)> find_texture;
    u64 generation = 0;
    std::vector<VideoCore::SubresourceRange> texture_ranges;
    std::vector<AmdGpu::Sampler> sampler_sharps;
    std::vector<float> sampler_biases;
    // Images the cache replaced, by old id; the usage bits noted per id.
    std::map<u32, Common::SlotId> replacements;
    std::vector<std::pair<u32, bool>> sampled;
};

// A profiler that keeps its label map and the ids of its frame slot.
class Profiler final : public Vulkan::GpuProfiler {
public:
    static constexpr std::size_t kSlotTimestamps = 4095;
    bool HasLabel(u64 id) const override { return labels.contains(id); }
    void AddLabel(u64 id, std::string text) override { labels.emplace(id, std::move(text)); }
    void WriteTimestamp(u64 id) override {
        // A full slot drops further timestamps and counts them: after 4095 ids the next call
        // leaves ids unchanged and raises dropped to 1.
        if (ids.size() >= kSlotTimestamps) {
            ++dropped;
            return;
        }
        ids.push_back(id);
    }
    std::map<u64, std::string> labels;
    std::vector<u64> ids;
    u32 dropped = 0;
};

// Members are constructed in declaration order and destroyed in reverse: the scheduler comes
// before the runtime, which is built on it, and the rasterizer last because it uses the ones above
// it.
struct Rig {
    using BufferCacheMaker = std::function<std::unique_ptr<Vulkan::RasterizerBufferCache>(Vulkan::Scheduler&)>;
    explicit Rig(const Vulkan::Instance& instance_, u32 width = kSize, u32 height = kSize,
                 vk::Format color_format = vk::Format::eR8G8B8A8Unorm, const BufferCacheMaker& make_buffers = {})
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler) {
        Vulkan::RasterizerParts parts;
        if (make_buffers) {
            parts.buffer_cache = make_buffers(scheduler);
        }
        auto p = std::make_unique<Pipelines>();
        // Ownership moves into parts and on to the rasterizer; the raw pointer is good until r is
        // reset.
        pipelines = p.get();
        parts.pipeline_cache = std::move(p);
        auto t = std::make_unique<Textures>(instance, runtime);
        textures = t.get();
        textures->Add(Describe(color_format, width, height));
        textures->Add(Describe(vk::Format::eD32Sfloat, kSize, kSize));
        parts.texture_cache = std::move(t);
        // The scene targets and the upscaler answer as the real ones until a
        // scenario scripts them.
        kwtest::WithScriptedScene(parts);
        r = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool,
                                                std::move(Vulkan::WithInertCaches(parts, instance)));
        r->command_trace = &trace;
        pipelines->targets.color_mask = 1;
    }
    ~Rig() {
        // Queued transitions name the images: they run before the images go.
        runtime.FlushBarriers();
        // Finishes work that uses the images before the reset destroys the caches owning them. The
        // second Finish runs whatever the teardown itself left with the scheduler, which must
        // still exist.
        scheduler.Finish();
        r.reset();
        scheduler.Finish();
    }
    // Gives write access to a register by its index in reg_array. Inside Rig, a plain Reg call
    // means this method while Reg:: still names the AmdGpu type, because lookup before :: ignores
    // functions.
    u32& Reg(u32 index) { return liverpool.regs.reg_array[index]; }
    // The dispatch commands recorded so far, direct and indirect.
    u32 Dispatches() const {
        return static_cast<u32>(std::count_if(trace.lines.begin(), trace.lines.end(), [](const std::string& line) {
            return line.starts_with("dispatch");
        }));
    }
    // Colour target 0: 8_8_8_8 unorm, CMASK at 0x20000.
    void Color() {
        Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = 1u << 4;
        Reg(RegNumber(Reg::CB_TARGET_MASK)) = 0xF;
        // Bases are in units of 256 bytes: 0x1000 is address 0x100000, the default of Describe, so
        // the colour image can be found by address. The CMASK base 0x200 becomes 0x20000 in the
        // same way.
        Reg(RegNumber(Reg::CB_COLOR_BASE)) = 0x1000;
        Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorInfoOffset) = 10u << 2;
        Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorCmaskOffset) = 0x200;
        Reg(RegNumber(Reg::CB_COLOR_BASE) + 11) = 0x80FF4020;
    }
    // Depth target: Z_32_FLOAT, HTILE at 0x30000, the test on.
    void Depth(u32 control) {
        Reg(RegNumber(Reg::DB_Z_INFO)) = 3;
        // In the same units this is 0x80000, where Rig puts no image, so a depth lookup there
        // falls back to kDepthId.
        Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)) = 0x800;
        Reg(RegNumber(Reg::DB_HTILE_DATA_BASE)) = 0x300;
        Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = control;
    }
    const Vulkan::GraphicsPipeline* Pipeline() { return reinterpret_cast<const Vulkan::GraphicsPipeline*>(this); }
    Vulkan::RenderState Begin() {
        r->PrepareRenderState(Pipeline());
        return r->BeginRendering(Pipeline());
    }
    // Records the pass (opened and closed) after the queued transitions.
    void Record(const Vulkan::RenderState& state) {
        // Transitions have to be recorded ahead of the pass, since Vulkan does not allow image
        // layout changes inside one.
        runtime.FlushBarriers();
        scheduler.BeginRendering(state);
        scheduler.EndRendering();
    }
    // The first texel of the image's level 0 (one layer, one aspect), after
    // the recorded work.
    u32 ReadTexel(Common::SlotId id, u32 layer = 0, vk::ImageAspectFlags aspect = {}) {
        Image& image = textures->Get(id);
        // Sized for the fixed 16x16 region at 4 bytes per texel, 1024 bytes; smaller images or
        // wider texels do not fit this helper.
        VideoCore::Buffer out(instance, 0, kSize * kSize * 4, VideoCore::MemoryType::HostUncached, "Out");
        vk::BufferImageCopy region{};
        // An empty aspect falls back to the image's full mask; a depth-stencil image needs one
        // named, as a buffer copy takes a single aspect.
        region.imageSubresource = {aspect ? aspect : image.aspect_mask, 0, layer, 1};
        region.imageExtent = vk::Extent3D{kSize, kSize, 1};
        runtime.DownloadImage(&image, &out, std::span(&region, 1));
        // The order matters: queued barriers are recorded, then the one that makes the copy
        // visible to the host, then Finish waits for the GPU. Invalidate drops stale CPU cache
        // lines before the mapping is read.
        runtime.FlushBarriers();
        scheduler.Record([](vk::CommandBuffer cmdbuf) { probe::HostBarrier(cmdbuf); });
        scheduler.Finish();
        out.Invalidate(0, out.SizeBytes());
        u32 texel = 0;
        std::memcpy(&texel, out.Mapped().data(), 4);
        return texel;
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool liverpool;
    Pipelines* pipelines = nullptr;
    Vulkan::CommandTrace trace;
    Textures* textures = nullptr;
    std::unique_ptr<Vulkan::Rasterizer> r;
};

} // namespace rig
