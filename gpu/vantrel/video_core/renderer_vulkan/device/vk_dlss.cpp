/*
 * Forwards each operation to the owned Impl and supplies a neutral answer when there is none:
 * nothing happens, false, or an empty text.
 */
#include "video_core/renderer_vulkan/device/vk_dlss.h"

#include <utility>

namespace Vulkan {

Dlss::Dlss(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) {}
Dlss::~Dlss() = default;

// Callers must test the result for null before using it.
Dlss* Dlss::Get() {
    return nullptr;
}

void Dlss::AppendInstanceExtensions(std::vector<const char*>& extensions) {
    if (impl) {
        impl->AppendInstanceExtensions(extensions);
    }
}

void Dlss::AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                  std::vector<const char*>& extensions) {
    if (impl) {
        impl->AppendDeviceExtensions(instance, physical_device, extensions);
    }
}

void Dlss::Initialize(vk::Instance instance, vk::PhysicalDevice physical_device, vk::Device device) {
    if (impl) {
        impl->Initialize(instance, physical_device, device);
    }
}

void Dlss::Shutdown() {
    if (impl) {
        impl->Shutdown();
    }
}

bool Dlss::Available() const {
    return impl && impl->Available();
}

// An empty text does not prove that a back end works, since a missing one and Impl's default both
// return it; Available decides that.
std::string Dlss::Problem() const {
    return impl ? impl->Problem() : std::string{};
}

bool Dlss::HasFeature(const FeatureDesc& desc) const {
    return impl && impl->HasFeature(desc);
}

bool Dlss::CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) {
    return impl && impl->CreateFeature(cmdbuf, desc);
}

bool Dlss::Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) {
    return impl && impl->Evaluate(cmdbuf, frame);
}

void Dlss::ReleaseFeature() {
    if (impl) {
        impl->ReleaseFeature();
    }
}

// Thresholds are tested from the largest down, so the first match wins. 3840 / 1920 = 2.0 misses
// 2.9 but passes 1.95 and gives 3; 3840 / 2560 = 1.5 gives 1; equal widths give 0.
int Dlss::QualityForScale(float scale) {
    // Written so that a NaN scale fails every comparison and gives 0.
    if (scale >= 2.9f) {
        return 4;
    }
    if (scale >= 1.95f) {
        return 3;
    }
    if (scale >= 1.65f) {
        return 2;
    }
    if (scale > 1.01f) {
        return 1;
    }
    return 0;
}

} // namespace Vulkan
