/*
 * Turns resolution names into list positions and pixel sizes. The list is the built-in table
 * followed by names from the environment, and it is rebuilt on each call. Unknown names fall back
 * to a default instead of failing.
 */
#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/string_util.h"
#include "kw_settings.h"
#include "kw_settings_environment.h"

namespace KwGraphics {

std::vector<std::string> ResolutionNames() {
    std::vector<std::string> names(std::begin(Resolutions), std::end(Resolutions));
    const char* extra = KwSettings::EnvText(KwSettings::Env::ExtraResolutions);
    if (!extra) {
        return names;
    }
    for (std::string& piece : Common::SplitString(extra, ';')) {
        // Empty pieces and names already listed are skipped, so an extra name does not get a
        // second index.
        if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) {
            names.push_back(std::move(piece));
        }
    }
    return names;
}

Size ResolutionSize(std::string_view name) {
    for (const ResolutionSizeEntry& entry : ResolutionSizes) {
        if (name == entry.name) {
            return {entry.width, entry.height};
        }
    }
    // Names outside the table are read as width, 'x', height: "1000x500" gives 1000 by 500, while
    // "1000x" has height 0 and gets the fallback.
    if (const std::size_t x = name.find('x'); x != std::string_view::npos) {
        const std::string width_text(name.substr(0, x));
        const std::string height_text(name.substr(x + 1));
        const long width = std::strtol(width_text.c_str(), nullptr, 10);
        const long height = std::strtol(height_text.c_str(), nullptr, 10);
        if (width > 0 && height > 0 && width <= 0xFFFFFFFFL && height <= 0xFFFFFFFFL) {
            return {static_cast<u32>(width), static_cast<u32>(height)};
        }
    }
    return {1920, 1080};
}

s32 ParseResolution(std::string_view name) {
    const std::vector<std::string> names = ResolutionNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<s32>(i);
        }
    }
    // Index 0 also stands for an unknown name, so callers cannot tell the two apart.
    return 0;
}

} // namespace KwGraphics
