// The runtime program on the sample game's fault, watchdog and tracing
// scenarios (game.h's SAMPLE_SCENARIO): the fault report, the watchdog's
// thread dump and the import call trace, end to end.
#include <gtest/gtest.h>

#include <elf.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"
#include "process.h"
#include "sample_elf.h"

namespace {

using kwtest::Result;
using u64 = std::uint64_t;

// The sample's own constant (samples/game/game.h).
constexpr u64 kSpinMarker = 0x5a17c0de;
constexpr char kStopLine[] = "STOP: watchdog timeout; thread stacks:";

std::string sample(const std::string& file) { return kwtest::sample_dir() + "/" + file; }

Result run_sample(const std::string& boot, const std::vector<std::string>& options = {},
                  const kwtest::RunOptions& run_options = {}) {
    std::vector<std::string> argv = {kwtest::runtime_path(), sample(boot), "--cpu-only"};
    argv.insert(argv.end(), options.begin(), options.end());
    return kwtest::run(argv, run_options);
}

using kwtest::hex;

u64 hex_value(const std::string& digits) { return std::stoull(digits, nullptr, 16); }

using kwtest::SampleElf;

// The image base from "Mapped N bytes, M segments at 0x...; applied ...".
std::optional<u64> image_base(const std::string& out) {
    for (const std::string& line : kwtest::lines_of(out)) {
        unsigned long bytes = 0, segments = 0;
        void* base = nullptr;
        if (std::sscanf(line.c_str(), "Mapped %lu bytes, %lu segments at %p;", &bytes, &segments, &base) == 3) {
            return reinterpret_cast<u64>(base);
        }
    }
    return std::nullopt;
}

// The value that the game printed as "<prefix>0x...".
std::optional<u64> said_hex(const std::string& out, const std::string& prefix) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind(prefix + "0x", 0) == 0) {
            return hex_value(line.substr(prefix.size() + 2));
        }
    }
    return std::nullopt;
}

using kwtest::has_line;

// --- The fault report ---------------------------------------------------------

TEST(SampleGameFaults, UnresolvedFaultsReportTheGuestOffsetAndEnd) {
    const struct {
        const char* scenario;
        int status;
        int signal;
        const char* site;   // the label of the faulting instruction
        u64 past_site;      // how far past it the reported instruction pointer lies
        bool address_is_pc; // the fault address is the instruction's own
    } cases[] = {
        // The trap is raised after the one-byte int3 has run: the saved
        // instruction pointer, and so the offset, is the label + 1.
        {"int3", 133, 5, "sample_int3_site", 1, false},
        {"ud2", 132, 4, "sample_ud2_site", 0, true},
        // The unbound import's no-access page: the address is checked
        // against what the game printed below.
        {"no-data", 139, 11, "sample_no_data_site", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string scenario = c.scenario;
        const SampleElf so("game-" + scenario + ".so");
        const Result r = run_sample("boot-" + scenario + ".bin");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::optional<u64> base = image_base(r.out);
        ASSERT_TRUE(base.has_value()) << r.out;
        EXPECT_TRUE(has_line(r.out, "Entering original x86-64 code at guest offset " + hex(so.symbol("_start"))));

        const u64 offset = so.symbol(c.site) + c.past_site;
        std::string address = "(nil)"; // int3 gives no fault address
        if (c.address_is_pc) {
            address = hex(*base + offset);
        } else if (scenario == "no-data") {
            const std::optional<u64> page = said_hex(r.out, "sample: reading unbound data at ");
            ASSERT_TRUE(page.has_value()) << r.out;
            // A page of its own, not a part of the image.
            EXPECT_EQ(*page % 4096, 0u);
            EXPECT_TRUE(*page < *base || *page >= *base + so.elf().image().size()) << hex(*page);
            address = hex(*page);
        }
        // The game's code has no unwind tables: the backtrace ends at the
        // faulting instruction, after the handler and the signal trampoline.
        EXPECT_EQ(kwtest::lines_of(r.err),
                  (std::vector<std::string>{"Guest fault (signal " + std::to_string(c.signal) + ") at guest offset " +
                                                hex(offset) + ", address " + address,
                                            "  #2 " + hex(*base + offset)}));
        EXPECT_FALSE(has_line(r.out, "sample: all checks passed")) << r.out;
    }
}

// --- The watchdog ---------------------------------------------------------------

const std::regex kTidLine(R"(  tid=([0-9a-f]{16}) rdi=([0-9a-f]{16}))");
const std::regex kRipLine(
    R"(  tid=([0-9a-f]{16}) rip=([0-9a-f]{16}) image-relative=([0-9a-f]{16}) host-relative=([0-9a-f]{16}))");

struct ThreadStack {
    u64 rdi = 0;
    std::vector<u64> image_offsets; // of each frame, innermost first
};

// The watchdog's report on standard error: the STOP line, then for each
// thread one line with its rdi and at most 24 frame lines. Every line is
// checked for its form and its two relative values, against the image base
// and against one executable base shared by every line.
std::map<u64, ThreadStack> watchdog_report(const std::string& err, u64 image) {
    const std::vector<std::string> lines = kwtest::lines_of(err);
    std::map<u64, ThreadStack> threads;
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) {
        return threads;
    }
    EXPECT_EQ(lines[0], kStopLine);
    std::optional<u64> host;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::smatch m;
        if (std::regex_match(line, m, kTidLine)) {
            EXPECT_EQ(line.size() + 1, 44u);
            EXPECT_TRUE(threads.emplace(hex_value(m[1]), ThreadStack{hex_value(m[2]), {}}).second)
                << "a thread's first line twice: " << line;
            continue;
        }
        if (!std::regex_match(line, m, kRipLine)) {
            ADD_FAILURE() << "not a dump line: " << line;
            continue;
        }
        EXPECT_EQ(line.size() + 1, 107u);
        const u64 rip = hex_value(m[2]);
        EXPECT_EQ(hex_value(m[3]), rip - image) << line;
        const u64 executable = rip - hex_value(m[4]);
        EXPECT_EQ(executable % 4096, 0u) << line;
        EXPECT_EQ(executable, host.value_or(executable)) << line;
        host = executable;
        const auto thread = threads.find(hex_value(m[1]));
        if (thread == threads.end()) {
            ADD_FAILURE() << "a frame before its thread's first line: " << line;
            continue;
        }
        thread->second.image_offsets.push_back(rip - image);
        EXPECT_LE(thread->second.image_offsets.size(), 24u) << line;
    }
    return threads;
}

