// The game's title record, filled by kwgpu_init.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

class ElfInfo {
public:
    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_ver; // nothing fills it
    u32 sdk_ver = 0;
    u32 psf_attributes = 0;
    // Kept for the record's shape; nothing in the system sets or reads these.
    std::vector<std::string> npCommIds;
    std::filesystem::path game_folder;
    std::map<std::string, std::string> extra;

    std::string_view GameSerial() const {
        ASSERT(initialized);
        return game_serial;
    }
    std::string_view Title() const {
        ASSERT(initialized);
        return title;
    }
    std::string_view AppVer() const {
        ASSERT(initialized);
        return app_ver;
    }
    u32 GetPSFAttributes() const {
        ASSERT(initialized);
        return psf_attributes;
    }
};

} // namespace Common
