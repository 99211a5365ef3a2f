// Saving the settings file where links and owners are part of the setup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "kw_settings.h"
#include "process.h"
#include "settings_support.h"

namespace {

namespace fs = std::filesystem;

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The player keeps the real file elsewhere and links it into the working
// folder: a save through the link updates the real file and keeps the link.
TEST(SettingsFile, SaveThroughASymlinkKeepsTheLink) {
    kwtest::TempDir dir;
    fs::create_directories(dir.file("shared"));
    fs::create_directories(dir.file("game"));
    const std::string real = dir.write("shared/kilnward.ini", "upscaler=taa\nvibration=30\n");
    const std::string link = dir.file("game/kilnward.ini");
    fs::create_symlink("../shared/kilnward.ini", link); // relative to the link's folder
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", link.c_str(), 1);
        KwSettings::Load();
        KwSettings::Values.vibration = 55;
        KwSettings::Save();
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Settings: " + link + "\n") << "no failure line";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../shared/kilnward.ini");
    const auto saved = SettingsMap(ReadWhole(real));
    EXPECT_EQ(saved.at("vibration"), "55");
    EXPECT_EQ(saved.at("upscaler"), "taa");
    EXPECT_FALSE(fs::exists(dir.file("game/kilnward.ini.tmp")));
    EXPECT_FALSE(fs::exists(dir.file("shared/kilnward.ini.tmp")));
}

TEST(SettingsFile, LinkChainsAndLinksToAFileNotYetThere) {
    kwtest::TempDir dir;
    const std::string real = dir.file("real.ini");
    fs::create_symlink(real, dir.file("middle.ini")); // dangling until the save
    fs::create_symlink("middle.ini", dir.file("kilnward.ini"));
    ASSERT_TRUE(KwSettings::ReplaceFile(dir.file("kilnward.ini"), "a=1\n"));
    EXPECT_EQ(ReadWhole(real), "a=1\n");
    EXPECT_TRUE(fs::is_symlink(dir.file("kilnward.ini")));
    EXPECT_TRUE(fs::is_symlink(dir.file("middle.ini")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));

    // A loop of links is an error, not a file put in the loop's place.
    fs::create_symlink("loop-b", dir.file("loop-a"));
    fs::create_symlink("loop-a", dir.file("loop-b"));
    errno = 0;
    EXPECT_FALSE(KwSettings::ReplaceFile(dir.file("loop-a"), "x\n"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(fs::is_symlink(dir.file("loop-a")));
}

TEST(SettingsFile, OwnerAndModeStay) {
    kwtest::TempDir dir;
    const std::string path = dir.write("kilnward.ini", "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    }
    const struct stat before = StatOf(path);
    ASSERT_TRUE(KwSettings::ReplaceFile(path, "new\n"));
    const struct stat after = StatOf(path);
    EXPECT_EQ(ReadWhole(path), "new\n");
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, so a crash leaves the old file whole";
}

// A rename would cut a hard-linked file from its other names: it is
// rewritten in place, and every name sees the new text.
TEST(SettingsFile, HardLinkedFileIsRewrittenInPlace) {
    kwtest::TempDir dir;
    const std::string path = dir.write("kilnward.ini", "old\n");
    fs::create_hard_link(path, dir.file("backup.ini"));
    const struct stat before = StatOf(path);
    ASSERT_TRUE(KwSettings::ReplaceFile(path, "new text\n"));
    EXPECT_EQ(StatOf(path).st_ino, before.st_ino);
    EXPECT_EQ(ReadWhole(dir.file("backup.ini")), "new text\n");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

} // namespace
