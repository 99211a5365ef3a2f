// Raw dumps of the upscaler's images, taken on request by a trigger file:
// the copies are recorded on the caller's command buffer, the files are
// written on the scheduler's priority thread once the GPU has run them.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/durable_file.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_raw_dump.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {
namespace {

struct DumpImage {
    vk::Image image{};
    u32 width = 0;
    u32 height = 0;
    u32 bytes_per_pixel = 0;
    const char* name = "";
    const char* format_name = "";
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
};

// The files of one DumpImages call: its line is printed once the last of
// them is done, and only when a file was written; a failure gives one line
// for the whole call. Touched by the priority thread only, but for the
// counts handed over with the last reference.
struct DumpBatch {
    DumpBatch(int frame_, std::string directory_) : frame(frame_), directory(std::move(directory_)) {}
    DumpBatch(const DumpBatch&) = delete;
    DumpBatch& operator=(const DumpBatch&) = delete;
    ~DumpBatch() {
        if (failed > 0) {
            std::printf("Dump: cannot write %s (%s)", failed_path.c_str(), failure.c_str());
            if (failed > 1) {
                std::printf(" and %d more file%s", failed - 1, failed > 2 ? "s" : "");
            }
            std::printf("\n");
        }
        if (written > 0) {
            std::printf("Dump: frame %d -> %s\n", frame, directory.c_str());
        }
        std::fflush(stdout);
    }

    int frame;
    std::string directory;
    int written = 0;
    int failed = 0;
    std::string failed_path;
    std::string failure;
};

std::string TextOf(KwSettings::Env variable) {
    const char* const text = KwSettings::EnvText(variable);
    return text ? text : "";
}

int ClampedInt(long value) {
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Frames that follow frame 0 once the trigger is taken.
int FramesAfterFirst() {
    const char* const text = KwSettings::EnvText(KwSettings::Env::DumpFrames);
    if (!text) {
        return 7;
    }
    const long frames = std::strtol(text, nullptr, 10);
    return frames < 1 ? 0 : ClampedInt(frames - 1);
}

int PresentDumpCount() {
    const char* const text = KwSettings::EnvText(KwSettings::Env::PresentDumpCount);
    return text ? std::max(ClampedInt(std::strtol(text, nullptr, 10)), 1) : 1;
}

void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, int frame,
                std::initializer_list<DumpImage> images) {
    static const std::string directory = KwSettings::EnvTextOr(KwSettings::Env::DumpDir);

    // The folder is not created; a missing one is said once, and nothing is
    // copied for it.
    static std::atomic<bool> missing_reported{false};
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        if (!missing_reported.exchange(true)) {
            std::printf("Dump: folder %s does not exist; nothing is dumped\n", directory.c_str());
            std::fflush(stdout);
        }
        return;
    }
    const auto batch = std::make_shared<DumpBatch>(frame, directory);

    const vk::MemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                                    vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, before});

    const VmaAllocator allocator = instance.GetAllocator();
    int too_long = 0;
    for (const DumpImage& entry : images) {
        char path[512];
        const int length = std::snprintf(path, sizeof(path), "%s/f%03d_%s_%ux%u_%s.raw", directory.c_str(), frame,
                                         entry.name, entry.width, entry.height, entry.format_name);
        // A cut path would name another file: not written, and said once
        // for the call.
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof(path)) {
            ++too_long;
            continue;
        }
        const RawDumpImage source{entry.image, vk::ImageLayout::eGeneral, entry.aspect,
                                  entry.width, entry.height, entry.bytes_per_pixel};
        const bool recorded =
            RecordRawDump(allocator, scheduler, cmd, source, path,
                          [batch](const std::string& file, const Common::FS::FileResult& written) {
                              if (written) {
                                  ++batch->written;
                              } else if (batch->failed++ == 0) {
                                  batch->failed_path = file;
                                  batch->failure = written.Text();
                              }
                          });
        if (!recorded) {
            std::printf("Dump: no host memory for %s\n", entry.name);
        }
    }

    // The copies' writes are also made available to the host, which reads
    // the buffers once the tick has passed.
    const vk::MemoryBarrier2 after{vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                                   vk::PipelineStageFlagBits2::eAllCommands | vk::PipelineStageFlagBits2::eHost,
                                   vk::AccessFlagBits2::eHostRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, after});
    if (too_long > 0) {
        std::printf("Dump: frame %d: %d file%s not written (paths past 511 characters)\n", frame, too_long,
                    too_long > 1 ? "s" : "");
        std::fflush(stdout);
    }
}

