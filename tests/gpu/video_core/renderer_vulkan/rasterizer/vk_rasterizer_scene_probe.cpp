// Scene passes at pass begin over real images and scripted stand-ins of the
// scene targets and the upscaler: the scene-pass flag, reduced passes,
// redirection all or nothing, and the diagnostic text. One scenario per
// fresh process; nothing here records a pass.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "emulator_settings.h"
#include "rasterizer_rig.h"
#include "scripted_scene.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace rig;
using Size = Vulkan::SceneTargets::Size;

// Made-up handles that name no Vulkan object. They are only compared with the attachments of a
// returned state and must not reach a recorded command.
const vk::ImageView kProxyView{reinterpret_cast<VkImageView>(u64{0x5000})};
const vk::ImageView kUpscaledView{reinterpret_cast<VkImageView>(u64{0x6000})};

// Sets the registers and the pipeline's colour mask together, so that the two agree. All eight
// bases are rewritten on each call: a target outside the mask gets 0, and a base changed by hand
// is lost. Targets in the mask share one image, as 0x1000 is the address 0x100000 shifted right by
// 8.
void ColorTargets(Rig& rig, u32 mask) {
    rig.Reg(RegNumber(Reg::CB_COLOR_CONTROL)) = 1u << 4;
    rig.Reg(RegNumber(Reg::CB_TARGET_MASK)) = 0xFFFFFFFF;
    for (u32 n = 0; n < 8; ++n) {
        rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n) = (mask >> n) & 1 ? 0x1000 : 0;
        rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n + kColorInfoOffset) = 10u << 2;
    }
    rig.pipelines->targets.color_mask = mask;
}

void Depth(Rig& rig, bool on) {
    rig.Reg(RegNumber(Reg::DB_Z_INFO)) = on ? 3 : 0;
    rig.Reg(KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)) = on ? 0x800 : 0;
    rig.Reg(RegNumber(Reg::DB_DEPTH_CONTROL)) = on ? (0b110 | (1u << 4)) : 0;
}

// Every image eligible, proxies of one size, proxy views to render into.
void Eligible(Rig& rig, Size proxy) {
    // Replaces the four callbacks outright, so a scenario that has changed one can call this again
    // to get back to a known script.
    auto& scene = kwtest::Scripted(rig.r->GetSceneTargets());
    scene.script.eligible = [](const ImageInfo&) { return true; };
    scene.script.eligible_scene = [](const ImageInfo&) { return true; };
    scene.script.proxy_size = [proxy](const ImageInfo&, u32) { return proxy; };
    scene.script.attachment = [](Common::SlotId, const VideoCore::ImageViewInfo&) {
        return kwtest::ScriptedSceneTargets::Target{kProxyView, vk::ImageLayout::eColorAttachmentOptimal};
    };
}

void Area(const char* name, const Vulkan::RenderState& s) {
    std::printf("%s %ux%u\n", name, static_cast<u32>(s.width), static_cast<u32>(s.height));
}

// One rig serves all three passes, because the flag outlives the pass that raised it. The order
// matters: after the five-target pass the four-target one would find the flag already up. Without
// a locked size four targets leave it down; with one the first pass already reports it.
int Flag(const Vulkan::Instance& instance) {
    Rig rig(instance);
    Eligible(rig, {1920, 1080});
    ColorTargets(rig, 0b1111);
    Depth(rig, true);
    rig.Begin();
    Fact("four_targets_scene", rig.r->scene_pass);
    ColorTargets(rig, 0b11111);
    rig.Begin();
    Fact("five_targets_scene", rig.r->scene_pass);
    ColorTargets(rig, 0b1);
    Depth(rig, false);
    rig.Begin();
    Fact("single_target_later", rig.r->scene_pass);
    Fact("locked", rig.r->ScaleLocked());
    return 0;
}

