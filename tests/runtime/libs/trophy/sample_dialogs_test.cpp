// The runtime program on the sample game's dialog scenario
// (samples/game/dialogs.c): a message dialog answered by KW_AUTO_DIALOGS and
// trophies unlocked from a trophy00.trp the test writes, through bound
// imports; the mask lands in the user folder's trophies.dat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "trp_builder.h"

namespace {

TEST(SampleDialogs, GameAnswersADialogAndUnlocksTrophies) {
    const kwtest::TempDir dir;
    const std::string app0 = dir.file("app0"), user = dir.file("user");
    for (const std::string& folder : {app0, app0 + "/sce_sys", app0 + "/sce_sys/trophy", user}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    dir.write("app0/sce_sys/trophy/trophy00.trp", trp_test::make_trp(trp_test::four_trophies()));
    kwtest::RunOptions env;
    env.set_env = {"KW_AUTO_DIALOGS=1"};
    env.unset_env = {"KW_UI_LANGUAGE", "KW_IME_TEXT"};
    const kwtest::Result r = kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-dialogs.bin",
                                          "--cpu-only", "--app0", app0, "--user", user},
                                         env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    for (const char* line : {
             "Runtime: MsgDialog (buttons 7): Quit without saving?",
             "Runtime: MsgDialog answered automatically: button 2",
             "sample: message dialog button 0x2",
             "Runtime: trophies: 4 in trophy00.trp, 0 already unlocked",
             "Runtime: trophy 3 unlocked",
             "Runtime: trophy 0 (platinum) unlocked",
             "sample: platinum id 0x0",
             "sample: trophy mask 0xf",
             "sample: trophy count 0x4",
             "sample: dialogs answered and trophies unlocked",
             "sample: all checks passed",
         }) {
        EXPECT_THAT(lines, testing::Contains(std::string(line))) << r.out;
    }
    std::ifstream in(user + "/trophies.dat", std::ios::binary);
    std::ostringstream mask;
    mask << in.rdbuf();
    EXPECT_EQ(mask.str(), std::string("\x0F\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

} // namespace
