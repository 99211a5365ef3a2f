// Raw dumps of rendered images for checking output by hand.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/durable_file.h"
#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

// Writes the first level and layer of a colour image to a headerless file, by way of a GPU
// readback. The counter numbers the files, so repeated dumps of one image get different names, and
// the name carries the size, pitch and element size needed to interpret the bytes.
std::atomic<int> dump_counter{0};

} // namespace

// Holds mutex through the GPU wait and the file write, so a dump stalls other users of that lock.
// Block-compressed, depth and sub-byte formats are skipped silently.
void TextureCache::DiagDumpImage(Common::SlotId id, const char* tag) {
    std::scoped_lock lock{mutex};
    Image& image = slot_images[id];
    const ImageInfo info = image.info;
    if (info.props.is_block || info.props.is_depth || info.num_bits < 8 || !image.HasBacking() || !runtime) {
        return;
    }
    const u32 bytes_per_element = info.num_bits / 8;
    // Rows are pitch elements long, not width: a pitch of 2048, height 1080 and 4 bytes per
    // element give 8847360 bytes. The u64 operand keeps the product from wrapping at 32 bits.
    const u64 len = u64{info.pitch} * info.height * bytes_per_element;
    const vk::BufferImageCopy region{0,
                                     info.pitch,
                                     info.height,
                                     vk::ImageSubresourceLayers{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     vk::Offset3D{0, 0, 0},
                                     vk::Extent3D{info.width, info.height, 1}};
    const std::optional<ReadbackCopy> copy = runtime->RecordReadback(image, region, len, false);
    if (!copy) {
        LOG_WARNING("Render.Vulkan", "No staging for a diagnostic dump of {} bytes", len);
        return;
    }
    // The copy has only been recorded so far; it must finish on the GPU before its bytes are read.
    scheduler.Finish();
    const u8* const data = runtime->ReadReadback(*copy);

    const std::string dir = KwSettings::EnvTextOr(KwSettings::Env::DiagDir);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    char path[512];
    std::snprintf(path, sizeof(path), "%s/%03d_%s_%llx_%ux%u_p%u_b%u_f%d.raw", dir.c_str(), dump_counter.fetch_add(1),
                  tag, static_cast<unsigned long long>(info.guest_address), info.width, info.height, info.pitch,
                  bytes_per_element, static_cast<int>(info.pixel_format));
    // Every write checked; a failure removes the partial file.
    const Common::FS::FileResult written = Common::FS::WriteWhole(path, {data, static_cast<std::size_t>(len)});
    if (written) {
        std::printf("Diag: %s\n", path);
    } else {
        std::printf("Diag: cannot write %s (%s)\n", path, written.Text().c_str());
    }
    // Released after the write on success and failure alike, since data comes from this readback.
    runtime->ReleaseReadback(*copy);
}

} // namespace VideoCore
