// The image statistics of performance diagnostics: which requests made the
// cache create images and why, which were served by partial-height views,
// printed at most every 5 s for the window since the last report.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_util.h"

namespace VideoCore {
namespace {

// Compared so that a gap of exactly this length does not report yet; one nanosecond more, a full 5
// s, does.
constexpr s64 kReportIntervalNs = 4'999'999'999;

// Indexed by the numeric value of BindingType, so the order must follow that enumeration.
// BindingName answers "unknown" for values past the end.
constexpr const char* kBindingNames[] = {"texture", "storage", "render target", "depth target", "video out"};

const char* BindingName(u32 binding) {
    return binding < std::size(kBindingNames) ? kBindingNames[binding] : "unknown";
}

// The row a new key takes: the one with the smallest count, the first such.
template <typename Row, std::size_t N>
Row& LeastCounted(std::array<Row, N>& rows) {
    // Unused rows have count 0 and are therefore filled before a used row is displaced.
    return *std::min_element(rows.begin(), rows.end(),
                             [](const Row& a, const Row& b) { return a.count < b.count; });
}

template <typename Row, std::size_t N>
void SortByCount(std::array<Row, N>& rows) {
    // The stable sort keeps rows with equal counts in their table order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
}

} // namespace

// Adds one creation to the row with the same address, size, format and binding. Pitch, tile mode
// and reason are not part of that key, so the row shows those of the latest creation.
void TextureCache::NoteImageCreate(const ImageInfo& info, BindingType binding, bool texel_addressed,
                                   const char* reason, u32 cached, const ImageInfo* previous) {
    ++image_creates;
    const u32 binding_value = static_cast<u32>(binding);
    CreateStat* row = nullptr;
    for (CreateStat& stat : create_stats) {
        // Cleared rows are skipped by their zero count, or their zeroed fields could pass for a
        // real key.
        if (stat.count != 0 && stat.address == info.guest_address && stat.width == info.width &&
            stat.height == info.height && stat.format == info.pixel_format && stat.binding == binding_value) {
            row = &stat;
            break;
        }
    }
    u32 count = 1;
    if (row) {
        count = row->count + 1;
    } else {
        // With no match, the least counted row is overwritten and its count is lost, though
        // image_creates still includes it. For counts 5, 3, 1 and 1, the third row goes and the
        // new key starts at 1.
        row = &LeastCounted(create_stats);
    }
    // The row is built afresh and replaces the old one whole, so details of a previous image do
    // not linger when this creation has none.
    CreateStat stat{};
    stat.address = info.guest_address;
    stat.width = info.width;
    stat.height = info.height;
    stat.count = count;
    stat.format = info.pixel_format;
    stat.binding = binding_value;
    stat.reason = reason;
    stat.pitch = info.pitch;
    stat.tile_mode = static_cast<u32>(info.tile_mode);
    stat.texel_addressed = texel_addressed;
    if (cached != 0 && previous) {
        stat.cached = cached;
        stat.prev_address = previous->guest_address;
        stat.prev_width = previous->width;
        stat.prev_height = previous->height;
        stat.prev_format = previous->pixel_format;
        stat.prev_pitch = previous->pitch;
        stat.prev_tile_mode = static_cast<u32>(previous->tile_mode);
    }
    *row = stat;
}

// Groups views by address, both formats, image height and binding. The number of rows viewed is
// left out of the key and kept as a range: views of 720 and then 540 rows make one entry with
// count 2 and rows 540-720.
void TextureCache::NotePartialView(const ImageInfo& view, const ImageInfo& image, BindingType binding) {
    ++partial_height_views;
    const u32 binding_value = static_cast<u32>(binding);
    const u32 rows = view.height;
    for (PartialViewStat& stat : partial_view_stats) {
        if (stat.count != 0 && stat.address == view.guest_address && stat.view_format == view.pixel_format &&
            stat.image_format == image.pixel_format && stat.image_height == image.height &&
            stat.binding == binding_value) {
            ++stat.count;
            stat.min_rows = std::min(stat.min_rows, rows);
            stat.max_rows = std::max(stat.max_rows, rows);
            return;
        }
    }
    // A new entry starts with its minimum and maximum both at this view's rows and its count at 1.
    LeastCounted(partial_view_stats) = PartialViewStat{view.guest_address, view.pixel_format, image.pixel_format,
                                                       image.width, image.height, rows, rows, 1, binding_value};
}

// Does nothing until the interval has passed; then it takes the cache mutex for PrintImageCreates,
// which walks and clears the tables without locking.
void TextureCache::ReportImageCreates() {
    const s64 now = NowNs();
    if (now - last_create_report <= kReportIntervalNs) {
        return;
    }
    last_create_report = now;
    std::scoped_lock lock{mutex};
    PrintImageCreates();
}

// Prints both tables, busiest rows first, and resets them with their totals. The caller holds the
// cache mutex.
void TextureCache::PrintImageCreates() {
    std::printf("Image creates: %llu in 5 s\n", static_cast<unsigned long long>(image_creates));
    SortByCount(create_stats);
    // At most eight rows are printed. Unused ones were sorted to the end, so a zero count ends the
    // list early.
    for (std::size_t i = 0; i < 8 && create_stats[i].count != 0; ++i) {
        const CreateStat& row = create_stats[i];
        std::printf("  %u x %#llx %ux%u %s pitch %u tile %u as %s%s: %s", row.count,
                    static_cast<unsigned long long>(row.address), row.width, row.height,
                    vk::to_string(row.format).c_str(), row.pitch, row.tile_mode, BindingName(row.binding),
                    row.texel_addressed ? "" : " (sampled)", row.reason);
        // The line is still open here: the details of the previous image are appended when
        // recorded, and the newline follows in either case.
        if (row.cached != 0) {
            std::printf(" (%u cached; was %#llx %ux%u %s pitch %u tile %u)", row.cached,
                        static_cast<unsigned long long>(row.prev_address), row.prev_width, row.prev_height,
                        vk::to_string(row.prev_format).c_str(), row.prev_pitch, row.prev_tile_mode);
        }
        std::printf("\n");
    }
    // Sorting has moved the rows, which does no harm because they are cleared here and are found
    // by key, not by position.
    create_stats.fill(CreateStat{});
    image_creates = 0;

    std::printf("Partial height views: %llu in 5 s\n", static_cast<unsigned long long>(partial_height_views));
    SortByCount(partial_view_stats);
    for (std::size_t i = 0; i < 8 && partial_view_stats[i].count != 0; ++i) {
        const PartialViewStat& row = partial_view_stats[i];
        std::printf("  %u x %#llx %s rows %u-%u as %s, on %ux%u %s\n", row.count,
                    static_cast<unsigned long long>(row.address), vk::to_string(row.view_format).c_str(),
                    row.min_rows, row.max_rows, BindingName(row.binding), row.image_width, row.image_height,
                    vk::to_string(row.image_format).c_str());
    }
    // Clearing resets the counts to zero, which marks the rows as free for NotePartialView.
    partial_view_stats.fill(PartialViewStat{});
    partial_height_views = 0;
}

} // namespace VideoCore