// Frame dumps: the recording thread's alone.
int frame_pending = 0;
int frame_next = 0;
u64 frame_calls = 0;

// Present dumps: under display_mutex.
int present_pending = 0;
int present_index = 0;

} // namespace

void TemporalUpscaler::CheckFrameDump(vk::CommandBuffer cmd, vk::Image colour, vk::Image depth, u32 render_width,
                                      u32 render_height) {
    static const std::string trigger = TextOf(KwSettings::Env::DumpTrigger);
    if (trigger.empty()) {
        return;
    }
    int frame = 0;
    if (frame_pending > 0) {
        frame = frame_next++;
        --frame_pending;
    } else {
        if (++frame_calls % 30 != 0 || std::remove(trigger.c_str()) != 0) {
            return;
        }
        frame_pending = FramesAfterFirst();
        frame_next = 1;
    }

    const u32 output_width = resource_size.output_width;
    const u32 output_height = resource_size.output_height;
    DumpImages(instance, scheduler, cmd, frame,
               {{colour, render_width, render_height, 4, "input", "rgba"},
                {motion_image.image, render_width, render_height, 4, "motion", "rg16f"},
                {output_image.image, output_width, output_height, 8, "output", "rgba16f"}});
    DumpImages(instance, scheduler, cmd, frame,
               {{depth, render_width, render_height, 4, "depth", "f32", vk::ImageAspectFlagBits::eDepth}});
    // The history images exist only when the resources were made for TAA.
    if (resources_taa && TaaDiagnosticMode() != 0) {
        DumpImages(instance, scheduler, cmd, frame,
                   {{history[history_index].image, output_width, output_height, 16, "previous_history", "rgba32f"},
                    {opaque_image.image, output_width, output_height, 8, "history_sample", "rgba16f"}});
    }
    if (const vk::Image objects = camera_motion.ObjectMotionImage(render_width, render_height)) {
        DumpImages(instance, scheduler, cmd, frame, {{objects, render_width, render_height, 16, "objects", "rgba32f"}});
    }
}

void TemporalUpscaler::CheckPresentDump(const Display& display) {
    static const std::string trigger = TextOf(KwSettings::Env::PresentDumpTrigger);
    static const int count = PresentDumpCount();
    if (!trigger.empty() && present_pending == 0 && std::remove(trigger.c_str()) == 0) {
        present_pending = count;
    }
    if (present_pending <= 0) {
        return;
    }
    // The copy goes into the draw scheduler's command buffer: only the
    // thread that records the draws may put it there.
#ifndef NDEBUG
    ASSERT_MSG(!scene_targets.thread_check || scene_targets.thread_check(scene_targets.thread_check_data),
               "Present dump recorded from a thread that does not record the rasterizer's work");
#endif
    --present_pending;
    // The dump copies four bytes per pixel: a wider texel would overrun the
    // buffer.
    if (vk::blockSize(display.format) != 4) {
        std::printf("Dump: no present dump of format %s\n", vk::to_string(display.format).c_str());
        std::fflush(stdout);
        return;
    }
    // Named by the order the bytes are stored in: that of the view the
    // game drew through, whatever format the image was made with.
    const vk::Format order = display.written != vk::Format::eUndefined ? display.written : display.format;
    const bool bgra = order == vk::Format::eB8G8R8A8Unorm || order == vk::Format::eB8G8R8A8Srgb;
    scheduler.EndRendering();
    DumpImages(instance, scheduler, scheduler.CommandBuffer(), present_index++,
               {{display.image, display.extent.width, display.extent.height, 4, "present", bgra ? "bgra" : "rgba"}});
}

} // namespace Vulkan
