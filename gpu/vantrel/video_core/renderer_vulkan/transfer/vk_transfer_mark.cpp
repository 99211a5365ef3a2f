/*
 * Switches the profiler to a label for one image transfer on construction and back to the label
 * before it on destruction, adding the label's text only when its id is new.
 */
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"

#include <fmt/format.h>

namespace Vulkan {

Runtime::TransferMark::TransferMark(Runtime& runtime, const char* text, const VideoCore::Image& image) {
    TimestampProfiler* const active = TimestampProfiler::instance_ptr;
    // With no profiler, or one recording for another scheduler, the member stays null and the
    // destructor does nothing.
    if (!active || active->RecordingScheduler() != &runtime.GetScheduler()) {
        return;
    }
    profiler = active;
    previous_label = profiler->LastLabel();
    const u64 id = LabelId(text, image.info);
    if (!profiler->HasLabel(id)) {
        profiler->AddLabel(id, FormatLabel(text, image.info));
    }
    profiler->WriteTimestamp(id);
}

Runtime::TransferMark::~TransferMark() {
    // Before any timestamp there is no label to resume.
    if (profiler && previous_label != 0) {
        profiler->WriteTimestamp(previous_label);
    }
}

u64 Runtime::TransferMark::LabelId(const char* text, const VideoCore::ImageInfo& info) {
    const u64 format = static_cast<u64>(static_cast<s64>(static_cast<s32>(info.pixel_format)));
    // Mixes in the text's address, not its characters, so looking up a known label needs no string
    // formatting.
    return (reinterpret_cast<u64>(text) << 20) ^ (u64{info.width} << 16) ^ u64{info.height} ^ (format << 40) ^
           0x7A5Full;
}

std::string Runtime::TransferMark::FormatLabel(const char* text, const VideoCore::ImageInfo& info) {
    return fmt::format("{} {} {}x{}", text, vk::to_string(info.pixel_format), info.width, info.height);
}

} // namespace Vulkan