int Locked(const Vulkan::Instance& instance) {
    Rig rig(instance);
    Eligible(rig, {2560, 1440});
    rig.r->GetTemporalUpscaler().render_size = {2560, 1440};
    ColorTargets(rig, 0b1);
    const Vulkan::RenderState s = rig.Begin();
    Fact("scene_pass", rig.r->scene_pass);
    // The size is packed as height * 65536 + width: 1440 * 65536 + 2560 = 94374400. Zero means
    // that the pass stays at native size.
    Fact("scene_size", rig.r->scene_size);
    Area("area", s);
    std::printf("pass_scale %.7f %.7f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);
    Fact("scale_exact", rig.r->pass_scale[0] == 2560.0f / 1920.0f && rig.r->pass_scale[1] == 1440.0f / 1080.0f);
    rig.pipelines->targets.samples = 4;
    rig.Begin();
    Fact("four_samples_locked_size", rig.r->scene_size);
    return 0;
}

// Begins one reduced pass, then tries one variation at a time. Each variation but the last is
// undone before the next, so that a size of 0 has a single cause.
int Reduced(const Vulkan::Instance& instance) {
    Rig rig(instance);
    Eligible(rig, {1280, 720});
    // The scene size a frame start would have set: raster scaling follows it.
    rig.r->GetSceneTargets().width = 1280;
    rig.r->GetSceneTargets().height = 720;
    rig.r->GetTemporalUpscaler().render_size = {1280, 720};
    // Raised by hand: no size is locked here, and one colour target would not raise it.
    rig.r->scene_pass = true;
    ColorTargets(rig, 0b1);
    Depth(rig, true);
    const Vulkan::RenderState s = rig.Begin();
    Fact("scene_size", rig.r->scene_size);
    Area("area", s);
    Fact("proxy_color", s.color_attachments[0].view == kProxyView);
    Fact("proxy_depth", s.depth_view == kProxyView);
    Fact("no_transits", rig.textures->transits.size());

    rig.pipelines->targets.samples = 4;
    rig.Begin();
    Fact("four_samples_size", rig.r->scene_size);
    rig.pipelines->targets.samples = 1;

    // Prepare and begin are called separately so that the sampled mark can be set between them.
    // The second write ORs the bit in and keeps whatever else the mark holds by then. A target
    // marked as sampled stays native: size 0 and the image's own 16x16 area.
    rig.textures->marks[kColorId - 1] = Vulkan::RenderTargets::kMarkSampled;
    rig.r->PrepareRenderState(rig.Pipeline());
    rig.textures->marks[kColorId - 1] |= Vulkan::RenderTargets::kMarkSampled;
    const Vulkan::RenderState sampled = rig.r->BeginRendering(rig.Pipeline());
    Fact("sampled_size", rig.r->scene_size);
    Area("sampled_area", sampled);
    rig.textures->marks[kColorId - 1] = 0;

    // A view of layer 1 of a two-layer target.
    rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 0x300000, 2));
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE)) = 0x3000;
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + 3) = 1 | (1u << 13);
    rig.Begin();
    Fact("layer1_size", rig.r->scene_size);
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + 3) = 0;
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE)) = 0x1000;

    auto& scene = kwtest::Scripted(rig.r->GetSceneTargets());
    // Depth answers 640x360 and colour 1280x720. One pass cannot render at two sizes, so it is not
    // reduced.
    scene.script.proxy_size = [](const ImageInfo& info, u32) {
        return info.props.is_depth ? Size{640, 360} : Size{1280, 720};
    };
    rig.Begin();
    Fact("mixed_proxies_size", rig.r->scene_size);
    Eligible(rig, {1280, 720});

    rig.r->host_fetch = true;
    // The proxies still answer 1280x720, yet the size comes out as 1080 * 65536 + 1920 = 70780800.
    rig.Begin();
    Fact("host_fetch_size", rig.r->scene_size);
    rig.r->host_fetch = false;

    rig.pipelines->targets.motion = true;
    rig.Begin();
    Fact("motion_attached", rig.r->GetObjectMotion().image_written ? 1 : 0);
    return 0;
}

