// The runtime program on the sample game's patch scenario
// (samples/game/patches.c): the game carries the shapes that start-up
// searches for, and what the game does afterwards shows what the patches
// changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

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

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : kwtest::lines_of(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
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

// The files the game opens, so that its run ends with status 0.
void fill_app0(const kwtest::TempDir& app0) {
    for (const char* dir : {"/data", "/stage"}) {
        ASSERT_EQ(::mkdir((app0.path() + dir).c_str(), 0755), 0);
    }
    for (const char* file : {"data/mn_title.pac", "data/mn_main.pac", "data/mn_vs.pac", "stage/map03.pac"}) {
        app0.write(file, "pac");
    }
}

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

std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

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

TEST(SamplePatches, CheatsHoldValuesWhileTheGameRuns) {
    GTEST_SKIP() << "the cheat mask comes from the GPU library's settings, which --cpu-only runs do not load";
}

// Start-up installs these two only together with the GPU library, which
// --cpu-only runs do not start.
TEST(SamplePatches, AspectAndLabelWaitNeedTheGpuLibrary) {
    GTEST_SKIP() << "the aspect and label-wait patches are installed only when the GPU library runs; the sample "
                    "game does not carry their shapes yet";
}

} // namespace
