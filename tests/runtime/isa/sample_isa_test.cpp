// The runtime program on the sample game's instruction-set scenarios
// (samples/game/isa.c): every rewritable instruction runs natively, then
// through the forced rewrite with the table the table writer made for the
// same image, and the game's results must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "output.h"
#include "rewrite.h"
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

TEST(SampleIsa, TableOfAnotherImageRewritesNothing) {
    const Result r = run_game("isa", {"--isa-rewrite", table("isa-f16c")}, {kForced});
    expect_passed(r);
    EXPECT_TRUE(has_line(r.out, "ISA: the rewrite table does not match the image; nothing rewritten")) << r.out;
    EXPECT_EQ(r.out.find("ISA: forced rewrite"), std::string::npos) << r.out;
    EXPECT_TRUE(has_line(r.out, "sample: isa reciprocals approximate")) << r.out;
}

// The rewrite cannot emulate the F16C conversions: forced, it stops before
// the game runs.
TEST(SampleIsa, F16cRunsNativelyAndStopsTheForcedRewrite) {
    const Result native = run_game("isa-f16c");
    expect_passed(native);
    const std::vector<std::string> lines = isa_lines(native.out);
    ASSERT_EQ(lines.size(), 1u) << native.out;
    EXPECT_EQ(lines[0].rfind("sample: isa f16c: 16 cases, digest 0x", 0), 0u) << lines[0];

    const Table t = read_table(table("isa-f16c"));
    ASSERT_EQ(t.sites.size(), 2u);
    EXPECT_EQ(t.sites[0].kind, isa_vcvtph2ps);
    EXPECT_EQ(t.sites[1].kind, isa_vcvtps2ph);
    const Result r = run_game("isa-f16c", {"--isa-rewrite", table("isa-f16c")}, {kForced});
    EXPECT_EQ(r.status, 20) << r.out << r.err;
    bool stopped = false;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        stopped = stopped || (line.rfind("STOP: this CPU lacks ", 0) == 0 &&
                              line.find(" and 2 sites use encodings the rewrite cannot emulate") != std::string::npos);
    }
    EXPECT_TRUE(stopped) << r.out;
    EXPECT_TRUE(isa_lines(r.out).empty()) << r.out;
}

} // namespace
