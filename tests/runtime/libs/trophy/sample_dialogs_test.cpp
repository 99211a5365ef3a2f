// The runtime program on the sample game's dialog scenario
// (samples/game/dialogs.c), with --cpu-only and with the window open: a
// message dialog answered by KW_AUTO_DIALOGS or by the overlay's fallback,
// and trophies unlocked from a trophy00.trp the test writes, through bound
// imports; the mask lands in the user folder's trophies.dat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "trp_builder.h"

namespace {

// Without --cpu-only the dialog goes through the GPU library's real overlay
// calls, where only the automatic answer finishes it without a player.
TEST(SampleDialogs, GameAnswersADialogAndUnlocksTrophies) {
    const struct {
        const char* what;
        bool window;
        const char* auto_dialogs; // null: unset
        std::vector<std::string> lines;
    } rows[] = {
        {"--cpu-only, KW_AUTO_DIALOGS=1", false, "1",
         {"Runtime: MsgDialog (buttons 7): Quit without saving?", "Runtime: MsgDialog answered automatically: button 2",
          "sample: message dialog button 0x2"}},
        {"window, KW_AUTO_DIALOGS=1", true, "1",
         {"Runtime: MsgDialog (buttons 7): Quit without saving?", "Runtime: MsgDialog answered automatically: button 2",
          "sample: message dialog button 0x2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.window && !std::getenv("DISPLAY")) {
            GTEST_SKIP() << "DISPLAY is not set: run the suite under xvfb-run";
        }
        const kwtest::TempDir dir;
        const std::string app0 = dir.file("app0"), user = dir.file("user");
        for (const std::string& folder : {app0, app0 + "/sce_sys", app0 + "/sce_sys/trophy", user}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        dir.write("app0/sce_sys/trophy/trophy00.trp", trp_test::make_trp(trp_test::four_trophies()));
        kwtest::RunOptions env;
        env.unset_env = {"KW_UI_LANGUAGE", "KW_IME_TEXT"};
        if (row.auto_dialogs) {
            env.set_env = {std::string("KW_AUTO_DIALOGS=") + row.auto_dialogs};
        } else {
            env.unset_env.push_back("KW_AUTO_DIALOGS");
        }
        // The window comes up first, and the game polls its dialog for up
        // to a minute: past the watchdog's default 10 s.
        std::vector<std::string> argv = {kwtest::runtime_path(), kwtest::sample_dir() + "/boot-dialogs.bin", "--app0",
                                         app0, "--user", user, "--timeout", "120"};
        if (!row.window) {
            argv.insert(argv.begin() + 2, "--cpu-only");
        }
        const kwtest::Result r = kwtest::run(argv, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
        std::vector<std::string> expected = row.lines;
        for (const char* line : {
                 "Runtime: trophies: 4 in trophy00.trp, 0 already unlocked",
                 "Runtime: trophy 3 unlocked",
                 "Runtime: trophy 0 (platinum) unlocked",
                 "sample: platinum id 0x0",
                 "sample: trophy mask 0xf",
                 "sample: trophy count 0x4",
                 "sample: dialogs answered and trophies unlocked",
                 "sample: all checks passed",
             }) {
            expected.push_back(line);
        }
        const std::vector<std::string> lines = kwtest::lines_of(r.out);
        for (const std::string& line : expected) {
            EXPECT_THAT(lines, testing::Contains(line)) << r.out;
        }
        std::ifstream in(user + "/trophies.dat", std::ios::binary);
        std::ostringstream mask;
        mask << in.rdbuf();
        EXPECT_EQ(mask.str(), std::string("\x0F\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    }
}

} // namespace
