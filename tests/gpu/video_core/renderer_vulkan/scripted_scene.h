// Doubles of the scene targets and the temporal upscaler for tests of their
// callers (the rasterizer, the upscaler's own flow, the presenter): each
// function a scenario sets answers in place of the rule it names; the rest
// are the real objects' answers. WithScriptedScene has a rasterizer make
// them in place of the real ones; Scripted reaches them.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace kwtest {

// Subclasses the real scene targets and upscaler so that a test can replace single answers. Most
// overrides first look at their own function in script: if it is set they ask it, otherwise they
// call the base class, and since this is decided on every call a test may change script between
// calls. WithScriptedScene has to be applied before the rasterizer is built from the parts,
// because its factories create the doubles. Scripted then turns the rasterizer's base references
// back into the doubles, so that the test can reach script.
class ScriptedSceneTargets final : public Vulkan::SceneTargets {
public:
    using SceneTargets::SceneTargets;

    // A scripted answer: the view and layout to render into or sample.
    struct Target {
        // A null view is the default. SampleProxy reads it as "no proxy", while Attachment passes
        // it on as it is.
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };
    // The functions for eligibility and size receive only the image's info, so a scenario decides
    // from the description and not from the image object.
    struct Script {
        std::function<bool(const VideoCore::ImageInfo&)> eligible;
        std::function<bool(const VideoCore::ImageInfo&)> eligible_scene;
        std::function<Size(const VideoCore::ImageInfo&, u32 level)> proxy_size;
        std::function<Target(Common::SlotId, const VideoCore::ImageViewInfo&)> attachment;
        std::function<Target(Common::SlotId, const VideoCore::ImageViewInfo&)> sample_proxy;
        std::function<bool(Common::SlotId)> has_proxy;
        std::function<bool(Common::SlotId, const VideoCore::SubresourceRange&)> proxy_current;
        std::function<vk::Image(Common::SlotId, const VideoCore::ImageViewInfo&, vk::PipelineStageFlags2,
                                vk::AccessFlags2)>
            read;
    };
    // All functions start empty, so a new double answers as the real object does.
    Script script{};

    bool Eligible(const VideoCore::Image& image) const override {
        // The qualified call runs the base version without virtual dispatch; an unqualified one
        // would come back here and recurse without end.
        return script.eligible ? script.eligible(image.info) : SceneTargets::Eligible(image);
    }
    bool EligibleScene(const VideoCore::Image& image) const override {
        return script.eligible_scene ? script.eligible_scene(image.info) : SceneTargets::EligibleScene(image);
    }
    Size ProxySize(const VideoCore::Image& image, u32 level) const override {
        return script.proxy_size ? script.proxy_size(image.info, level) : SceneTargets::ProxySize(image, level);
    }
    Proxy Attachment(Common::SlotId slot, const VideoCore::ImageViewInfo& view) override {
        if (script.attachment) {
            const Target target = script.attachment(slot, view);
            // Only the view and layout come from the script. The image handle stays null, so this
            // answer suits callers that render through the view.
            return {{}, target.view, target.layout, 0};
        }
        return SceneTargets::Attachment(slot, view);
    }
    Proxy Read(Common::SlotId slot, const VideoCore::ImageViewInfo& view, vk::PipelineStageFlags2 stages,
               vk::AccessFlags2 access) override {
        if (script.read) {
            // The reverse of Attachment: the script supplies the image and the view stays null.
            // The layout is fixed to General, so the image a scenario returns has to be in that
            // layout when the caller's commands use it.
            return {script.read(slot, view, stages, access), {}, vk::ImageLayout::eGeneral, 0};
        }
        return SceneTargets::Read(slot, view, stages, access);
    }
    std::optional<Proxy> SampleProxy(Common::SlotId slot, const VideoCore::ImageViewInfo& view) override {
        if (script.sample_proxy) {
            const Target target = script.sample_proxy(slot, view);
            // Lets a scripted function refuse: returning {} gives nullopt, not a proxy with a null
            // view.
            if (!target.view) {
                return std::nullopt;
            }
            return Proxy{{}, target.view, target.layout, 0};
        }
        return SceneTargets::SampleProxy(slot, view);
    }
    bool ProxyCurrent(Common::SlotId slot, const VideoCore::SubresourceRange& range) const override {
        return script.proxy_current ? script.proxy_current(slot, range) : SceneTargets::ProxyCurrent(slot, range);
    }
    vk::ImageLayout PrepareSample(Common::SlotId slot, const VideoCore::SubresourceRange& range) override {
        // There is no function of its own for this: setting proxy_current is enough to skip the
        // real preparation, whatever that function would answer for the range. The sampled image
        // must then already be in the read-only layout.
        return script.proxy_current ? vk::ImageLayout::eShaderReadOnlyOptimal
                                    : SceneTargets::PrepareSample(slot, range);
    }
    // An override hides the base overloads of the same name. The using declarations below keep
    // them callable on the double, for this name and for PrepareSample and ProxyCurrent.
    bool HasProxy(Common::SlotId slot) const override {
        return script.has_proxy ? script.has_proxy(slot) : SceneTargets::HasProxy(slot);
    }
    using SceneTargets::HasProxy;
    using SceneTargets::PrepareSample;
    using SceneTargets::ProxyCurrent;
};

