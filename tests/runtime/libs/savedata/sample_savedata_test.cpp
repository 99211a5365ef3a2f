// The runtime program on the sample game's system-library scenarios
// (samples/game/services.c): the game signs in, reads its user name, creates
// a save, writes, lists, reads back and deletes it, through bound imports.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "process.h"

namespace {

using kwtest::Result;

// Gives the names in a folder as a set, so that comparisons do not depend on the order readdir
// returns them in. A folder that can't be opened gives an empty set too, so an empty result alone
// does not show that the folder exists.
std::set<std::string> entries_of(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                names.insert(e->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

TEST(SampleSaveData, GameSignsInAndCreatesListsReadsAndDeletesASave) {
    const kwtest::TempDir dir;
    // The user path is only named here; the run has to create the folder, as the listing of the
    // temporary directory expects further down.
    const std::string app0 = dir.file("app0"), user = dir.file("user");
    ASSERT_EQ(mkdir(app0.c_str(), 0755), 0);
    kwtest::RunOptions env;
    env.set_env = {"KW_LANGUAGE=6"};
    const Result r = kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-savedata.bin", "--cpu-only",
                                  "--app0", app0, "--user", user},
                                 env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
    // Each line is looked for on its own, so their order in the output is not checked. The closing
    // counts fit the run: one mount that created the save and one that read it back make mounts=2.
    for (const char* line : {
             "Runtime: UserService initialized (user 1 logged in)",
             "sample: signed in as Player",
             "sample: language 0x6",
             "Runtime: PlayGo initialized; 1 chunks, all installed locally",
             "sample: playgo answered",
             "sample: hostile names refused",
             "Runtime: save data 'SAMPLE0001' mounted at /savedata0 (created)",
             "sample: save written",
             "sample: listed SAMPLE0001",
             "Runtime: save data 'SAMPLE0001' mounted at /savedata0 (existing, read-only)",
             "sample: save read back",
             "Runtime: save data memory ready (1024 bytes)",
             "sample: save memory used",
             "Runtime: save data 'SAMPLE0001' deleted",
             "sample: save deleted",
             "sample: all checks passed",
             "Runtime: save data mounts=2, memory writes=1",
         }) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out;
    }
    // The hostile names and titles created nothing, inside or outside the
    // user directory; the deleted save left nothing behind.
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"app0", "user"}));
    EXPECT_EQ(entries_of(user + "/savedata/1"), (std::set<std::string>{"UNKNOWN", "UNKNOWN.memory"}));
    // The title's folder stays after the delete but holds nothing. The check before this one has
    // shown that it exists, which an empty set could not.
    EXPECT_TRUE(entries_of(user + "/savedata/1/UNKNOWN").empty());
    EXPECT_EQ(entries_of(user + "/savedata/1/UNKNOWN.memory"), (std::set<std::string>{"memory.dat"}));
    const std::string memory = kwtest::read_file(user + "/savedata/1/UNKNOWN.memory/memory.dat");
    // The size has to hold before the next lines run, since substr(1020) throws on a string
    // shorter than 1020 bytes.
    ASSERT_EQ(memory.size(), 1024u);
    // The four bytes fill 1020 to 1023, right up to the end of the 1024-byte memory, and
    // everything before them must still be zero.
    EXPECT_EQ(memory.substr(1020), "memo");
    EXPECT_EQ(memory.substr(0, 1020), std::string(1020, '\0'));
}

TEST(SampleSaveData, UnsupportedSystemParameterStops) {
    const Result r = kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-system-param.bin", "--cpu-only"});
    // The stop has an exit status of its own and reports on standard error, while the sample's
    // lines go to standard output. The last check makes sure the game did not carry on to its end.
    EXPECT_EQ(r.status, 21) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: asking for system parameter 6")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.err, "STOP: unsupported system parameter 6")) << r.err;
    EXPECT_FALSE(kwtest::has_line(r.out, "sample: all checks passed")) << r.out;
}

} // namespace
