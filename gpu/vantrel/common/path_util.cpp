#include "common/path_util.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <tsl/hopscotch_map.h>

#include "common/logging/log.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

constexpr std::pair<PathType, const char*> kSubdirectories[] = {
    {PathType::Log, "log"},
    {PathType::Screenshots, "screenshots"},
    {PathType::Shader, "shader"},
    {PathType::Data, "data"},
    {PathType::Temp, "temp"},
    {PathType::SysModules, "sys_modules"},
    {PathType::Download, "download"},
    {PathType::Captures, "captures"},
    {PathType::Cheats, "cheats"},
    {PathType::Patches, "patches"},
    {PathType::GameData, "game_data"},
    {PathType::CustomTrophy, "custom_trophy"},
    {PathType::CustomConfigs, "custom_configs"},
    {PathType::Cache, "cache"},
    {PathType::Fonts, "fonts"},
    {PathType::Trophy, "trophy"},
    {PathType::Home, "home"},
    {PathType::CustomModules, "custom_modules"},
};

constexpr const char kNoticeText[] =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n"
    "\n"
    "You can add custom images to the trophies.\n"
    "*We recommend a square resolution image, for example 200x200, 500x500, the same size as the height and "
    "width.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n"
    "\n"
    "bronze.png\n"
    "silver.png\n"
    "gold.png\n"
    "platinum.png\n"
    "\n"
    "You can add a custom sound for trophy notifications.\n"
    "*By default, no audio is played unless it is in this folder and you are using the QT version.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n"
    "\n"
    "trophy.mp3";
static_assert(sizeof kNoticeText - 1 == 615);

struct PathTypeHash {
    std::size_t operator()(PathType kind) const noexcept { return static_cast<std::size_t>(kind); }
};

using PathTable = tsl::hopscotch_map<PathType, fs::path, PathTypeHash>;

PathTable BuildTable() {
    std::error_code ec;
    const char* from_env = std::getenv("KW_GPU_USER_DIR");
    const fs::path base = from_env ? fs::path(from_env) : fs::current_path(ec) / "user";
    fs::create_directories(base, ec);

    PathTable table;
    table.emplace(PathType::Base, base);
    for (const auto& [kind, name] : kSubdirectories) {
        const fs::path dir = base / name;
        fs::create_directory(dir, ec);
        table.emplace(kind, dir);
    }

    std::ofstream notice(base / "custom_trophy" / "Notice.txt", std::ios::binary | std::ios::trunc);
    if (notice) {
        notice.write(kNoticeText, sizeof kNoticeText - 1);
    }
    return table;
}

// Built by the library's static initialisation, before runtime's main.
PathTable& Table() {
    static PathTable table = BuildTable();
    return table;
}

[[maybe_unused]] const bool kTableBuiltAtLoad = (Table(), true);

} // namespace

const fs::path& GetUserPath(PathType kind) { return Table().at(kind); }

std::string GetUserPathString(PathType kind) { return PathToUTF8String(GetUserPath(kind)); }

void SetUserPath(PathType kind, const fs::path& new_path) {
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    Table()[kind] = new_path;
}

std::string PathToUTF8String(const fs::path& path) { return path.native(); }

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR("Common.Filesystem", "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    if (path.native().size() > 1023) {
        LOG_ERROR("Common.Filesystem", "Input path is too long, path={}", PathToUTF8String(path));
        return false;
    }
    return true;
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    u64 total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec) {
                total += size;
            }
        }
    }
    return total;
}

namespace {

bool IsGameDirectory(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "sce_sys" / "param.sfo", ec) && fs::is_regular_file(dir / "eboot.bin", ec);
}

} // namespace

std::optional<fs::path> FindGameByID(const fs::path& dir, const std::string& game_id, int max_depth) {
    if (max_depth < 0) {
        return std::nullopt;
    }
    if (dir.filename() == game_id && IsGameDirectory(dir)) {
        return dir / "eboot.bin";
    }
    for (const fs::path& candidate : {dir / game_id, dir / (game_id + ".zar")}) {
        if (IsGameDirectory(candidate)) {
            return candidate / "eboot.bin";
        }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            if (auto found = FindGameByID(it->path(), game_id, max_depth - 1)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace Common::FS