int Redirect(const Vulkan::Instance& instance) {
    Rig rig(instance);
    auto& upscaler = kwtest::Scripted(rig.r->GetTemporalUpscaler());
    upscaler.fsr3_enabled = true;
    bool output = false;
    // Captures `output` by reference, so setting it later changes what the same callback hands
    // out.
    upscaler.script.redirect_color = [&](Common::SlotId, const VideoCore::ImageViewInfo&,
                                         Vulkan::TemporalUpscaler::Target& t) {
        t = {kUpscaledView, vk::ImageLayout::eColorAttachmentOptimal, 64, 32, output};
        return true;
    };
    ColorTargets(rig, 0b11);
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords) = 0x2000; // target 1 elsewhere
    // Ten passes are begun because the message about an undone redirection is expected only eight
    // times; the extra two show that it stops.
    for (u32 i = 0; i < 10; ++i) {
        const Vulkan::RenderState s = rig.Begin();
        if (i == 0) {
            Fact("undone_view_kept", s.color_attachments[0].view != kUpscaledView);
        }
    }

    // Colour 0 and the depth of a single-target pass both stand.
    ColorTargets(rig, 0b1);
    Depth(rig, true);
    upscaler.script.redirect_depth = [](Common::SlotId, Vulkan::TemporalUpscaler::Target& t) {
        // Smaller than the 64x32 colour replacement, so the pass area is 48x24. Over the 16x16
        // image the scale is 48 / 16 = 3 and 24 / 16 = 1.5.
        t = {kUpscaledView, vk::ImageLayout::eDepthAttachmentOptimal, 48, 24, false};
        return true;
    };
    const Vulkan::RenderState both = rig.Begin();
    Fact("both_stand", both.color_attachments[0].view == kUpscaledView && both.depth_view == kUpscaledView);
    Area("both_area", both);
    std::printf("both_scale %.4f %.4f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);

    // An output replacement under a viewport spanning the native screen.
    upscaler.script.redirect_depth = nullptr;
    Depth(rig, false);
    output = true;
    // Viewport scales are half extents: 960 and -540 span 1920x1080. The output replacement is
    // then measured against that screen, not the image: 64 / 1920 = 0.0333 and 32 / 1080 = 0.0296.
    rig.Reg(0xA10F) = std::bit_cast<u32>(960.0f);
    rig.Reg(0xA111) = std::bit_cast<u32>(-540.0f);
    rig.Begin();
    std::printf("output_scale %.4f %.4f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);
    // A viewport 200 wide does not span the screen, so the image's size counts again: 64 / 16 = 4
    // and 32 / 16 = 2.
    rig.Reg(0xA10F) = std::bit_cast<u32>(100.0f);
    rig.Begin();
    std::printf("output_small_viewport_scale %.4f %.4f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);
    // No viewport scale enables under CLIP_DISABLE.
    rig.Reg(0xA206) = 0;
    // The narrow viewport scale of 100 is still in its register; with the enables off it no longer
    // counts and the screen scale returns.
    rig.Reg(0xA204) = 1u << 16;
    rig.Begin();
    std::printf("output_clip_disable_scale %.4f %.4f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);
    return 0;
}

// The marker lines starting with "-- " let the test cut the output into sections, so each pass has
// to begin after its own marker.
int Text(const Vulkan::Instance& instance) {
    Rig rig(instance);
    auto& scene = kwtest::Scripted(rig.r->GetSceneTargets());
    scene.script.eligible = [](const ImageInfo& info) { return !info.props.is_depth; };
    rig.r->scene_debug = true;
    rig.pipelines->targets.vs_hash = 0x1234;
    rig.pipelines->targets.ps_hash = 0xabcdef012ull;
    ColorTargets(rig, 0b101);
    std::printf("-- not a scene pass\n");
    rig.Begin();
    std::printf("-- scene pass\n");
    rig.r->scene_pass = true;
    rig.Begin();
    Depth(rig, true);
    rig.Begin();
    std::printf("-- descriptions\n");
    std::printf("invalid %s\n", rig.r->DescribeImage(Common::SlotId{}).c_str());
    std::printf("image %s\n", rig.r->DescribeImage(Common::SlotId{kColorId}).c_str());
    // No enumerator has this value, which exercises the text for an unknown format. The real
    // format is put back because later passes use the image.
    rig.textures->Get(Common::SlotId{kColorId}).info.pixel_format = static_cast<vk::Format>(0x7777);
    std::printf("unnamed %s\n", rig.r->DescribeImage(Common::SlotId{kColorId}).c_str());
    rig.textures->Get(Common::SlotId{kColorId}).info.pixel_format = vk::Format::eR8G8B8A8Unorm;

    // Under bit 47 a slot left by an earlier draw whose image is gone is empty.
    std::printf("-- freed slot\n");
    Depth(rig, false);
    const Common::SlotId other = rig.textures->Add(Describe(vk::Format::eR8G8B8A8Unorm, 8, 8, 0x300000));
    ColorTargets(rig, 0b11);
    rig.Reg(RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords) = 0x3000;
    rig.Begin();
    // The image dies only after the pass above has put it in slot 1. With the mask back at 0b1,
    // the next pass does not refill that slot.
    rig.textures->dead.insert(other.index);
    ColorTargets(rig, 0b1);
    runtime_disabled_optimizations |= u64{1} << 47;
    rig.Begin();
    runtime_disabled_optimizations &= ~(u64{1} << 47);
    return 0;
}

// Real proxies under the locked size: the pass renders into a 2560x1440
// proxy, a binding of the image samples it, a transfer read of the native
// image resolves it first, and freeing the image returns its memory.
int Proxies(const Vulkan::Instance& instance) {
    Rig rig(instance, 1920, 1080);
    rig.r->GetTemporalUpscaler().render_size = {2560, 1440};
    ColorTargets(rig, 0b1);
    const Common::SlotId colour{kColorId};
    auto& scene = kwtest::Scripted(rig.r->GetSceneTargets());
    // The probe records on its own thread, not on the command processor's.
    scene.thread_check = nullptr;
    const Vulkan::RenderState s = rig.Begin();
    Area("area", s);
    // Freeing the image drops this entry, so its size is copied out first and the reference must
    // not be used afterwards.
    Vulkan::SceneTargets::Entry& entry = scene.Get(colour, 0);
    Fact("proxy_width", entry.image.image_ci.extent.width);
    Fact("renders_into_proxy", s.color_attachments[0].view != rig.textures->View(colour));
    const vk::ImageView target = s.color_attachments[0].view;
    const vk::ImageLayout layout = s.color_attachments[0].layout;
    // Emits the barriers still pending from pass begin, so that the proxy is in the layout the
    // rendering below names.
    rig.runtime.FlushBarriers();
    rig.scheduler.Record([target, layout](vk::CommandBuffer cmdbuf) {
        vk::RenderingAttachmentInfo attachment{};
        attachment.imageView = target;
        attachment.imageLayout = layout;
        attachment.loadOp = vk::AttachmentLoadOp::eClear;
        attachment.storeOp = vk::AttachmentStoreOp::eStore;
        // The pass has no draw; the clear alone writes the colour. Its RGBA8 bytes are ff 00 ff
        // ff, which read as the little-endian word ffff00ff.
        attachment.clearValue.color = vk::ClearColorValue{std::array<float, 4>{1.0f, 0.0f, 1.0f, 1.0f}};
        vk::RenderingInfo info{};
        info.renderArea = vk::Rect2D{{0, 0}, {2560, 1440}};
        info.layerCount = 1;
        info.colorAttachmentCount = 1;
        info.pColorAttachments = &attachment;
        cmdbuf.beginRendering(info);
        cmdbuf.endRendering();
    });
    VideoCore::ImageViewInfo view{};
    view.format = vk::Format::eR8G8B8A8Unorm;
    const auto sampled = scene.SampleProxy(colour, view);
    Fact("binding_samples_proxy", sampled && sampled->image == entry.image.image &&
                                      sampled->layout == vk::ImageLayout::eShaderReadOnlyOptimal);
    // Nothing here renders into the native image itself, so the clear colour can only arrive by
    // way of the resolve.
    std::printf("native_texel %08x\n", rig.ReadTexel(colour));
    const u64 proxy_bytes = entry.image.allocated_size;
    VmaTotalStatistics stats{};
    vmaCalculateStatistics(instance.GetAllocator(), &stats);
    const u64 with_proxy = stats.total.statistics.allocationBytes;
    rig.textures->Free(colour);
    Fact("entries_after_free", scene.EntryCount());
    rig.scheduler.Finish();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    u64 now = with_proxy;
    // Release is deferred, so pending operations are polled until the total has dropped by at
    // least the proxy's size: from 100 with a proxy of 20, until it is 80 or less. Adding on the
    // left avoids an unsigned wrap. After 60 seconds the loop gives up, and the fact reports 0
    // instead of the process hanging.
    while (now + proxy_bytes > with_proxy && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        rig.scheduler.PopPendingOperations();
        vmaCalculateStatistics(instance.GetAllocator(), &stats);
        now = stats.total.statistics.allocationBytes;
    }
    Fact("memory_returned", now + proxy_bytes <= with_proxy);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 for an unknown or absent command; a scenario that runs to its end returns 0.
    int status = 2;
    if (command == "flag") {
        status = Flag(instance);
    } else if (command == "locked") {
        status = Locked(instance);
    } else if (command == "reduced") {
        status = Reduced(instance);
    } else if (command == "redirect") {
        status = Redirect(instance);
    } else if (command == "proxies") {
        status = Proxies(instance);
    } else if (command == "text") {
        status = Text(instance);
    }
    // Pushes the facts out before the instance is destroyed, so that they do not depend on its
    // teardown.
    std::fflush(stdout);
    return status;
}
