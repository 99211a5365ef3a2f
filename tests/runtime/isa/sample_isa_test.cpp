// The runtime program on the sample game's instruction-set scenarios
// (samples/game/isa.c): every rewritable instruction runs natively, then
// through the forced rewrite with the table the table writer made for the
// same image, and the game's results must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpu_check.h"
#include "output.h"
#include "rewrite.h"
#include "startup.h"
#include "process.h"

namespace {

using kwtest::Result;

const std::string kForced = "KW_ISA_REWRITE=1";

std::string boot(const std::string& scenario) { return kwtest::sample_dir() + "/boot-" + scenario + ".bin"; }
std::string table(const std::string& scenario) { return kwtest::sample_dir() + "/boot-" + scenario + ".isa"; }

Result run_game(const std::string& scenario, const std::vector<std::string>& options = {},
                const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {kwtest::runtime_path(), boot(scenario), "--cpu-only"};
    argv.insert(argv.end(), options.begin(), options.end());
    kwtest::RunOptions run_options;
    run_options.set_env = env;
    // The rewrite is forced only where a case asks for it.
    if (env.empty()) {
        run_options.unset_env = {"KW_ISA_REWRITE"};
    }
    return kwtest::run(argv, run_options);
}

// The game's own lines about the instructions, in order.
std::vector<std::string> isa_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind("sample: isa ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

using kwtest::has_line;

void expect_passed(const Result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "sample: all checks passed")) << r.out;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
}

struct Table {
    isa_table_header header{};
    std::vector<isa_site> sites;
};

Table read_table(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Table t;
    if (bytes.size() < sizeof t.header) {
        ADD_FAILURE() << path << " is missing or short";
        return t;
    }
    std::memcpy(&t.header, bytes.data(), sizeof t.header);
    const std::size_t count = (bytes.size() - sizeof t.header) / sizeof(isa_site);
    EXPECT_EQ(count, t.header.site_count);
    t.sites.resize(count);
    if (count) {
        std::memcpy(t.sites.data(), bytes.data() + sizeof t.header, count * sizeof(isa_site));
    }
    return t;
}

const std::vector<std::string> kGroups = {"movbe", "lzcnt", "tzcnt", "andn", "bextr", "blsi", "blsmsk", "blsr"};

TEST(SampleIsa, NativeRunChecksEveryGroup) {
    const Result r = run_game("isa");
    expect_passed(r);
    const std::vector<std::string> lines = isa_lines(r.out);
    ASSERT_EQ(lines.size(), kGroups.size() + 1) << r.out;
    for (std::size_t i = 0; i < kGroups.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("sample: isa " + kGroups[i] + ": ", 0), 0u) << lines[i];
    }
    // The hardware's approximations are within the bound, not exact.
    EXPECT_EQ(lines.back(), "sample: isa reciprocals approximate");
    EXPECT_EQ(r.out.find("ISA: "), std::string::npos) << r.out;
}

// The table writer's table covers every kind and every way of patching, so
// that the forced run below goes through each of them.
TEST(SampleIsa, TableHasEveryKindAndMode) {
    const Table t = read_table(table("isa"));
    ASSERT_FALSE(t.sites.empty());
    EXPECT_EQ(std::memcmp(t.header.magic, "Q7ISA1\0\0", 8), 0);
    std::set<unsigned> kinds;
    unsigned jump = 0, relocated = 0, relocated_call = 0, trap = 0, none = 0;
    for (const isa_site& s : t.sites) {
        kinds.insert(s.kind);
        switch (s.mode) {
        case isa_mode_jump:
            ++jump;
            break;
        case isa_mode_relocate:
            ++(s.rel_pos ? relocated_call : relocated);
            break;
        case isa_mode_trap:
            ++trap;
            break;
        default:
            ++none;
        }
    }
    EXPECT_EQ(kinds, (std::set<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13}));
    EXPECT_GT(jump, 0u);
    EXPECT_GT(relocated, 0u);
    EXPECT_EQ(relocated_call, 1u); // the lzcnt followed by a call
    EXPECT_EQ(trap, 1u);           // the tzcnt before a branch target
    EXPECT_EQ(none, 0u);
}

TEST(SampleIsa, ForcedRewriteGivesTheNativeResults) {
    const Result native = run_game("isa");
    const Table t = read_table(table("isa"));
    const Result r = run_game("isa", {"--isa-rewrite", table("isa")}, {kForced});
    expect_passed(r);
    EXPECT_TRUE(has_line(r.out, "ISA: forced rewrite of all " + std::to_string(t.header.site_count) +
                                    " sites (KW_ISA_REWRITE=1), 0 skipped"))
        << r.out << r.err;
    // Results, defined flags and vector sentinels (checked by the game) are
    // the same for every integer group; the reciprocals are now exact.
    std::vector<std::string> want = isa_lines(native.out);
    ASSERT_FALSE(want.empty()) << native.out;
    want.back() = "sample: isa reciprocals exact";
    EXPECT_EQ(isa_lines(r.out), want) << r.out;
}

