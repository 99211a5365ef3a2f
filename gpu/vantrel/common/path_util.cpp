/*
 * Keeps one process-wide table from directory kind to path, and adds helpers that check, measure
 * and search paths. The paths are computed during static initialisation, but folders are made only
 * by the first GetUserPath, SetUserBase or accepted SetUserPath. Readers go through CreatedTable,
 * where tree_mutex and tree_created let a single thread do the creation. SetUserBase builds the
 * whole table again, so entries replaced earlier by SetUserPath are lost.
 */
#include "common/path_util.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <tsl/hopscotch_map.h>

#include "common/durable_file.h"
#include "common/logging/log.h"
#include "kw_settings_environment.h"

namespace Common::FS {
namespace fs = std::filesystem;

namespace {

// Base is not listed because BuildTable adds it itself. A new PathType needs a row here, or at()
// throws for it in GetUserPath.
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
// sizeof counts the terminating zero, so the text is one byte shorter. CreateTree passes the same
// length on, and an edit of the text must update 615.
static_assert(sizeof kNoticeText - 1 == 615);

struct PathTypeHash {
    std::size_t operator()(PathType kind) const noexcept { return static_cast<std::size_t>(kind); }
};

using PathTable = tsl::hopscotch_map<PathType, fs::path, PathTypeHash>;

PathTable BuildTable(const fs::path& base) {
    PathTable table;
    table.emplace(PathType::Base, base);
    for (const auto& [kind, name] : kSubdirectories) {
        table.emplace(kind, base / name);
    }
    return table;
}

// Creates the base with its parents and every kind's folder (errors are
// ignored), and writes the notice.
void CreateTree(const PathTable& table) {
    // Each call overwrites ec and nothing reads it, so one folder that cannot be made does not
    // stop the rest. The base comes first because create_directory makes only the last component
    // of a path.
    std::error_code ec;
    fs::create_directories(table.at(PathType::Base), ec);
    for (const auto& [kind, name] : kSubdirectories) {
        fs::create_directory(table.at(kind), ec);
    }
    const std::string notice = (table.at(PathType::CustomTrophy) / "Notice.txt").string();
    (void)WriteWhole(notice, {reinterpret_cast<const u8*>(kNoticeText), sizeof kNoticeText - 1});
}

// The environment variable wins over the working directory. If current_path fails it yields an
// empty path, and the result is the relative path "user".
fs::path BaseFromEnvironment() {
    std::error_code ec;
    const char* from_env = KwSettings::EnvText(KwSettings::Env::GpuUserDir);
    return from_env ? fs::path(from_env) : fs::current_path(ec) / "user";
}

// The paths are fixed while the library loads; the folders are made when
// the table is first read, so that a user directory handed over by
// kwgpu_init before any reader (the runtime's --user) leaves no folder in
// the working directory.
PathTable& Table() {
    // A function-local static is built by whichever caller comes first, so the table is ready even
    // for a static initialiser that runs before kTableBuiltAtLoad.
    static PathTable table = BuildTable(BaseFromEnvironment());
    return table;
}

std::mutex tree_mutex;
std::atomic<bool> tree_created{false};

const PathTable& CreatedTable() {
    // The acquire load pairs with the release store, so a thread that sees true also sees the
    // finished table. The second check, under the lock, stops a thread that waited from creating
    // the tree again.
    if (!tree_created.load(std::memory_order_acquire)) {
        std::scoped_lock lock{tree_mutex};
        if (!tree_created.load(std::memory_order_relaxed)) {
            CreateTree(Table());
            tree_created.store(true, std::memory_order_release);
        }
    }
    return Table();
}

// Calls Table() only for its effect: the environment and working directory are read now, so a
// later change of directory does not move the paths.
[[maybe_unused]] const bool kTableBuiltAtLoad = (Table(), true);

} // namespace

// The reference points into the table and must not be kept across SetUserBase, which replaces the
// table.
const fs::path& GetUserPath(PathType kind) { return CreatedTable().at(kind); }

void SetUserBase(const fs::path& base) {
    std::scoped_lock lock{tree_mutex};
    // Uses Table() and not CreatedTable(), which would make folders below the old base and lock
    // tree_mutex a second time.
    Table() = BuildTable(base);
    CreateTree(Table());
    tree_created.store(true, std::memory_order_release);
}

std::string GetUserPathString(PathType kind) { return PathToUTF8String(GetUserPath(kind)); }

void SetUserPath(PathType kind, const fs::path& new_path) {
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    // The one-time creation must run with the old entry still in place. Replacing Base here
    // changes that entry alone; the other kinds keep their paths.
    CreatedTable();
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
        // A separate error code keeps a file that cannot be queried from ending the walk; it is
        // just left out. An error in ec ends the loop, and the sum so far is returned.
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

// Depth 0 still checks dir itself and its two direct candidates. With max_depth 1, /games/a/ID is
// found by the call for /games/a at depth 0, whose own subfolders then get -1 and stop.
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
