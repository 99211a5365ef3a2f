#include "video_core/renderer_vulkan/vk_dlss.h"

namespace Vulkan {

// No implementation is built; the type exists so that the owner is complete.
class Dlss::Impl {};

Dlss::Dlss() = default;
Dlss::~Dlss() = default;

Dlss* Dlss::Get() {
    return nullptr;
}

void Dlss::AppendInstanceExtensions(std::vector<const char*>&) {}
void Dlss::AppendDeviceExtensions(vk::Instance, vk::PhysicalDevice, std::vector<const char*>&) {}
void Dlss::Initialize(vk::Instance, vk::PhysicalDevice, vk::Device) {}
void Dlss::Shutdown() {}

bool Dlss::Available() const {
    return false;
}

std::string Dlss::Problem() const {
    return {};
}

bool Dlss::HasFeature(const FeatureDesc&) const {
    return false;
}

bool Dlss::CreateFeature(vk::CommandBuffer, const FeatureDesc&) {
    return false;
}

bool Dlss::Evaluate(vk::CommandBuffer, const Frame&) {
    return false;
}

void Dlss::ReleaseFeature() {}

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
