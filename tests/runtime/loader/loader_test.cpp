// The runtime program on the sample game and its scenarios (game.h's
// SAMPLE_SCENARIO): binding, the trap report, module start, the entry, the
// exit handlers, the static guards and the import check, end to end.
#include <gtest/gtest.h>

#include <elf.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"
#include "boot_file.h"
#include "nid.h"
#include "process.h"
#include "sample_elf.h"

namespace {

using kwtest::Result;

// The sample's own constants (samples/game/game.h).
constexpr u64 kTrapArgument = 0x7e57ca11;
constexpr u64 kTrapInitArgument = 0x1417ca11;
constexpr const char* kUnboundImport = "9D5Z3TMjnj4#libSceSample"; // sceSampleNotAFunction
constexpr const char* kNativeOnlyImport = "Qra6hwx0hJw#libSceSample"; // sceSampleGetAnswer
constexpr const char* kNoName = "name not resolved; see analysis.json import_name_hints";
constexpr const char* kEnteredGame = "Original guest entry instructions executed; game initialization is incomplete.";
constexpr const char* kBeforeEntry = "Native libc initialization is incomplete; game entry has not run.";

std::string sample(const std::string& file) { return kwtest::sample_dir() + "/" + file; }

Result run_sample(const std::string& boot, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {kwtest::runtime_path(), sample(boot), "--cpu-only"};
    argv.insert(argv.end(), options.begin(), options.end());
    return kwtest::run(argv);
}

using kwtest::hex;

using kwtest::Range;
using kwtest::SampleElf;

// A boot file as the runtime reads it, for import indexes.
class BootTables {
public:
    explicit BootTables(const std::string& file) {
        if (const char* error = boot_read(sample(file).c_str(), {}, &boot_, nullptr)) {
            throw std::runtime_error(file + ": " + error);
        }
    }
    BootTables(const BootTables&) = delete;
    BootTables& operator=(const BootTables&) = delete;

    u64 import_count() const { return boot_.import_count; }