TEST(SampleGameWatchdog, ASpinningGameEndsWithEveryThreadsStack) {
    const SampleElf so("game-spin.so");
    const Result r = run_sample("boot-spin.bin", {"--timeout", "1"});
    EXPECT_EQ(r.status, 142) << r.out << r.err;
    const std::optional<u64> base = image_base(r.out);
    ASSERT_TRUE(base.has_value()) << r.out;
    const std::optional<u64> tid = said_hex(r.out, "sample: spinning on thread ");
    ASSERT_TRUE(tid.has_value()) << r.out;
    EXPECT_FALSE(has_line(r.out, "Runtime: guest requested exit(0)")) << r.out;

    const std::map<u64, ThreadStack> threads = watchdog_report(r.err, *base);
    // The game has no thread of its own; the runtime's other threads, if
    // any, print their own lines above.
    const auto game = threads.find(*tid);
    ASSERT_NE(game, threads.end()) << r.err;
    EXPECT_EQ(game->second.rdi, kSpinMarker) << r.err;
    // The loop, then the caller's frame through the frame pointer it saved.
    ASSERT_GE(game->second.image_offsets.size(), 2u) << r.err;
    EXPECT_EQ(game->second.image_offsets[0], so.symbol("sample_spin_site"));
    EXPECT_EQ(game->second.image_offsets[1], so.symbol("sample_spin_return"));
}

// Sleeping 2 s: one second is the watchdog's, which interrupts the sleep;
// with 0 no alarm is armed and the game ends by itself.
TEST(SampleGameWatchdog, TimeoutZeroLetsASleepingGameEnd) {
    const SampleElf so("game-sleep.so");
    const struct {
        const char* timeout;
        int status;
    } cases[] = {{"1", 142}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        const Result r = run_sample("boot-sleep.bin", {"--timeout", c.timeout});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::optional<u64> base = image_base(r.out);
        ASSERT_TRUE(base.has_value()) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(has_line(r.out, "sample: slept 2 s")) << r.out;
            EXPECT_TRUE(has_line(r.out, "Runtime: guest requested exit(0)")) << r.out;
            continue;
        }
        EXPECT_FALSE(has_line(r.out, "sample: slept 2 s")) << r.out;
        const std::map<u64, ThreadStack> threads = watchdog_report(r.err, *base);
        // Exactly one thread stands in the game's system call.
        int sleeping = 0;
        for (const auto& [tid, stack] : threads) {
            sleeping += !stack.image_offsets.empty() && stack.image_offsets[0] == so.symbol("sample_sleep_return");
        }
        EXPECT_EQ(sleeping, 1) << r.err;
    }
}

// --- Import call tracing ----------------------------------------------------------

struct TraceCall {
    std::string name;
    u64 arguments[4] = {};
    u64 from = 0;
    std::optional<u64> result; // from the return line that follows
};

