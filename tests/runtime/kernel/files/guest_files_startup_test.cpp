// Start-up's part: the mounts of the command line and the save-data root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "process.h"
#include "savedata.h"

namespace {

using kwtest::Result;

// The boot file is absent on purpose: start-up does its mounts and then ends with an error, so no
// guest code runs. The caller has to make the app0 folder first, and extra options go after the
// standard ones.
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
    // The test makes none of these; start-up has to create the user folder and its subfolders.
    for (const char* name : {"user", "user/temp0", "user/download0", "user/data"}) {
        struct stat st{};
        EXPECT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
    }
}

TEST(GuestFileStartup, RefusedMounts) {
    kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    // With the slash this is 64 characters, one more than the limit of 63.
    const std::string long_guest = "/" + std::string(63, 'g');
    Result r = run_with_app0(dir, {"--mount", long_guest + "=/tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot mount " + long_guest + ": guest path longer than 63 characters\n");
    // One character over the host path's limit of 511. The message shares its wording with the
    // case of too many mounts.
    r = run_with_app0(dir, {"--mount", "/ok=" + std::string(512, 'h')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot mount /ok: too many mounts or host path longer than 511 characters\n");
    std::vector<std::string> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back("--mount");
        many.push_back("/m" + std::to_string(i) + "=/tmp");
    }
    r = run_with_app0(dir, many); // 5 + 8 mounts fit in 16
    // Each accepted mount of the command line prints one line, so eight lines mean that none was
    // refused.
    EXPECT_EQ(kwtest::lines_of(r.out).size(), 8u) << r.out;
}

// Without --app0 only the command line's mounts are made.
TEST(GuestFileStartup, WithoutApp0OnlyTheCommandLinesMounts) {
    kwtest::TempDir dir;
    kwtest::RunOptions options;
    options.set_env = {"KW_CPU_CHECK=0"};
    // The paths checked below are in the temporary folder, so the runtime has to run there for its
    // relative default user folder to land in the same place.
    options.cwd = dir.path();
    const Result r = kwtest::run({kwtest::runtime_path(), "absent.bin", "--cpu-only", "--mount", "/x=/tmp"}, options);
    EXPECT_EQ(r.out, "Runtime: mount /x -> /tmp\n");
    EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare first\n");
    struct stat st{};
    // The GPU library makes its own user folders (data among them), never these.
    EXPECT_NE(stat(dir.file("user/temp0").c_str(), &st), 0);
    EXPECT_NE(stat(dir.file("user/download0").c_str(), &st), 0);
}

// --app0 must be a folder, --user a folder or a path where one can be made;
// anything else is refused before a file is read.
TEST(GuestFileStartup, RefusesFoldersThatAreNot) {
    kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    // Exists but is a regular file, so it must be refused for either option, unlike a path that is
    // merely missing.
    const std::string file = dir.write("file", "x");
    kwtest::RunOptions options;
    options.set_env = {"KW_CPU_CHECK=0"};
    // Never created. A run that gets past the folder checks therefore ends with the boot file
    // error, which tells the two outcomes apart.
    const std::string boot = dir.file("absent.bin");
    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--app0", dir.file("missing")}, "Bad --app0 (not a folder): " + dir.file("missing") + "\n"},
        {{"--app0", file}, "Bad --app0 (not a folder): " + file + "\n"},
        {{"--app0", dir.file("app0"), "--user", file}, "Bad --user (not a folder): " + file + "\n"},
        {{"--user", file}, "Bad --user (not a folder): " + file + "\n"},
        {{"--user", dir.file("no/such/user")},
         "Bad --user (cannot make the folder: No such file or directory): " + dir.file("no/such/user") + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kwtest::runtime_path(), boot, "--cpu-only"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const Result r = kwtest::run(argv, options);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        // Nothing on standard output: the refusal comes before any other start-up message.
        EXPECT_EQ(r.out, "");
    }
    // A user folder that does not exist yet is made.
    const Result r = kwtest::run({kwtest::runtime_path(), boot, "--cpu-only", "--user", dir.file("fresh")}, options);
    // This error instead of "Bad --user" shows that the missing folder was accepted. Only its last
    // part was missing, whereas no/such/user above also lacks its parents.
    EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare first\n");
    struct stat st{};
    EXPECT_TRUE(stat(dir.file("fresh").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// A FIFO as param.sfo is not read: start-up says so and goes on, well within
// the watchdog's time.
TEST(GuestFileStartup, ParamSfoThatIsNotAFileIsIgnored) {
    kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    mkdir(dir.file("app0/sce_sys").c_str(), 0755);
    const std::string sfo = dir.file("app0/sce_sys/param.sfo");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // Start-up would hang if it opened the path without checking its type.
    ASSERT_EQ(mkfifo(sfo.c_str(), 0644), 0);
    const Result r = run_with_app0(dir, {"--timeout", "5"});
    EXPECT_EQ(r.status, 1) << r.err; // the boot file is missing: start-up went past param.sfo
    EXPECT_EQ(r.err, "Runtime: " + sfo + " is not a regular file; its title and ids are not used\n"
                     "ERROR: cannot open boot file; run prepare first\n");
}

TEST(SaveDataName, KeepsAtMostFifteenCharacters) {
    // The name is kept for the whole process, so this default holds only while nothing has
    // configured one earlier. The steps below build on each other in the same way.
    EXPECT_STREQ(savedata_directory_name(), "UNKNOWN");
    // An empty or null name is ignored and leaves the current one in place.
    runtime_savedata_configure("");
    runtime_savedata_configure(nullptr);
    EXPECT_STREQ(savedata_directory_name(), "UNKNOWN");
    runtime_savedata_configure("ABCD12345");
    EXPECT_STREQ(savedata_directory_name(), "ABCD12345");
    // These 19 letters are cut after the fifteenth, O, rather than refused.
    runtime_savedata_configure("ABCDEFGHIJKLMNOPQRS");
    EXPECT_STREQ(savedata_directory_name(), "ABCDEFGHIJKLMNO");
}

} // namespace
