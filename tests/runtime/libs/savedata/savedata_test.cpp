// The save-data library over a temporary user directory: names and titles
// the console refuses, the LIKE search, parameters, save memory bounds, and
// files that survive a failed or interrupted rewrite.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <xxhash.h>

#include "guest_files.h"
#include "output.h"
#include "process.h"
#include "savedata.h"
#include "savedata_entries.h"
#include "savedata_records.h"

namespace {

// The library over a fresh user directory; each test runs in a child, since
// the library's state lives for the process.
struct user_dir {
    // The constructor makes app0 alone. The user folder is left to the code under test, or to a
    // test that puts files there first. dir has to stay the first member, since the other paths
    // are built from it.
    kwtest::TempDir dir;
    std::string user = dir.file("user");
    std::string root = user + "/savedata/1/UNKNOWN";
    user_dir() { mkdir(dir.file("app0").c_str(), 0755); }
    bool start() const { return runtime_file_configure(dir.file("app0").c_str(), user.c_str()) == 0 && savedata_initialize() == 0; }
};

using savetest::mount2_request;
using savetest::mount_result;

// Mounts for user 1 with a block count of 0. The empty braces set the reserved words to zero.
s32 mount2(const char* name, u32 mode, mount_result* result) {
    const mount2_request request{1, 0, name, 0, mode, {}};
    return savedata_mount2(&request, result);
}

TEST(SaveDataNames, OnlyWhatTheConsoleAllows) {
    struct row {
        const char* text;
        bool name, title;
    };
    // Names may have 31 characters, which with a closing zero fill a 32-byte field, and titles 15.
    // A dot is accepted inside a name, but not at its start or doubled, so no accepted name can
    // lead to a parent folder. Titles are stricter: lower case is refused.
    const row rows[] = {
        {"SAVE0001", true, true},
        {"A", true, true},
        {"save-data_1 x", true, false},
        {"ABCDEFGHIJKLMNO", true, true},  // 15
        {"ABCDEFGHIJKLMNOP", true, false}, // 16
        {"abcdefghijklmnopqrstuvwxyz01234", true, false},  // 31
        {"abcdefghijklmnopqrstuvwxyz012345", false, false}, // 32
        {"", false, false},
        {".hidden", false, false},
        {"..", false, false},
        {"../ESCAPE", false, false},
        {"a..b", false, false},
        {"a.b", true, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"lower", true, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(savedata_name_valid(r.text), r.name) << r.text;
        EXPECT_EQ(savedata_title_valid(r.text), r.title) << r.text;
    }
}

TEST(SaveDataNames, ConfigureRefusesATitleThatLeavesTheUserDirectory) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // The order matters: the refusal is tested while the directory still has its default name,
        // so a title that was stored in spite of the error would show up as something other than
        // UNKNOWN.
        if (runtime_savedata_configure("../../ETC") != kSaveDataBadArgument ||
            std::strcmp(savedata_directory_name(), "UNKNOWN") != 0) {
            return 1;
        }
        // An empty title is accepted without an error, and a proper one then replaces the
        // directory name.
        if (runtime_savedata_configure("") != 0 || runtime_savedata_configure("CUSA00001") != 0 ||
            std::strcmp(savedata_directory_name(), "CUSA00001") != 0) {
            return 2;
        }
        return runtime_savedata_configure("lowercase") == kSaveDataBadArgument ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(SaveDataSearch, PatternsMatchLikeSqlLike) {
    struct row {
        const char* pattern;
        const char* text;
        bool match;
    };
    // "%" stands for any run of characters, the empty one included, and "_" for exactly one, so
    // "S_VE" needs four characters. The whole text has to match: "A%B" fails on "AxBy" because the
    // y is left over. Case counts.
    const row rows[] = {
        {"SAVE%", "SAVE0001", true}, {"SAVE%", "SAVE", true},      {"SAVE%", "XSAVE", false},
        {"%01", "SAVE0001", true},   {"S_VE", "SAVE", true},       {"S_VE", "SVE", false},
        {"%A%E%", "SAVE", true},     {"save%", "SAVE0001", false}, {"%", "", true},
        {"A%%B", "AxyB", true},      {"A%B", "AxBy", false},       {"____", "SAVE", true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(savedata_like(r.pattern, r.text), r.match) << r.pattern << " " << r.text;
    }
}

TEST(SaveDataMount, CreatesOnceAndParametersAreKept) {
    const user_dir u;
    // The child gives a different status for each failed step, so the number in the failure
    // message leads to the call.
    const kwtest::Result r = kwtest::run_in_child([&] {
        if (!u.start()) {
            return 1;
        }
        mount_result result{};
        // Mode 0 does not create, so a save that isn't there is an error. It has to come first,
        // before the next mount makes the save.
        if (mount2("SAVE", 0, &result) != kSaveDataNotFound) {
            return 2;
        }
        // Status 1 reports that this mount created the save. strcmp gives non-zero for a
        // difference, so another mount point fails the step.
        if (mount2("SAVE", 0x20, &result) != 0 || result.status != 1 || std::strcmp(result.mount_point, "/savedata0")) {
            return 3;
        }
        // The save is still mounted, and a second mount is refused even with the create bit that
        // worked before.
        if (mount2("SAVE", 0x20, &result) != kSaveDataBusy) {
            return 4;
        }
        // The title takes at most size characters.
        if (savedata_set_param("/savedata0", 1, "Title text", 3) != 0) {
            return 5;
        }
        // Two different refusals: a mount point where nothing is mounted, and a parameter type, 9,
        // that is not accepted on a valid mount point.
        if (savedata_set_param("/savedata1", 1, "x", 1) != kSaveDataNoSlot ||
            savedata_set_param("/savedata0", 9, "x", 1) != kSaveDataBadArgument) {
            return 6;
        }
        // The second unmount has to fail, which shows that the first one freed the slot.
        if (savedata_umount("/savedata0") != 0 || savedata_umount("/savedata0") != kSaveDataNotFound) {
            return 7;
        }
        // Mode 0x4 insists on a new save, so the one created above makes it fail, although it is
        // no longer mounted.
        return mount2("SAVE", 0x4, &result) == kSaveDataExists ? 0 : 8;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string param = kwtest::read_file(u.root + "/SAVE.sce_sys/param.bin");
    ASSERT_EQ(param.size(), kSaveParamBytes);
    // The size of 3 cuts "Title text" to "Tit", and the byte after it must be zero.
    EXPECT_EQ(param.substr(0, 4), std::string("Tit\0", 4));
    struct stat st{};
    EXPECT_TRUE(stat((u.root + "/SAVE").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST(SaveDataMount, AParamWriteThatFailsKeepsTheOldFile) {
    const user_dir u;
    const kwtest::Result r = kwtest::run_in_child([&] {
        mount_result result{};
        if (!u.start() || mount2("SAVE", 0x20, &result) != 0 || savedata_set_param("/savedata0", 1, "Old", 4) != 0) {
            return 1;
        }
        // No file may grow past 100 bytes from here: the rewrite cannot be written.
        signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the child alone, so the parent can go on writing files. With SIGXFSZ
        // ignored, a write past the limit fails with an error; by default the signal would kill
        // the child before the library could report anything.
        const rlimit limit{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        return savedata_set_param("/savedata0", 1, "New", 4) == kSaveDataFileSystem ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string param = kwtest::read_file(u.root + "/SAVE.sce_sys/param.bin");
    ASSERT_EQ(param.size(), kSaveParamBytes);
    EXPECT_EQ(param.substr(0, 4), std::string("Old\0", 4));
    // No temporary file is left beside it.
    int entries = 0;
    if (DIR* folder = opendir((u.root + "/SAVE.sce_sys").c_str())) {
        while (const dirent* e = readdir(folder)) {
            // Adds 1 for a name that doesn't start with a dot, which leaves out "." and "..". The
            // one entry expected is param.bin.
            entries += e->d_name[0] != '.';
        }
        closedir(folder);
    }
    EXPECT_EQ(entries, 1);
}

TEST(SaveDataMemory, BoundsAreCheckedWithoutWrapping) {
    const user_dir u;
    const kwtest::Result r = kwtest::run_in_child([&] {
        char bytes[4] = {};
        // Before set-up there is no save memory, and even a read of one byte at offset 0 has to
        // say so.
        if (!u.start() || savedata_memory_get(1, bytes, 1, 0) != kSaveDataNoMemory) {
            return 1;
        }
        if (savedata_memory_setup(1, 16, nullptr) != 0) {
            return 2;
        }
        // This is 2^64 - 2. Adding the offset 4 wraps round to 2, so a check written as offset +
        // size <= 16 would let it through.
        constexpr u64 kHuge = std::numeric_limits<u64>::max() - 1;
        const struct {
            u64 size;
            s64 offset;
            s32 result;
        } rows[] = {
            {2, 15, kSaveDataBadArgument}, {1, 15, 0}, {16, 0, 0}, {17, 0, kSaveDataBadArgument},
            {kHuge, 4, kSaveDataBadArgument}, {0, 16, 0}, {1, 16, kSaveDataBadArgument}, {1, -1, kSaveDataBadArgument},
        };
        std::string source(16, 'm');
        for (const auto& row : rows) {
            // Refused sizes are refused before the source is read.
            if (savedata_memory_set(1, source.data(), row.size, row.offset) != row.result) {
                return 3;
            }
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The journal a crash leaves: {"KWSMJ1", offset, size, hash of the three}
// and the bytes.
std::string journal_of(u64 offset, const std::string& bytes) {
    const u64 size = bytes.size();
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, 0);
    // The hash takes the offset, the size and the bytes in this order with seed 0, and leaves out
    // the magic. Set-up must compute it the same way, or it would drop the whole journal too.
    XXH64_update(state, &offset, sizeof offset);
    XXH64_update(state, &size, sizeof size);
    XXH64_update(state, bytes.data(), bytes.size());
    const u64 hash = XXH64_digest(state);
    XXH64_freeState(state);
    // The length is given so that the two zero bytes stay in the string. With three 8-byte values
    // after it, the header takes 32 bytes.
    std::string journal("KWSMJ1\0\0", 8);
    for (const u64 v : {offset, size, hash}) {
        journal.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return journal + bytes;
}

// Set-up completes a write whose journal is whole and drops any other.
TEST(SaveDataMemory, SetUpAppliesOnlyAWholeJournal) {
    std::string whole = journal_of(8, "NEWBYTES");
    std::string bad_hash = whole;
    // Byte 20 lies in the size field, bytes 16 to 23, so the stored hash no longer fits the header
    // it was made from.
    bad_hash[20] ^= 1;
    // The whole journal has 32 + 8 = 40 bytes. One torn row lacks the last data byte; the other
    // stops after 20, within the size field. The row past the memory has a correct hash, but 60 +
    // 8 = 68 is beyond the 64 bytes, so the range has to be checked as well.
    const struct {
        const char* what;
        std::string journal;
        bool applied;
    } rows[] = {
        {"whole", whole, true},
        {"torn bytes", whole.substr(0, whole.size() - 1), false},
        {"torn header", whole.substr(0, 20), false},
        {"bad hash", bad_hash, false},
        {"past the memory", journal_of(60, "NEWBYTES"), false},
        {"bad magic", "X" + whole.substr(1), false},
    };
    for (const auto& row : rows) {
        const user_dir u;
        // The memory folder is a sibling of the title's folder, not inside it, so the folder root
        // itself need not exist here.
        const std::string folder = u.root + ".memory";
        ASSERT_EQ(mkdir(u.user.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((u.user + "/savedata").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((u.user + "/savedata/1").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::ofstream(folder + "/memory.dat", std::ios::binary) << std::string(64, '.');
        std::ofstream(folder + "/memory.dat.journal", std::ios::binary) << row.journal;
        const kwtest::Result r = kwtest::run_in_child([&] { return u.start() && savedata_memory_setup(1, 64, nullptr) == 0 ? 0 : 1; });
        ASSERT_EQ(r.status, 0) << row.what << r.out << r.err;
        // Offset 8 leaves 8 dots in front, then come the 8 new bytes and 48 dots, 64 in all. A
        // dropped journal leaves the dots as they were.
        const std::string expected = row.applied ? "........NEWBYTES" + std::string(48, '.') : std::string(64, '.');
        EXPECT_EQ(kwtest::read_file(folder + "/memory.dat"), expected) << row.what;
        struct stat st{};
        // The journal has to be gone whether it was applied or not; otherwise a later set-up would
        // meet it again.
        EXPECT_NE(stat((folder + "/memory.dat.journal").c_str(), &st), 0) << row.what;
    }
}

// A child rewrites the file in a loop until it is killed; whatever moment
// the kill lands on, the file is one whole version.
TEST(SaveDataFiles, AKilledRewriteLeavesTheOldOrTheNewFileWhole) {
    const kwtest::TempDir dir;
    const std::string path = dir.file("param.bin");
    // Each version is a single repeated letter, so a mix of the two, or a shorter file, equals
    // neither.
    const std::string a(kSaveParamBytes, 'a'), b(kSaveParamBytes, 'b');
    // A complete file has to be there first, for a kill that comes before the child's first
    // rewrite is done.
    ASSERT_TRUE(savedata_replace_file(path.c_str(), a.data(), a.size()));
    for (int round = 0; round < 60; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i) {
                // Starts with b, so the first rewrite of the first round changes the file.
                const std::string& version = i % 2 ? a : b;
                savedata_replace_file(path.c_str(), version.data(), version.size());
            }
        }
        // The kill comes after 200 to 3199 microseconds: round 1 waits 597 and round 8, where the
        // product passes 3000, waits 376.
        usleep(static_cast<useconds_t>(200 + (round * 397) % 3000));
        kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the file is read, or it might still be replacing it.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string now = kwtest::read_file(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

} // namespace