// The "Trace: " lines, each call paired with the return line right after it
// (the sample's traced imports call nothing traced).
std::vector<TraceCall> trace_calls(const std::string& out) {
    const std::regex call(
        R"(Trace: (\w+)\(0x([0-9a-f]+), 0x([0-9a-f]+), 0x([0-9a-f]+), 0x([0-9a-f]+)\) from 0x([0-9a-f]+))");
    const std::regex back(R"(Trace: (\w+) -> 0x([0-9a-f]+))");
    std::vector<TraceCall> calls;
    bool open = false;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind("Trace: ", 0) != 0) {
            continue;
        }
        std::smatch m;
        if (std::regex_match(line, m, call)) {
            EXPECT_FALSE(open) << "a call before the last one returned: " << line;
            TraceCall c;
            c.name = m[1];
            for (int i = 0; i < 4; ++i) {
                c.arguments[i] = hex_value(m[2 + i]);
            }
            c.from = hex_value(m[6]);
            calls.push_back(c);
            open = true;
        } else if (std::regex_match(line, m, back)) {
            EXPECT_TRUE(open && calls.back().name == m[1]) << "a return without its call: " << line;
            if (open) {
                calls.back().result = hex_value(m[2]);
            }
            open = false;
        } else {
            ADD_FAILURE() << "not a trace line: " << line;
        }
    }
    EXPECT_FALSE(open) << "the last call did not return";
    return calls;
}

TEST(SampleGameImportTrace, TracedImportsPrintTheirCallsAndResults) {
    const SampleElf so("game.so");
    const u64 greeting = so.symbol("greeting"); // "sample game", 11 bytes
    // In game.c's order: the argument check, check_memory (which the compiler
    // may inline into game_main), then the relocated pointer table's strlen.
    const struct {
        const char* name;
        std::set<std::string> callers;
        std::optional<u64> result;
    } expected[] = {
        {"strlen", {"game_main"}, 15},                 // "/app0/eboot.bin"
        {"memset", {"check_memory", "game_main"}, {}}, // memset(a, 0xa5, 64) gives a
        {"strlen", {"check_memory", "game_main"}, 11}, // greeting
        {"strlen", {"check_memory", "game_main"}, 0},  // ""
        {"strlen", {"game_main"}, 11},                 // greeting, through the table
    };

    kwtest::RunOptions options;
    options.set_env = {"KW_IMPORT_TRACE=memset,strlen"};
    const Result r = run_sample("boot.bin", {}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "sample: all checks passed")) << r.out;
    const std::optional<u64> base = image_base(r.out);
    ASSERT_TRUE(base.has_value()) << r.out;

    const std::vector<TraceCall> calls = trace_calls(r.out);
    ASSERT_EQ(calls.size(), std::size(expected)) << r.out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const TraceCall& call = calls[i];
        EXPECT_EQ(call.name, expected[i].name);
        // The caller is the return address in the game's code.
        ASSERT_GE(call.from, *base);
        ASSERT_LT(call.from - *base, so.elf().image().size());
        EXPECT_EQ(expected[i].callers.count(so.function_at(call.from - *base)), 1u)
            << hex(call.from - *base) << " in " << so.function_at(call.from - *base);
        ASSERT_TRUE(call.result.has_value());
        if (expected[i].result) {
            EXPECT_EQ(*call.result, *expected[i].result);
        }
    }
    // memset(a, 0xa5, sizeof a) on the game's stack returns a.
    EXPECT_EQ(calls[1].arguments[1], 0xa5u);
    EXPECT_EQ(calls[1].arguments[2], 64u);
    EXPECT_EQ(calls[1].result, calls[1].arguments[0]);
    EXPECT_EQ(calls[2].arguments[0], *base + greeting);
    EXPECT_EQ(calls[4].arguments[0], *base + greeting);
}

// Every item is a prefix of SDK names; the sample's other imports stay untraced.
TEST(SampleGameImportTrace, ItemsSelectByPrefix) {
    const struct {
        const char* selection;
        std::vector<std::string> names;
    } cases[] = {
        // game.c: game_main's argument check, check_memory, check_native.
        {"mem", {"memcmp", "memset", "memcpy", "memmove", "memcmp", "memcmp", "memcmp", "memcmp"}},
        {",,", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        kwtest::RunOptions options;
        options.set_env = {std::string("KW_IMPORT_TRACE=") + c.selection};
        const Result r = run_sample("boot.bin", {}, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> names;
        for (const TraceCall& call : trace_calls(r.out)) {
            names.push_back(call.name);
        }
        EXPECT_EQ(names, c.names) << r.out;
    }
}

} // namespace