// Works like ScriptedSceneTargets, but these answers are mostly a bool plus a reference the
// function fills in. Target here is the upscaler's own type, not the one declared in the scene
// double.
class ScriptedUpscaler final : public Vulkan::TemporalUpscaler {
public:
    using TemporalUpscaler::TemporalUpscaler;

    struct Script {
        std::function<bool(Common::SlotId, const VideoCore::ImageViewInfo&, Target&)> redirect_color;
        std::function<bool(Common::SlotId, Target&)> redirect_depth;
        // Texture binding: a sampled view replaced by the upscaler's (view
        // and layout in place), and the image slots kept as native input.
        std::function<bool(Common::SlotId, const VideoCore::ImageViewInfo&, vk::ImageView&, vk::ImageLayout&)>
            redirect_sampled;
        std::function<bool(Common::SlotId)> native_input;
        // Frame preparation: the output shown in place of the display
        // buffer at a guest address.
        std::function<bool(u64, Display&)> display_override;
    };
    Script script{};

    // The function writes straight into the caller's target, and its bool is passed on unchanged,
    // so it should fill the target before it returns true.
    bool RedirectColor(Common::SlotId slot, const VideoCore::ImageViewInfo& view, Target& target) override {
        return script.redirect_color ? script.redirect_color(slot, view, target)
                                     : TemporalUpscaler::RedirectColor(slot, view, target);
    }
    bool RedirectDepth(Common::SlotId slot, Target& target) override {
        return script.redirect_depth ? script.redirect_depth(slot, target)
                                     : TemporalUpscaler::RedirectDepth(slot, target);
    }
    bool RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                         vk::ImageLayout& layout) override {
        return script.redirect_sampled ? script.redirect_sampled(slot, info, view, layout)
                                       : TemporalUpscaler::RedirectSampled(slot, info, view, layout);
    }
    bool MayRedirectSampled() const override {
        // True as soon as redirect_sampled is set, even if that function refuses each slot, so a
        // caller that asks this first does not pass over the scripted answer.
        return script.redirect_sampled || TemporalUpscaler::MayRedirectSampled();
    }
    bool ReservesNativeInput(Common::SlotId slot) const override {
        return script.native_input ? script.native_input(slot) : TemporalUpscaler::ReservesNativeInput(slot);
    }
    bool DisplayOverride(u64 address, Display& display) override {
        return script.display_override ? script.display_override(address, display)
                                       : TemporalUpscaler::DisplayOverride(address, display);
    }
};

// The rasterizer built from these parts makes the two doubles.
inline Vulkan::RasterizerParts& WithScriptedScene(Vulkan::RasterizerParts& parts) {
    // The factory is replaced in the caller's parts, and one set earlier is lost. Here the runtime
    // comes before the cache; in the upscaler's factory below it is the other way round.
    parts.scene_targets = [](const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                             Vulkan::RasterizerTextureCache& cache) {
        return std::make_unique<ScriptedSceneTargets>(instance, scheduler, runtime, cache);
    };
    parts.temporal_upscaler = [](const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                 Vulkan::RasterizerTextureCache& cache, Vulkan::Runtime& runtime,
                                 Vulkan::CameraMotion& motion, Vulkan::SceneTargets& scene) {
        // The scene is handed on as its base type; when it is the scripted double, the upscaler's
        // virtual calls on it get the scripted answers too.
        return std::make_unique<ScriptedUpscaler>(instance, scheduler, cache, runtime, motion, scene);
    };
    // Returns the same object it changed, so the call can stand inside the expression that builds
    // the rasterizer.
    return parts;
}

// The doubles a rasterizer made from WithScriptedScene's parts.
inline ScriptedSceneTargets& Scripted(Vulkan::SceneTargets& scene) {
    // The cast on a reference throws std::bad_cast if the rasterizer was built without
    // WithScriptedScene, so a wrong setup shows at once.
    return dynamic_cast<ScriptedSceneTargets&>(scene);
}
inline ScriptedUpscaler& Scripted(Vulkan::TemporalUpscaler& upscaler) {
    return dynamic_cast<ScriptedUpscaler&>(upscaler);
}

} // namespace kwtest
