// Start-up's part: the mounts of the command line and the save-data root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "process.h"
#include "savedata.h"

namespace {

using kwtest::Result;

Result run_with_app0(const kwtest::TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kwtest::runtime_path(), dir.file("absent.bin"), "--cpu-only", "--app0",
                                     dir.file("app0"),       "--user",              dir.file("user")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    kwtest::RunOptions options;
    options.set_env = {"KW_CPU_CHECK=0"};
    return kwtest::run(argv, options);
}

TEST(GuestFileStartup, MountsTheGameTheUserFoldersAndTheCommandLinesMounts) {
    kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    const Result r = run_with_app0(dir, {"--mount", "/extra=" + dir.path(), "--mount", "/savedata0=/tmp/s"});
    EXPECT_EQ(r.out, "Runtime: mount /extra -> " + dir.path() + "\nRuntime: mount /savedata0 -> /tmp/s\n");
    EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare first\n"); // loading comes after
    EXPECT_EQ(r.status, 1);
    for (const char* name : {"user", "user/temp0", "user/download0", "user/data"}) {
        struct stat st{};
        EXPECT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
    }
}

TEST(GuestFileStartup, RefusedMounts) {
    kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    const std::string long_guest = "/" + std::string(63, 'g');
    Result r = run_with_app0(dir, {"--mount", long_guest + "=/tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot mount " + long_guest + ": guest path longer than 63 characters\n");
    r = run_with_app0(dir, {"--mount", "/ok=" + std::string(512, 'h')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot mount /ok: too many mounts or host path longer than 511 characters\n");
    std::vector<std::string> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back("--mount");
        many.push_back("/m" + std::to_string(i) + "=/tmp");
    }
    r = run_with_app0(dir, many); // 5 + 8 mounts fit in 16
    EXPECT_EQ(kwtest::lines_of(r.out).size(), 8u) << r.out;
}

TEST(GuestFileStartup, WithoutApp0NothingIsMounted) {
    kwtest::TempDir dir;
    kwtest::RunOptions options;
    options.set_env = {"KW_CPU_CHECK=0"};
    options.cwd = dir.path();
    const Result r = kwtest::run({kwtest::runtime_path(), "absent.bin", "--cpu-only", "--mount", "/x=/tmp"}, options);
    EXPECT_EQ(r.out, "");
    struct stat st{};
    // The GPU library makes its own user folders (data among them), never these.
    EXPECT_NE(stat(dir.file("user/temp0").c_str(), &st), 0);
    EXPECT_NE(stat(dir.file("user/download0").c_str(), &st), 0);
}

TEST(SaveDataName, KeepsAtMostFifteenCharacters) {
    EXPECT_STREQ(savedata_directory_name(), "UNKNOWN");
    runtime_savedata_configure("");
    runtime_savedata_configure(nullptr);
    EXPECT_STREQ(savedata_directory_name(), "UNKNOWN");
    runtime_savedata_configure("ABCD12345");
    EXPECT_STREQ(savedata_directory_name(), "ABCD12345");
    runtime_savedata_configure("ABCDEFGHIJKLMNOPQRS");
    EXPECT_STREQ(savedata_directory_name(), "ABCDEFGHIJKLMNO");
}

} // namespace