    std::optional<u64> index_of(const std::string& name) const {
        for (u64 i = 0; i < boot_.import_count; ++i) {
            if (name == boot_.import_name(i)) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Each import once, in the order the relocations first name it.
    std::vector<std::string> imports_in_relocation_order() const {
        std::vector<std::string> out;
        std::set<u64> seen;
        for (const boot_relocation& r : boot_.relocations) {
            if (r.kind != reloc_image && seen.insert(r.value).second) {
                out.emplace_back(boot_.import_name(r.value));
            }
        }
        return out;
    }

private:
    boot_file boot_;
};

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : kwtest::lines_of(text)) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// A pattern is a whole line; one '*' in it stands for any text.
bool matches(const std::string& line, const std::string& pattern) {
    const std::size_t star = pattern.find('*');
    if (star == std::string::npos) {
        return line == pattern;
    }
    const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    return line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Every pattern matches a line of text, each one after the line of the one
// before it (other lines may come between).
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& patterns) {
    const std::vector<std::string> lines = kwtest::lines_of(text);
    std::size_t next = 0;
    for (const std::string& pattern : patterns) {
        while (next < lines.size() && !matches(lines[next], pattern)) {
            ++next;
        }
        if (next == lines.size()) {
            return ::testing::AssertionFailure() << "no line \"" << pattern << "\" in order in:\n" << text;
        }
        ++next;
    }
    return ::testing::AssertionSuccess();
}

bool has_line(const std::string& text, const std::string& pattern) { return in_order(text, {pattern}); }

// "Caller return offset: 0x%lx; first argument: 0x%lx".
struct CallerLine {
    u64 offset = 0, argument = 0;
};

std::optional<CallerLine> caller_line(const std::string& text) {
    for (const std::string& line : lines_starting(text, "Caller return offset: ")) {
        CallerLine c;
        char end = 0;
        if (std::sscanf(line.c_str(), "Caller return offset: 0x%" SCNx64 "; first argument: 0x%" SCNx64 "%c", &c.offset,
                        &c.argument, &end) == 2) {
            return c;
        }
    }
    return std::nullopt;
}

TEST(SampleGame, NormalRunBindsStartsTheModuleAndExits) {
    const SampleElf so("game.so");
    const Result r = run_sample("boot.bin");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The game's checks passed (memory primitives, exit handlers, the canary
    // and its high half through an addend, the relocated pointer table, a
    // guarded static, the procparam, module TLS and the native binding of an
    // import no library knows) although it holds a call of an unbound import.
    EXPECT_TRUE(in_order(r.out, {
                                    "Mapped " + std::to_string(so.elf().image().size()) + " bytes, " +
                                        std::to_string(so.elf().segments().size()) + " segments at *; applied " +
                                        std::to_string(so.elf().relocations().size()) + " relocations",
                                    "Starting linked module 0 at image offset " + hex(so.symbol("module_start")) +
                                        "; native bindings=2",
                                    "Module 0 initializer returned 0",
                                    "Entering original x86-64 code at guest offset " + hex(so.symbol("_start")),
                                    "Runtime: _init_env returned (verified libc implementation: RET)",
                                    "sample: all checks passed",
                                    "Runtime: guest requested exit(0)",
                                    "Runtime: process finalizer callback reached", // exit_fn, registered first
                                    "Runtime: _init_env=1, atexit=2, __cxa_atexit=1, registered handlers=3",
                                    "Runtime: static guards acquired=1, released=1",
                                    // 1 memset, 1 memcpy, 1 memmove, 5 memcmp; strlen is not counted.
                                    "Runtime: memory operations=8",
                                }));
    EXPECT_EQ(r.out.find("STOP"), std::string::npos);
}

// Version 2 binds through the resolvers only: no module starts, and the game
// leaves out what needs its libc module (procparam, module TLS and the
// native binding).
TEST(SampleGame, EveryVersionWithBindingRunsToTheEnd) {
    const SampleElf so("game.so");
    const struct {
        const char* boot;
        bool modules;
    } cases[] = {{"boot-v2.bin", false}, {"boot-v3.bin", true}, {"boot-v4.bin", true}, {"boot-v5.bin", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boot);
        const Result r = run_sample(c.boot);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(has_line(r.out, "Starting linked module 0 at image offset *"), c.modules) << r.out;
        EXPECT_TRUE(in_order(r.out, {"Entering original x86-64 code at guest offset " + hex(so.symbol("_start")),
                                     "sample: all checks passed", "Runtime: guest requested exit(0)"}));
    }
}

// The first call of an unbound function stops the run with the trap report.
TEST(SampleGame, TrapReportsTheFirstUnboundImportAndItsCaller) {
    const struct {
        const char* name;
        const char* boot;
        std::vector<std::string> options;
        const char* so;
        const char* import;
        const char* api;
        const char* caller; // the function that holds the call site
        std::optional<u64> argument;
        bool modules_started; // "Module 0 initializer returned 0" came first
        bool in_libc_module;  // the call site lies in the libc module's range
        bool entered;
    } cases[] = {
        // Nothing is bound at all: the game's first call (strlen, checking
        // its arguments) traps, and the libc module never starts.
        {"version 1", "boot-v1.bin", {}, "game.so", "j4ViWNHEgww#libc", "strlen", "game_main", {}, false, false,
         true},
        {"strict imports", "boot-v5.bin", {"--strict-imports"}, "game.so", "j4ViWNHEgww#libc", "strlen", "game_main",
         {}, false, false, true},
        {"from the game", "boot-trap.bin", {}, "game-trap.so", kUnboundImport, kNoName, "sample_call_unsupported",
         kTrapArgument, true, false, true},
        {"from the module initialiser", "boot-trap-init.bin", {}, "game-trap-init.so", kUnboundImport, kNoName,
         "module_start", kTrapInitArgument, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SampleElf so(c.so);
        const BootTables boot(c.boot);
        const std::optional<u64> index = boot.index_of(c.import);
        ASSERT_TRUE(index.has_value()) << c.import;
        const Result r = run_sample(c.boot, c.options);
        EXPECT_EQ(r.status, 20) << r.out << r.err;

        const std::string stop =
            std::string("STOP: first unsupported PS4 import: ") + c.import + " (index " + std::to_string(*index) + ")";
        EXPECT_EQ(lines_starting(r.out, "STOP: "), std::vector<std::string>{stop});
        EXPECT_TRUE(in_order(r.out, {stop, std::string("API: ") + c.api, "Caller return offset: *"}));
        const std::optional<CallerLine> caller = caller_line(r.out);
        ASSERT_TRUE(caller.has_value()) << r.out;
        // A return address: past the call instruction, inside its function.
        const Range function = so.function(c.caller);
        EXPECT_GT(caller->offset, function.begin) << c.caller;
        EXPECT_LT(caller->offset, function.end) << c.caller;
        if (c.argument) {
            EXPECT_EQ(caller->argument, *c.argument);
        }

        const Range libc = so.libc_module();
        EXPECT_EQ(libc.holds(caller->offset), c.in_libc_module);
        const std::vector<std::string> module_lines = lines_starting(r.out, "Caller in linked module ");
        if (c.in_libc_module) {
            EXPECT_EQ(module_lines, std::vector<std::string>{"Caller in linked module 0 (libc.prx): +" +
                                                             hex(caller->offset - libc.begin)});
        } else {
            EXPECT_TRUE(module_lines.empty()) << r.out;
        }

        EXPECT_EQ(has_line(r.out, "Module 0 initializer returned 0"), c.modules_started) << r.out;
        EXPECT_EQ(has_line(r.out, "Entering original x86-64 code at guest offset *"), c.entered) << r.out;
        // The exit report, then the closing line.
        EXPECT_TRUE(in_order(r.out, {"Caller return offset: *", "Runtime: _init_env=*", "Runtime: memory operations=*",
                                     c.entered ? kEnteredGame : kBeforeEntry}));
        const std::vector<std::string> lines = kwtest::lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.entered ? kEnteredGame : kBeforeEntry);
    }
}

TEST(SampleGame, ImportNamesOfTheSampleFollowTheDerivation) {
    EXPECT_EQ(nid_for_symbol("sceSampleNotAFunction") + "#libSceSample", kUnboundImport);
    EXPECT_EQ(nid_for_symbol("sceSampleGetAnswer") + "#libSceSample", kNativeOnlyImport);
    EXPECT_EQ(nid_for_symbol("__cxa_finalize"), "H2e8t5ScQGc");
    // Only the scenario that calls it imports __cxa_finalize.
    EXPECT_TRUE(BootTables("boot-exit7.bin").index_of("H2e8t5ScQGc#libc").has_value());
    EXPECT_FALSE(BootTables("boot.bin").index_of("H2e8t5ScQGc#libc").has_value());
}

// Handlers run newest first, each once; __cxa_finalize(h) runs only h's, and
// a handler registered while handlers run is run too.
TEST(SampleGame, ExitHandlersRunNewestFirstAndFinalizeTakesOneModule) {
    const Result r = run_sample("boot-exit7.bin");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(lines_starting(r.out, "sample: "), (std::vector<std::string>{
                                                     "sample: handler D", // module one, registered last
                                                     "sample: handler E", // added by D while finalizing
                                                     "sample: handler B", // module one, registered first
                                                     "sample: module one finalized",
                                                     "sample: handler F",
                                                     "sample: handler C", // module two
                                                     "sample: handler G", // added by C while exiting
                                                     "sample: handler A",
                                                 }));
    EXPECT_TRUE(in_order(r.out, {
                                    "sample: module one finalized",
                                    "Runtime: guest requested exit(7)",
                                    "sample: handler F",
                                    "sample: handler A",
                                    "Runtime: process finalizer callback reached",
                                    "Runtime: _init_env=1, atexit=5, __cxa_atexit=5, registered handlers=10",
                                }));
}

TEST(SampleGame, FailingModuleInitializerStopsBeforeTheEntry) {
    const SampleElf so("game-init3.so");
    const Result r = run_sample("boot-init3.bin");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(in_order(r.out, {"Starting linked module 0 at image offset " + hex(so.symbol("module_start")) +
                                     "; native bindings=2",
                                 "Module 0 initializer returned 3"}));
    EXPECT_EQ(r.err, "ERROR: module initializer failed\n");
    EXPECT_FALSE(has_line(r.out, "Entering original x86-64 code at guest offset *")) << r.out;
}

// The scenario runs only after a guarded static was built once (the check
// before it would end the game with 100 + its number otherwise); then the
// thread re-enters the initialiser of another.
TEST(SampleGame, ReenteredStaticInitializerStops) {
    const Result r = run_sample("boot-guard.bin");
    EXPECT_EQ(r.status, 21) << r.out << r.err;
    EXPECT_TRUE(in_order(r.out, {"Entering original x86-64 code at guest offset *",
                                 "sample: re-entering a static initializer"}));
    EXPECT_EQ(r.err, "STOP: recursive/concurrent static initialization is not supported yet\n");
}

// The check ends the run right after binding: nothing is mapped or started.
TEST(SampleGame, CheckImportsListsWhatNothingBinds) {
    const std::string unbound = std::string("MISSING: ") + kUnboundImport + " (" + kNoName + ")";
    const struct {
        const char* boot;
        std::vector<std::string> options;
        int status;
        std::string out;
    } cases[] = {
        // The never-called import; the native binding counts as bound.
        {"boot.bin", {}, 1, unbound + "\nImports: 1 missing\n"},
        // Outside native mode the native binding does not count.
        {"boot-v2.bin",
         {},
         1,
         unbound + "\nMISSING: " + kNativeOnlyImport + " (" + kNoName + ")\nImports: 2 missing\n"},
        {"boot-exit7.bin", {}, 0, "Imports: 0 missing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boot);
        std::vector<std::string> options = c.options;
        options.push_back("--check-imports");
        const Result r = run_sample(c.boot, options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }

    // With --strict-imports nothing binds: every import, in the order the
    // relocations first name it, with its SDK name.
    const BootTables boot("boot-v5.bin");
    const Result r = run_sample("boot-v5.bin", {"--strict-imports", "--check-imports"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> missing = lines_starting(r.out, "MISSING: ");
    const std::vector<std::string> expected = boot.imports_in_relocation_order();
    ASSERT_EQ(missing.size(), expected.size()) << r.out;
    ASSERT_EQ(expected.size(), boot.import_count());
    for (std::size_t i = 0; i < missing.size(); ++i) {
        EXPECT_EQ(missing[i].rfind("MISSING: " + expected[i] + " (", 0), 0u) << missing[i];
    }
    EXPECT_TRUE(has_line(r.out, "MISSING: j4ViWNHEgww#libc (strlen)"));
    EXPECT_TRUE(has_line(r.out, "MISSING: f7uOxY9mM1U#libkernel (__stack_chk_guard)")); // a data import
    EXPECT_TRUE(has_line(r.out, "MISSING: 3GPpjQdAMTw#libc (__cxa_guard_acquire)"));
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    ASSERT_EQ(lines.size(), missing.size() + 1) << r.out;
    EXPECT_EQ(lines.back(), "Imports: " + std::to_string(boot.import_count()) + " missing");
}

} // namespace
