/*
 * Checks how start-up input becomes settings: the GPU library's fields from a param.sfo, the
 * rewrite mode from missing CPU features and the environment, and the title and version kept by
 * the online state. Those tests call the functions directly, while the RuntimeProgram tests launch
 * the built runtime and judge its exit status and output streams. Cases that change the working
 * folder or the environment do so in a child process, so the change can't reach later tests. The
 * online state is set in the test process itself and keeps its last values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "online_state.h"
#include "param_sfo.h"
#include "process.h"
#include "startup.h"

namespace {

using kwtest::Result;
using kwtest::run;
using kwtest::runtime_path;

std::string make_app0(const kwtest::TempDir& dir, const std::vector<kwtest::SfoEntry>& entries) {
    // Made before the write, because the file's name has this folder in it.
    mkdir(dir.file("sce_sys").c_str(), 0755);
    const auto sfo = kwtest::make_param_sfo(entries);
    dir.write("sce_sys/param.sfo", sfo.data(), sfo.size());
    return dir.path();
}

TEST(GpuInitParams, FromTheGamesParamSfo) {
    kwtest::TempDir app0;
    runtime_options options;
    const std::string path = make_app0(app0, {{"ATTRIBUTE", 0x0404, kwtest::sfo_integer(0x20)},
                                              {"TITLE", 0x0204, kwtest::sfo_text(std::string(200, 't'))},
                                              {"TITLE_ID", 0x0204, kwtest::sfo_text("ABCD12345XYZW9876")}});
    // path is a named local so that the pointer from c_str() stays valid through the call below.
    options.app0 = path.c_str();
    options.user = "/tmp/u";
    gpu_params_storage gpu;
    fill_gpu_init_params(options, 0x04508101, &gpu);
    EXPECT_EQ(std::string(gpu.params.title), std::string(127, 't')); // cut to the 128-byte buffer
    // The id given has 17 characters; the first 15 stay and the last of the 16 bytes is the
    // terminator.
    EXPECT_STREQ(gpu.params.title_id, "ABCD12345XYZW98"); // and to 16 bytes
    EXPECT_STREQ(gpu.params.user_dir, "/tmp/u");
    EXPECT_EQ(gpu.params.sdk_version, 0x04508101u);
    EXPECT_EQ(gpu.params.attribute, 0x20u);
    EXPECT_EQ(gpu.params.width, 1920u);
    EXPECT_EQ(gpu.params.height, 1080u);
}

TEST(GpuInitParams, DefaultsWithoutKeys) {
    kwtest::TempDir app0;
    const std::string path = make_app0(app0, {{"APP_VER", 0x0204, kwtest::sfo_text("01.00")}});
    runtime_options options;
    options.app0 = path.c_str();
    gpu_params_storage gpu;
    // The param.sfo is there but holds only APP_VER, and options.user was not set, so each field
    // below must fall back on its own.
    fill_gpu_init_params(options, 0, &gpu);
    EXPECT_STREQ(gpu.params.title, "BRONTAGE");
    EXPECT_STREQ(gpu.params.title_id, "UNKNOWN");
    EXPECT_STREQ(gpu.params.user_dir, "user");
    EXPECT_EQ(gpu.params.attribute, 0u);
}

TEST(GpuInitParams, WithoutApp0TheWorkingFolderIsAsked) {
    kwtest::TempDir cwd;
    make_app0(cwd, {{"TITLE", 0x0204, kwtest::sfo_text("Here")}});
    // chdir changes the whole process, hence the child. Status 2 tells a failed chdir apart from a
    // wrong title.
    const Result r = kwtest::run_in_child([&] {
        if (chdir(cwd.path().c_str()) != 0) {
            return 2;
        }
        gpu_params_storage gpu;
        fill_gpu_init_params(runtime_options{}, 0, &gpu);
        std::printf("%s", gpu.params.title);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Here");
}

TEST(RewriteMode, FromMissingSetsEnvironmentAndOnlinePlay) {
    const struct {
        const char* env; // "NAME=value;NAME=value"
        // Without an override this number comes back as the mode: 3 gives 3.
        int missing;
        bool table;
        bool go_on;
        // Compared only when go_on is true; the 0 in the refusing rows is a filler. Online play
        // adds 0x10, so 1 missing with a server set gives 0x11, but KW_ISA_REWRITE=0 leaves the
        // mode at 0 even with KW_ONLINE=1.
        int mode;
        const char* out;
    } cases[] = {
        {"", 0, false, true, 0, ""},
        {"", 3, true, true, 3, ""},
        {"", 3, false, false, 0, "STOP: this CPU lacks MOVBE, BMI1 and no rewrite table matches the image\n"},
        {"KW_ISA_REWRITE=1", 0, false, true, -1, ""},
        {"KW_ISA_REWRITE=0", 3, true, false, 0,
         "STOP: this CPU lacks MOVBE, BMI1 and the rewrite is disabled (KW_ISA_REWRITE=0)\n"},
        {"KW_ISA_REWRITE=01", 3, true, true, 3, ""},
        {"KW_ONLINE=1", 0, false, true, 0x10, ""},
        {"KW_VANTNET_SERVER=127.0.0.1", 1, true, true, 0x11, ""},
        {"KW_ONLINE=1", 3, false, false, 0, "STOP: this CPU lacks MOVBE, BMI1 and no rewrite table matches the image\n"},
        {"KW_ONLINE=1;KW_ISA_REWRITE=0", 0, false, true, 0, ""},
        {"KW_ONLINE=0", 0, false, true, 0, ""},
    };
    for (const auto& c : cases) {
        const Result r = kwtest::run_in_child([&] {
            // Clears what the test run itself inherited, so that a row sees only its own
            // variables.
            unsetenv("KW_ISA_REWRITE");
            unsetenv("KW_ONLINE");
            unsetenv("KW_VANTNET_SERVER");
            std::string env = c.env;
            // Splits at the semicolons. For "KW_ONLINE=1;KW_ISA_REWRITE=0" the first item is
            // characters 0 to 10, at moves to 12, and the next search finds no semicolon, so the
            // rest is taken and at becomes npos, which ends the loop.
            for (std::size_t at = 0; !env.empty() && at != std::string::npos;) {
                const std::size_t end = env.find(';', at);
                const std::string item = env.substr(at, end == std::string::npos ? end : end - at);
                setenv(item.substr(0, item.find('=')).c_str(), item.substr(item.find('=') + 1).c_str(), 1);
                at = end == std::string::npos ? end : end + 1;
            }
            int mode = 0;
            const bool go_on = choose_rewrite_mode(c.missing, "MOVBE, BMI1", c.table, &mode);
            // The result goes to stderr so that stdout holds nothing but the STOP line.
            std::fprintf(stderr, "%d %d", go_on, mode);
            return 0;
        });
        EXPECT_EQ(r.out, c.out) << c.env << " missing " << c.missing;
        if (c.go_on) {
            EXPECT_EQ(r.err, "1 " + std::to_string(c.mode)) << c.env << " missing " << c.missing;
        } else {
            // Only the first digit counts here: the mode is not checked after a refusal.
            EXPECT_EQ(r.err.substr(0, 1), "0") << c.env << " missing " << c.missing;
        }
    }
}

// The program itself: refusals before anything is loaded, load errors, and
// the sample game.
TEST(RuntimeProgram, CommandLineRefusals) {
    const std::string runtime = runtime_path();
    Result r = run({runtime});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test; more usage text
    // may follow.
    EXPECT_EQ(r.err.rfind("Usage: " + runtime + " boot.bin [--cpu-only]", 0), 0u) << r.err;

    // missing.bin would fail to load, so getting the option's message instead shows that the
    // options are checked first.
    r = run({runtime, "missing.bin", "--app0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown option: --app0\n");

    std::vector<std::string> args = {runtime, "missing.bin"};
    // Nine mounts, one more than fits: the message must name the ninth, not an earlier one.
    for (int i = 1; i <= 9; ++i) {
        args.push_back("--mount");
        args.push_back("/g" + std::to_string(i) + "=/h");
    }
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Bad --mount (guest=host, at most 8): /g9=/h\n"); // and no load error: nothing was loaded
    EXPECT_EQ(r.out, "");
}

TEST(RuntimeProgram, LoadErrors) {
    kwtest::TempDir dir;
    // This file exists and can be opened, so the refusal must come from its first bytes.
    const std::string bad = dir.write("bad.bin", "Q7PROBE9 and some more bytes");
    Result r = run({runtime_path(), bad, "--cpu-only"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: bad boot file signature\n");

    r = run({runtime_path(), dir.file("absent.bin"), "--cpu-only"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare first\n");
}

TEST(RuntimeProgram, RunsTheSampleGame) {
    const Result r = run({runtime_path(), kwtest::sample_dir() + "/boot.bin", "--cpu-only"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Entering original x86-64 code at guest offset 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: guest requested exit(0)"), std::string::npos) << r.out;
}

} // namespace

namespace {

TEST(OnlineState, KeepsWhatStartUpTellsIt) {
    runtime_np_set_exact_math(1);
    EXPECT_EQ(runtime_np_exact_math(), 1);
    // The US release is the match group's default: kept as empty text.
    runtime_np_set_game("ABCD12345", "01.02");
    EXPECT_STREQ(runtime_np_title_id(), "");
    EXPECT_STREQ(runtime_np_app_version(), "01.02");
    // Any id other than the default is kept as given.
    runtime_np_set_game("ABCD99999", "01.02");
    EXPECT_STREQ(runtime_np_title_id(), "ABCD99999");
    runtime_np_set_game("ABCDEFGHIJKLMNOPQRS", nullptr); // 16 bytes at most; null is empty
    // Of the 19 characters 15 stay, plus the terminator.
    EXPECT_STREQ(runtime_np_title_id(), "ABCDEFGHIJKLMNO");
    // The null replaces the "01.02" of the call before; the old version must not linger.
    EXPECT_STREQ(runtime_np_app_version(), "");
    EXPECT_EQ(runtime_online_in_room(), 0);
}

} // namespace