// Damaged tables: each of 200 single-bit flips is refused (the run goes on
// unrewritten, or stops with its STOP line) or does no harm; none makes the
// game compute another result or crashes it. Eight shards of 25 flips, so
// that the runs spread over the test jobs and a shard stays well within the
// test's time limit on a loaded machine under the address sanitizer.
constexpr int kFlips = 200;
constexpr int kFlipShards = 8;

class DamagedTable : public testing::TestWithParam<int> {};

TEST_P(DamagedTable, IsRefusedOrHarmless) {
    const Result native = run_game("isa");
    const std::vector<std::string> want = isa_lines(native.out);
    ASSERT_FALSE(want.empty()) << native.out;
    std::ifstream in(table("isa"), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), sizeof(isa_table_header));
    std::mt19937 random(0x15a);
    std::vector<std::size_t> bits(kFlips);
    for (std::size_t& bit : bits) {
        bit = random() % (8 * bytes.size());
    }
    kwtest::TempDir dir;
    const int per_shard = kFlips / kFlipShards;
    for (int flip = GetParam() * per_shard; flip < (GetParam() + 1) * per_shard; ++flip) {
        const std::size_t bit = bits[static_cast<std::size_t>(flip)];
        std::vector<char> damaged = bytes;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        const std::string path = dir.write("damaged.isa", damaged.data(), damaged.size());
        const Result r = run_game("isa", {"--isa-rewrite", path}, {kForced});
        SCOPED_TRACE("bit " + std::to_string(bit));
        if (r.status == 20) {
            EXPECT_NE(r.out.find("STOP: "), std::string::npos) << r.out << r.err;
            EXPECT_TRUE(isa_lines(r.out).empty()) << r.out;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
        std::vector<std::string> got = isa_lines(r.out);
        ASSERT_EQ(got.size(), want.size()) << r.out;
        // A reciprocal site left as it is keeps the hardware's approximation.
        EXPECT_TRUE(got.back() == "sample: isa reciprocals exact" || got.back() == want.back()) << got.back();
        got.back() = want.back();
        EXPECT_EQ(got, want) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Flips, DamagedTable, testing::Range(0, kFlipShards));

TEST(SampleIsa, TableOfAnotherImageRewritesNothing) {
    const Result r = run_game("isa", {"--isa-rewrite", table("isa-f16c")}, {kForced});
    expect_passed(r);
    EXPECT_TRUE(has_line(r.out, "ISA: the rewrite table does not match the image; nothing rewritten")) << r.out;
    EXPECT_EQ(r.out.find("ISA: forced rewrite"), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: isa reciprocals approximate")) << r.out;
}

// The F16C conversions are emulated: forced, and on a CPU whose check finds
// no F16C, the game gets the native results.
TEST(SampleIsa, F16cRunsNativelyForcedAndWithoutF16c) {
    const Result native = run_game("isa-f16c");
    expect_passed(native);
    const std::vector<std::string> lines = isa_lines(native.out);
    ASSERT_EQ(lines.size(), 1u) << native.out;
    EXPECT_EQ(lines[0].rfind("sample: isa f16c: 16 cases, digest 0x", 0), 0u) << lines[0];

    const Table t = read_table(table("isa-f16c"));
    ASSERT_EQ(t.sites.size(), 2u);
    EXPECT_EQ(t.sites[0].kind, isa_vcvtph2ps);
    EXPECT_EQ(t.sites[1].kind, isa_vcvtps2ph);
    const Result forced = run_game("isa-f16c", {"--isa-rewrite", table("isa-f16c")}, {kForced});
    expect_passed(forced);
    EXPECT_TRUE(has_line(forced.out, "ISA: forced rewrite of all 2 sites (KW_ISA_REWRITE=1), 0 skipped")) << forced.out;
    EXPECT_EQ(isa_lines(forced.out), lines);

    // The program's own start, in a child whose CPU check is told that F16C
    // is missing.
    const Result missing = kwtest::run_in_child([&] {
        unsetenv("KW_ISA_REWRITE");
        unsetenv("KW_CPU_CHECK");
        const cpu_words real = cpu_feature_words();
        u32 words[3] = {real[0] & ~(1u << 29), real[1], real[2]};
        cpu_override_feature_words(words);
        std::string argv0 = kwtest::runtime_path(), file = boot("isa-f16c"), cpu = "--cpu-only",
                    option = "--isa-rewrite", path = table("isa-f16c");
        char* argv[] = {argv0.data(), file.data(), cpu.data(), option.data(), path.data(), nullptr};
        return runtime_main(5, argv);
    });
    expect_passed(missing);
    EXPECT_TRUE(has_line(missing.out, "ISA: CPU lacks F16C: 2 sites rewritten (2 jmp, 0 relocated, 0 int3), 0 skipped"))
        << missing.out;
    EXPECT_EQ(isa_lines(missing.out), lines);
}

} // namespace
