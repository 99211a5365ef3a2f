#include "video_core/renderer_vulkan/device/vk_dlss.h"

namespace Vulkan {

// No implementation is built; the type exists so that the owner is complete.
class Dlss::Impl {};

namespace {

Dlss::TestBackend* test_backend = nullptr;

} // namespace

Dlss::Dlss() = default;
Dlss::~Dlss() = default;

Dlss* Dlss::Get() {
    if (!test_backend) {
        return nullptr;
    }
    static Dlss stand_in;
    return &stand_in;
}

void Dlss::InstallTestBackend(TestBackend* backend) {
    test_backend = backend;
}

void Dlss::AppendInstanceExtensions(std::vector<const char*>&) {}
void Dlss::AppendDeviceExtensions(vk::Instance, vk::PhysicalDevice, std::vector<const char*>&) {}
void Dlss::Initialize(vk::Instance, vk::PhysicalDevice, vk::Device) {}
void Dlss::Shutdown() {}

bool Dlss::Available() const {
    return test_backend && test_backend->Available();
}

std::string Dlss::Problem() const {
    return {};
}

bool Dlss::HasFeature(const FeatureDesc& desc) const {
    return test_backend && test_backend->HasFeature(desc);
}

bool Dlss::CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) {
    return test_backend && test_backend->CreateFeature(cmdbuf, desc);
}

bool Dlss::Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) {
    return test_backend && test_backend->Evaluate(cmdbuf, frame);
}

void Dlss::ReleaseFeature() {
    if (test_backend) {
        test_backend->ReleaseFeature();
    }
}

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
