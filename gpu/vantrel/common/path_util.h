// The GPU library's user directories by kind, fixed while the library loads
// and moved by kwgpu_init to the runtime's user directory, and a few path
// helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/types.h"

namespace Common::FS {

enum class PathType : u32 {
    Base = 0,
    Log = 1,
    Screenshots = 2,
    Shader = 3,
    Temp = 4,
    Data = 5,
    SysModules = 6,
    Download = 7,
    Captures = 8,
    Cheats = 9,
    Patches = 10,
    GameData = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    Cache = 14,
    Fonts = 15,
    Trophy = 16,
    Home = 17,
    CustomModules = 18,
};

// The table entry; every kind is present. The first read creates the
// folders.
const std::filesystem::path& GetUserPath(PathType kind);
// Moves every kind below base (kwgpu_init: the runtime's user directory)
// and creates the folders there. Called before the library's threads read
// the table.
void SetUserBase(const std::filesystem::path& base);
std::string GetUserPathString(PathType kind);
// Replaces the entry only when new_path names an existing directory.
void SetUserPath(PathType kind, const std::filesystem::path& new_path);

std::string PathToUTF8String(const std::filesystem::path& path);
// False (with an error line) for an empty path or one longer than 1023 bytes.
bool ValidatePath(const std::filesystem::path& path);
// Bytes in the regular files below path; 0 when it does not exist.
u64 GetDirectorySize(const std::filesystem::path& path);
// The eboot.bin of the game directory for game_id at most max_depth levels below dir.
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& dir, const std::string& game_id,
                                                  int max_depth);

} // namespace Common::FS
