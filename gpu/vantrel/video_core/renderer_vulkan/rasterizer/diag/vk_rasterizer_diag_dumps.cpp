// Diagnostic image dumps of a captured frame (KW_DIAG_IMAGES): a pass ends
// where the colour-target addresses change or a dispatch comes, and its
// colour images are written then; a recorded dispatch writes the images it
// used. Scene debug (KW_SCENE_DEBUG): a trigger file turns the scene
// diagnostics on for one frame.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"

namespace Vulkan {

namespace {

constexpr u32 kColorViewOffset = 3;

} // namespace

std::array<u64, 8> DiagColorTargets(const AmdGpu::Regs& regs) {
    using namespace TargetRegs;
    std::array<u64, 8> addresses{};
    for (u32 i = 0; i < addresses.size(); ++i) {
        const u32 group = RegNumber(AmdGpu::Reg::CB_COLOR_BASE) + i * kColorGroupDwords;
        const u32 base = regs.reg_array[group];
        const u32 info = regs.reg_array[group + kColorInfoOffset];
        if (base == 0 || ((info >> 2) & 0x1F) == 0) {
            continue;
        }
        addresses[i] = u64{base} << 8;
        if (info & (1u << 7)) {
            addresses[i] |= regs.reg_array[group + kColorViewOffset] & 0xFF;
        }
    }
    return addresses;
}

bool DiagImagesOn(const char* value) {
    return value && value[0] == '1';
}

bool DiagImagesSwitch() {
    static const bool on = DiagImagesOn(KwSettings::EnvText(KwSettings::Env::DiagImages));
    return on;
}

std::string PassTag(u32 number) {
    return fmt::format("p{:03}", number);
}

std::string DispatchTag(u64 cs_hash) {
    return fmt::format("cs{:08x}", static_cast<u32>(cs_hash));
}

void Rasterizer::DiagPassBoundary(bool dispatch) {
    if (!DiagImagesSwitch()) {
        return;
    }
    const std::array<u64, 8> current = DiagColorTargets(RecordingRegs());
    if (!dispatch && current == diag_pass_targets) {
        return;
    }
    // Images of a pass that ended before the capture ran are dropped unnamed.
    if (FrameCapture::state == FrameCapture::kCapturing && num_diag_pass_images != 0) {
        const std::string tag = PassTag(diag_pass_number++);
        for (u32 i = 0; i < num_diag_pass_images; ++i) {
            texture_cache->DiagDumpImage(diag_pass_images[i], tag.c_str());
        }
    }
    num_diag_pass_images = 0;
    // After a dispatch the next draw always begins a new pass.
    diag_pass_targets = dispatch ? std::array<u64, 8>{} : current;
}

void Rasterizer::DiagDumpDispatch(u64 cs_hash) {
    if (!DiagImagesSwitch() || FrameCapture::state != FrameCapture::kCapturing) {
        return;
    }
    const std::string tag = DispatchTag(cs_hash);
    for (u32 i = 0; i < targets.num_bound_images; ++i) {
        texture_cache->DiagDumpImage(targets.bound_images[i], tag.c_str());
    }
}

void Rasterizer::PollSceneDebug() {
    static const std::optional<std::string> trigger = []() -> std::optional<std::string> {
        const char* value = KwSettings::EnvText(KwSettings::Env::SceneDebug);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }();
    // Deleting the file is the test that it exists, and consumes it.
    const bool on = trigger && ::unlink(trigger->c_str()) == 0;
    scene_debug = on;
    scene_targets->debug = on ? 1 : 0;
}

} // namespace Vulkan
