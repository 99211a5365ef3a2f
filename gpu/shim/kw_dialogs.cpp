/*
 * Turns the raw arguments of a dialog request into owned strings and decoded pictures, then hands
 * them to the overlay as one choice. Both kinds of dialog end in BeginChoice and differ in whether
 * the pictures belong to the items or to the message.
 */
#include "kw_dialogs.h"

#include <string>
#include <vector>

#include "common/logging/log.h"
#include "overlay/kw_overlay.h"

namespace KwDialogs {

namespace {

constexpr std::size_t kMaxPictureBytes = 4u << 20;

std::vector<std::string> CopyItems(const char* const* items, int count) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // A null item becomes an empty string, so the indexes still match the caller's.
        out.emplace_back(items[i] ? items[i] : "");
    }
    return out;
}

} // namespace

void OpenChoice(const char* title, const char* const* items, const char* const* picture_paths, int count,
                int default_index) {
    // One entry per item from the start; those without a picture stay empty.
    std::vector<KwPng::Image> pictures(static_cast<std::size_t>(count));
    if (picture_paths) {
        for (int i = 0; i < count; ++i) {
            KwPng::Image& picture = pictures[static_cast<std::size_t>(i)];
            if (picture_paths[i] && !KwPng::LoadRgba(picture_paths[i], picture)) {
                LOG_WARNING("Lib.SaveDataDialog", "save list: no picture from {}", picture_paths[i]);
                // Drops whatever a failed load may have left behind.
                picture = {};
            }
        }
    }
    KwOverlay::BeginChoice(title ? title : "", CopyItems(items, count), std::move(pictures), default_index, {}, {});
}

void OpenConfirm(const char* title, const char* const* items, int count, int default_index, const void* png,
                 std::size_t png_size, const char* text, const char* fallback_text) {
    std::string message = text ? text : "";
    KwPng::Image picture;
    bool decoded = false;
    if (png && png_size >= 1 && png_size <= kMaxPictureBytes) {
        decoded = KwPng::DecodeRgba(static_cast<const unsigned char*>(png), png_size, picture);
    }
    // A null, empty, oversized or undecodable picture ends here: "Load?" with the fallback "No
    // image" becomes two lines.
    if (!decoded) {
        picture = {};
        message += '\n';
        if (fallback_text) {
            message += fallback_text;
        }
    }
    KwOverlay::BeginChoice(title ? title : "", CopyItems(items, count),
                           std::vector<KwPng::Image>(static_cast<std::size_t>(count)), default_index, message,
                           std::move(picture));
}

} // namespace KwDialogs
