/*
 * Runs the probe's "userdirs" command in temporary directories and checks both the path table it
 * prints and the folders it leaves on disk. ExpectedTable builds the text to compare, and
 * ExpectDirectoriesAndNotice inspects the disk; both index the same list of subdirectories. The
 * last test calls SetUserPath inside a child process, so its path change stays there and its log
 * line can be read back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/path_util.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;

// Entry i here, entry i of kSubdirectories and the number printed in row i belong together. A new
// path type needs an entry at the same place in both arrays, and the loops' literal bound of 18
// raised.
const char* const kNames[] = {"Base",     "Log",          "Screenshots",   "Shader", "Temp",  "Data",   "SysModules",
                              "Download", "Captures",     "Cheats",        "Patches", "GameData", "CustomTrophy",
                              "CustomConfigs", "Cache",   "Fonts",         "Trophy", "Home",  "CustomModules"};
const char* const kSubdirectories[] = {"",        "log",     "screenshots", "shader",        "temp",
                                       "data",    "sys_modules", "download", "captures",     "cheats",
                                       "patches", "game_data", "custom_trophy", "custom_configs", "cache",
                                       "fonts",   "trophy",  "home",        "custom_modules"};

std::string ExpectedTable(const std::string& base) {
    std::ostringstream out;
    for (int i = 0; i <= 18; ++i) {
        // Row 0 is the base itself and takes no separator. An empty base takes none either, so row
        // 1 reads "1 Log [log]" and not "[/log]", which would be an absolute path.
        std::string path = i == 0 || base.empty() ? base : base + "/";
        path += kSubdirectories[i];
        out << i << " " << kNames[i] << " [" << path << "]\n";
    }
    return out.str();
}

void ExpectDirectoriesAndNotice(const fs::path& base) {
    // Starts at 1 because entry 0 is the base, which must exist if its subdirectories do.
    for (int i = 1; i <= 18; ++i) {
        EXPECT_TRUE(fs::is_directory(base / kSubdirectories[i])) << kSubdirectories[i];
    }
    const fs::path notice = base / "custom_trophy" / "Notice.txt";
    // Stops this helper early, since file_size throws on a missing file.
    ASSERT_TRUE(fs::is_regular_file(notice));
    EXPECT_EQ(fs::file_size(notice), 615u);
    std::ifstream in(notice, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("++++++++++++++++++++++++++++++++\n+ Custom Trophy Images / Sound +\n", 0), 0u);
    EXPECT_NE(text.find("In this folder ('user\\custom_trophy'), add the files"), std::string::npos);
    // Twelve characters: two newlines and the ten of the file name, with no newline at the end.
    EXPECT_EQ(text.substr(text.size() - 12), "\n\ntrophy.mp3");
}

TEST(UserPaths, TableIsUserUnderTheWorkingDirectory) {
    kwtest::TempDir dir;
    const fs::path user = fs::path(dir.path()) / "user";
    // The folder and a notice with other text exist before the probe starts, so the size and
    // content checks pass only if startup replaces the file.
    fs::create_directories(user / "custom_trophy");
    { std::ofstream(user / "custom_trophy" / "Notice.txt") << "stale text that is longer than nothing"; }
    const auto r = Probe({"userdirs"}, {}, {"KW_GPU_USER_DIR"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ExpectedTable(user.string()));
    EXPECT_EQ(r.err, "");
    ExpectDirectoriesAndNotice(user); // rewritten at every start
}

TEST(UserPaths, UserDirVariableMovesTheTable) {
    kwtest::TempDir dir;
    // The test creates none of these three levels, so the probe has to make the parents as well.
    const fs::path base = fs::path(dir.path()) / "deep" / "er" / "gpu-user";
    const auto r = Probe({"userdirs"}, {"KW_GPU_USER_DIR=" + base.string()}, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ExpectedTable(base.string()));
    ExpectDirectoriesAndNotice(base);
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "user"));
}

TEST(UserPaths, EmptyUserDirPutsTheFoldersInTheWorkingDirectory) {
    kwtest::TempDir dir;
    const auto r = Probe({"userdirs"}, {"KW_GPU_USER_DIR="}, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty value differs from an unset one: no "user" folder is put in front, and the table
    // shows relative paths such as "shader".
    EXPECT_EQ(r.out, ExpectedTable(""));
    ExpectDirectoriesAndNotice(dir.path());
}

// The child's status tells which half failed: 1 if the missing directory changed the path, 2 if
// the existing one was not taken over.
TEST(UserPaths, SetUserPathNeedsAnExistingDirectory) {
    const fs::path before = Common::FS::GetUserPath(Common::FS::PathType::Shader);
    kwtest::TempDir dir;
    const auto r = kwtest::run_in_child([&] {
        Common::FS::SetUserPath(Common::FS::PathType::Shader, fs::path(dir.path()) / "missing");
        if (Common::FS::GetUserPath(Common::FS::PathType::Shader) != before) {
            return 1;
        }
        Common::FS::SetUserPath(Common::FS::PathType::Shader, dir.path());
        return Common::FS::GetUserPath(Common::FS::PathType::Shader) == fs::path(dir.path()) ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    const auto lines = kwtest::lines_of(r.err);
    // One line for two calls: the rejected path is logged and the accepted one is silent.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Start and end are compared separately, so the text between the file name and the function
    // name may vary.
    EXPECT_EQ(lines[0].rfind("GPU [Common.Filesystem] <Error> path_util.cpp:", 0), 0u) << lines[0];
    const std::string tail =
        " SetUserPath: Filesystem object at new_path=" + dir.path() + "/missing is not a directory";
    EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
}

} // namespace
