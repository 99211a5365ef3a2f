// The interface through which the Vulkan device and the temporal upscaler
// would drive a DLSS back end. No back end is built into this library: Get()
// is null, so instance and device creation skip their calls and the upscaler
// never selects it. A Dlss without an implementation answers "no" to all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Dlss {
public:
    struct FeatureDesc {
        u32 input_width = 0;
        u32 input_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        int quality = 0; // QualityForScale
        bool flag = false; // passed through from the upscaler
    };

    // One image of an evaluation.
    struct Resource {
        vk::Image image;
        vk::ImageView view;
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
    };

    // The images and per-frame parameters of one evaluation.
    struct Frame {
        Resource color;
        Resource depth;
        Resource motion;
        Resource output;
        float jitter_x = 0.0f;
        float jitter_y = 0.0f;
        float motion_scale_x = 1.0f;
        float motion_scale_y = 1.0f;
        bool reset = false;
        float frame_time_ms = 0.0f;
        // 0 to 1; 0 when sharpening is off.
        float sharpness = 0.0f;
    };

    // What a back end implements; the operations below forward to it.
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual void AppendInstanceExtensions(std::vector<const char*>&) {}
        virtual void AppendDeviceExtensions(vk::Instance, vk::PhysicalDevice, std::vector<const char*>&) {}
        virtual void Initialize(vk::Instance, vk::PhysicalDevice, vk::Device) {}
        virtual void Shutdown() {}
        virtual bool Available() const = 0;
        virtual std::string Problem() const { return {}; }
        virtual bool HasFeature(const FeatureDesc& desc) const = 0;
        virtual bool CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) = 0;
        virtual bool Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) = 0;
        virtual void ReleaseFeature() = 0;
    };

    explicit Dlss(std::unique_ptr<Impl> impl = nullptr);
    ~Dlss();
    Dlss(const Dlss&) = delete;
    Dlss& operator=(const Dlss&) = delete;

    // The process's back end: null, none is built.
    static Dlss* Get();

    void AppendInstanceExtensions(std::vector<const char*>& extensions);
    void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                std::vector<const char*>& extensions);
    void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device, vk::Device device);
    void Shutdown();
    bool Available() const;
    std::string Problem() const;
    bool HasFeature(const FeatureDesc& desc) const;
    bool CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc);
    bool Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame);
    void ReleaseFeature();

    // Quality index for output width divided by input width: 0 (none) to 4.
    static int QualityForScale(float scale);

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
