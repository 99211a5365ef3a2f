// The interface through which the Vulkan device and the temporal upscaler
// would drive a DLSS back end. No back end is built into this library: Get()
// is null, so instance and device creation skip their calls and the upscaler
// never selects it; the object's own answers are all "no". Tests may install
// a stand-in back end, through which Get() then answers.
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

    // A stand-in back end for tests of the callers; the library installs
    // none.
    class TestBackend {
    public:
        virtual ~TestBackend() = default;
        virtual bool Available() const { return true; }
        virtual bool HasFeature(const FeatureDesc& desc) const = 0;
        virtual bool CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) = 0;
        virtual bool Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) = 0;
        virtual void ReleaseFeature() = 0;
    };

    class Impl;

    Dlss();
    ~Dlss();
    Dlss(const Dlss&) = delete;
    Dlss& operator=(const Dlss&) = delete;

    // The process's back end; null here unless a test back end is installed.
    static Dlss* Get();
    // Installs (or, with null, removes) the test back end; the caller keeps
    // it alive while installed.
    static void InstallTestBackend(TestBackend* backend);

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
