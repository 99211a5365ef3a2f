// The runtime program on the sample game's patch scenario
// (samples/game/patches.c): the game carries the shapes that start-up
// searches for, and what the game does afterwards shows what the patches
// changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "process.h"
#include "sample_elf.h"

namespace {

using kwtest::Result;

Result run_patches(const std::string& app0, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {kwtest::runtime_path(), kwtest::sample_dir() + "/boot-patches.bin", "--cpu-only",
                                     "--app0", app0};
    argv.insert(argv.end(), options.begin(), options.end());
    return kwtest::run(argv);
}

using kwtest::has_line;

// The lines that start with prefix, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : kwtest::lines_of(text)) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

void put64(std::string* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

struct PatchEntry {
    std::uint64_t offset;
    std::string bytes;
};

// A "Q7PATCH2" file whose pointers assume the image at base.
std::string patch_file(std::uint64_t base, const std::vector<PatchEntry>& entries) {
    std::string out = "Q7PATCH2";
    put64(&out, base);
    put64(&out, entries.size());
    for (const PatchEntry& e : entries) {
        put64(&out, e.offset);
        put64(&out, e.bytes.size());
        out += e.bytes;
    }
    return out;
}

constexpr std::uint64_t kAssumedBase = 0x40000000;

// The value printed as "<prefix>0x...", or nullopt.
std::optional<std::uint64_t> said_hex(const std::string& out, const std::string& prefix) {
    for (const std::string& line : lines_with(out, prefix + "0x")) {
        return std::stoull(line.substr(prefix.size() + 2), nullptr, 16);
    }
    return std::nullopt;
}

// The main thread's CPU time from the runtime's report at exit, in ms.
std::optional<long> main_cpu_ms(const std::string& out) {
    long ms = 0;
    for (const std::string& line : lines_with(out, "Runtime:   main ")) {
        if (std::sscanf(line.c_str(), "Runtime: main %ld ms", &ms) == 1) {
            return ms;
        }
    }
    return std::nullopt;
}

const std::string kLabelKept = "sample: label reached, vectors and red zone kept";

// The files the game opens, so that its run ends with status 0.
void fill_app0(const kwtest::TempDir& app0) {
    for (const char* dir : {"/data", "/stage"}) {
        ASSERT_EQ(::mkdir((app0.path() + dir).c_str(), 0755), 0);
    }
    for (const char* file : {"data/mn_title.pac", "data/mn_main.pac", "data/mn_vs.pac", "stage/map03.pac"}) {
        app0.write(file, "pac");
    }
}


using kwtest::hex;

// The tracker finds the game's mode variable through the main menu's set-up
// code, then names the scenes of the files the game opens, and the versus
// mode that the game wrote into the variable.
TEST(SamplePatches, StateTrackerFollowsTheGamesModeVariable) {
    kwtest::TempDir app0;
    fill_app0(app0);
    const Result r = run_patches(app0.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;

    const kwtest::SampleElf elf("game-patches.so");
    const std::vector<std::string> want = {
        "[state] the main menu's mode at image offset " + hex(elf.symbol("sample_mode")),
        "[state] Title screen",
        "[state] Main menu",
        "[state] VS Mode",
        "[state] stage map03",
    };
    EXPECT_EQ(lines_with(r.out, "[state] "), want) << r.out;
    // The versus mode is named only once the game has set it.
    const std::string& out = r.out;
    EXPECT_LT(out.find("sample: mode set to versus"), out.find("[state] VS Mode")) << out;
}

// One entry of 8 bytes over the game's pointer, holding the address of
// another text as if the image lay at kAssumedBase: the pointer is rebased
// and the game prints the other text.
TEST(SamplePatches, PatchFileRebasesThePointerTheGameReads) {
    kwtest::TempDir dir;
    fill_app0(dir);
    const kwtest::SampleElf elf("game-patches.so");
    std::string pointer;
    put64(&pointer, kAssumedBase + elf.symbol("sample_patch_text"));
    const std::string path =
        dir.write("game.patch", patch_file(kAssumedBase, {{elf.symbol("sample_patch_pointer"), pointer}}));

    const Result plain = run_patches(dir.path());
    EXPECT_TRUE(has_line(plain.out, "sample: text is original")) << plain.out;

    const Result r = run_patches(dir.path(), {"--patches", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Patches: 1 writes, 8 bytes applied, 1 pointers rebased")) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "sample: text is patched")) << r.out;
}

TEST(SamplePatches, MalformedPatchEntryStopsTheGame) {
    kwtest::TempDir dir;
    const kwtest::SampleElf elf("game-patches.so");
    const std::string path = dir.write("bad.patch", patch_file(kAssumedBase, {{elf.symbol("sample_patch_pointer"), ""}}));
    const Result r = run_patches(dir.path(), {"--patches", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: bad patch entry"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("sample: "), std::string::npos) << r.out;
}

// Start-up finds the player record and the save block through the game's
// own code shapes.
TEST(SamplePatches, CheatsFindThePlayerRecordAndTheSaveBlock) {
    kwtest::TempDir app0;
    fill_app0(app0);
    const Result r = run_patches(app0.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const kwtest::SampleElf elf("game-patches.so");
    EXPECT_TRUE(has_line(r.out, "Cheats: player table at image offset " + hex(elf.symbol("sample_player")))) << r.out;
    EXPECT_TRUE(has_line(r.out, "Cheats: save data at image offset " + hex(elf.symbol("sample_save")))) << r.out;
    EXPECT_EQ(r.out.find("was not found in this game build"), std::string::npos) << r.out;
}

// Without the GPU library the label loop runs as the game built it: it
// spins until the other thread has advanced the label.
TEST(SamplePatches, LabelLoopSpinsWithoutTheGpuLibrary) {
    kwtest::TempDir app0;
    fill_app0(app0);
    const Result r = run_patches(app0.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, kLabelKept)) << r.out;
    EXPECT_GT(said_hex(r.out, "sample: label spins ").value_or(0), 0u) << r.out;
    EXPECT_EQ(r.out.find("GPU waits: "), std::string::npos) << r.out;
}

// The GPU library's runs: start-up installs the aspect and label-wait
// patches only with it, and the cheat mask comes from its settings. They
// need an X server (the suite runs under xvfb-run).
class SamplePatchesWithGpu : public testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            GTEST_SKIP() << "DISPLAY is not set: run the suite under xvfb-run";
        }
        fill_app0(app0_);
    }

    // The game with the GPU library, in a fresh folder, with env added.
    Result run_with_gpu(const std::vector<std::string>& env) {
        kwtest::RunOptions options;
        options.cwd = cwd_.path();
        options.set_env = env;
        options.set_env.push_back("KW_CONFIG=" + cwd_.file("settings.ini"));
        options.unset_env = {"KW_ASPECT",     "KW_SCENE_SIZE", "KW_LABEL_WAIT", "KW_WINDOW_BACKGROUND",
                             "KW_FULLSCREEN", "KW_MONITOR",    "KW_GPU_USER_DIR"};
        return kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-patches.bin", "--app0",
                            app0_.path(), "--timeout", "60"},
                           options);
    }

    kwtest::TempDir app0_, cwd_;
};

std::string float_bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return hex(b);
}

// The camera's 16:9 immediate and the layout camera's stored 16:9 both give
// 21:9; a layout camera that stores another aspect keeps it.
TEST_F(SamplePatchesWithGpu, AspectWidensTheCameraAndTheLayoutCamera) {
    const Result r = run_with_gpu({"KW_ASPECT=21:9"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Aspect: 2.333 (wider than 16:9): 1 camera aspects set, layout cameras widened"))
        << r.out;
    const std::string wide = float_bits(21.0f / 9.0f);
    EXPECT_TRUE(has_line(r.out, "sample: aspects camera " + wide)) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: aspects layout 16:9 " + wide)) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: aspects layout 4:3 0x3faaaaab")) << r.out;
}

TEST_F(SamplePatchesWithGpu, SixteenByNineChangesNothing) {
    const Result r = run_with_gpu({"KW_ASPECT=16:9"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Aspect: "), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: aspects camera 0x3fe38e39")) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: aspects layout 16:9 0x3fe38e39")) << r.out;
}

// The game overwrites the held fields five times; each time the holder puts
// the held values back (the game waits for it), and unlocks every grolm
// record but number 11.
TEST_F(SamplePatchesWithGpu, CheatsHoldValuesWhileTheGameChangesThem) {
    {
        std::ofstream ini(cwd_.file("settings.ini"));
        ini << "cheat_no_damage=1\ncheat_infinite_breath=1\ncheat_all_grolm=1\n";
    }
    const Result r = run_with_gpu({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> want = {
        "sample: cheats rounds put back 0x5",
        "sample: cheats breath " + float_bits(10.0f),
        "sample: cheats damage " + float_bits(-1.0f),
        "sample: cheats guard " + float_bits(100000.0f),
        "sample: cheats flag 0x1",
        "sample: cheats grolm unlocked " + hex(22),
        "sample: cheats grolm 11 0x0",
    };
    EXPECT_EQ(lines_with(r.out, "sample: cheats "), want) << r.out;
}

// The patched loop sleeps in the GPU library until the label passes the
// value: it never spins, gives the same label word, and the game's vector
// registers and red zone survive the call.
TEST_F(SamplePatchesWithGpu, LabelWaitSleepsInsteadOfSpinning) {
    const Result r = run_with_gpu({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "GPU waits: the render thread sleeps until the GPU writes its label (1 loops)")) << r.out;
    EXPECT_TRUE(has_line(r.out, kLabelKept)) << r.out;
    EXPECT_EQ(said_hex(r.out, "sample: label spins "), 0u) << r.out;
    // The exit report: the label waits are measured (the one wait woke at
    // least once), and so are the copy pool's yields.
    unsigned long long waits = 0, woken = 0, idle = 0;
    const size_t report = r.out.find("GPU: render thread label waits ");
    ASSERT_NE(report, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + report, "GPU: render thread label waits %llu, woken %llu times, %llu", &waits,
                          &woken, &idle),
              3)
        << r.out;
    EXPECT_EQ(waits, 1u);
    EXPECT_GE(woken, 1u);
    EXPECT_NE(r.out.find("GPU: copy waits yielded "), std::string::npos) << r.out;

    const Result spinning = run_with_gpu({"KW_LABEL_WAIT=0"});
    EXPECT_EQ(spinning.status, 0) << spinning.out << spinning.err;
    EXPECT_TRUE(has_line(spinning.out, "GPU waits: the render thread spins on the GPU's labels (KW_LABEL_WAIT=0)"))
        << spinning.out;
    EXPECT_TRUE(has_line(spinning.out, kLabelKept)) << spinning.out;
    EXPECT_GT(said_hex(spinning.out, "sample: label spins ").value_or(0), 0u) << spinning.out;
    // The main thread's CPU time with and without the patch, for the record.
    RecordProperty("main_cpu_ms_sleeping", std::to_string(main_cpu_ms(r.out).value_or(-1)));
    RecordProperty("main_cpu_ms_spinning", std::to_string(main_cpu_ms(spinning.out).value_or(-1)));
}

// Without a cheat switched on, the game keeps its own values.
TEST_F(SamplePatchesWithGpu, CheatsOffLeaveTheGamesValues) {
    const Result r = run_with_gpu({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "sample: cheats rounds put back 0x0")) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: cheats breath 0x104")) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: cheats grolm unlocked 0x0")) << r.out;
}

} // namespace
