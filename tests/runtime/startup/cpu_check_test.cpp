/*
 * Feeds chosen CPUID feature words to the CPU check and compares its status, messages and
 * missing-set mask with tables. The sets fall into two groups: lacking SSE4.2, POPCNT or AVX stops
 * the program, while lacking MOVBE, BMI1, LZCNT or F16C is only reported. Cases that override the
 * words, the environment or cpu_missing_sets run in a child, so the parent keeps its real values.
 * The last test relies on that when it compares the real words with the kernel's flags.
 */
#include "cpu_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "process.h"

namespace {

// A word with every feature present; cases clear single bits from it. For example, kAll & ~kMovbe
// clears bit 22 and gives 0xFFBFFFFF.
constexpr u32 kAll = 0xFFFFFFFFu;
// Bits of the feature words (word 0: leaf 1 ECX, word 1: leaf 7 EBX, word 2: leaf 0x80000001 ECX).
constexpr u32 kSse42 = 1u << 20, kPopcnt = 1u << 23, kAvx = 1u << 28;
// These masks belong to different words: kMovbe and kF16c to word 0, kBmi1 to word 1, kLzcnt to
// word 2. Used on another word, a mask would clear an unrelated bit.
constexpr u32 kMovbe = 1u << 22, kF16c = 1u << 29, kBmi1 = 1u << 3, kLzcnt = 1u << 5;

const char* const kStop = "STOP: this CPU lacks instruction sets the game's code uses: ";
const char* const kStopTail = " (Intel Sandy Bridge 2011 or newer, or AMD FX or newer, is needed)\n";

struct probe_case {
    const char* what;
    std::optional<cpu_words> words; // none: the real CPU
    const char* check_env;          // KW_CPU_CHECK, null: unset
    int status;
    std::string out;
    // A bit mask: MOVBE 1, BMI1 2, LZCNT 4, F16C 8. Without MOVBE and BMI1 it is 1 + 2 = 3,
    // without all four 15. The printed names follow another order: MOVBE, F16C, BMI1, LZCNT.
    int missing_sets;
};

std::string stop_line(const char* names) { return kStop + std::string(names) + kStopTail; }

// Runs the --cpu-features probe in a child; reports cpu_missing_sets on standard error.
kwtest::Result run_probe(const probe_case& c) {
    return kwtest::run_in_child([&] {
        if (c.check_env) {
            setenv("KW_CPU_CHECK", c.check_env, 1);
        } else {
            // Otherwise a value in the tester's own environment would change the result.
            unsetenv("KW_CPU_CHECK");
        }
        if (c.words) {
            cpu_override_feature_words(c.words->data());
        }
        const int status = cpu_features_probe();
        // The child's copy of the variable is out of the parent's reach, so it is sent back as
        // text, and only after the probe has set it.
        std::fprintf(stderr, "sets=%d", cpu_missing_sets);
        return status;
    });
}

TEST(CpuCheck, FeaturesProbeCases) {
    // Only the exact text "0" skips the check; "00", "1" and an empty value do not. When a
    // required set is missing the status is 20 and the mask stays 0, even if rewritable sets are
    // missing too. A skipped check reports a complete CPU even for words of all zeros. The first
    // case reads the real CPU, so it passes only on a machine with every set.
    const probe_case cases[] = {
        {"this CPU", std::nullopt, nullptr, 0, "CPU: complete\n", 0},
        {"every set", cpu_words{kAll, kAll, kAll}, nullptr, 0, "CPU: complete\n", 0},
        {"no MOVBE, no BMI1", cpu_words{kAll & ~kMovbe, kAll & ~kBmi1, kAll}, nullptr, 0,
         "CPU: missing MOVBE, BMI1\n", 3},
        {"no rewritable set", cpu_words{kAll & ~(kMovbe | kF16c), kAll & ~kBmi1, kAll & ~kLzcnt}, nullptr, 0,
         "CPU: missing MOVBE, F16C, BMI1, LZCNT\n", 15},
        {"no LZCNT", cpu_words{kAll, kAll, 0}, nullptr, 0, "CPU: missing LZCNT\n", 4},
        {"no F16C", cpu_words{kAll & ~kF16c, kAll, kAll}, nullptr, 0, "CPU: missing F16C\n", 8},
        {"no AVX", cpu_words{kAll & ~kAvx, kAll, kAll}, nullptr, 20, stop_line("AVX"), 0},
        {"no required set", cpu_words{kAll & ~(kSse42 | kPopcnt | kAvx), kAll, kAll}, nullptr, 20,
         stop_line("SSE4.2, POPCNT, AVX"), 0},
        {"nothing at all", cpu_words{0, 0, 0}, nullptr, 20, stop_line("SSE4.2, POPCNT, AVX"), 0},
        {"no AVX, check skipped", cpu_words{kAll & ~kAvx, kAll, kAll}, "0", 0, "CPU: complete\n", 0},
        {"nothing, check skipped", cpu_words{0, 0, 0}, "0", 0, "CPU: complete\n", 0},
        {"no AVX, KW_CPU_CHECK=00", cpu_words{kAll & ~kAvx, kAll, kAll}, "00", 20, stop_line("AVX"), 0},
        {"no AVX, KW_CPU_CHECK=1", cpu_words{kAll & ~kAvx, kAll, kAll}, "1", 20, stop_line("AVX"), 0},
        {"no AVX, KW_CPU_CHECK empty", cpu_words{kAll & ~kAvx, kAll, kAll}, "", 20, stop_line("AVX"), 0},
        {"no MOVBE, KW_CPU_CHECK=00", cpu_words{kAll & ~kMovbe, kAll, kAll}, "00", 0, "CPU: missing MOVBE\n", 1},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.what);
        const kwtest::Result r = run_probe(c);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "sets=" + std::to_string(c.missing_sets));
    }
}

TEST(CpuCheck, SupportedResultAndNames) {
    struct supported_case {
        const char* what;
        cpu_words words;
        int result;
        const char* names;
        int sets;
    };
    const supported_case cases[] = {
        {"every set", {kAll, kAll, kAll}, 1, "", 0},
        {"no MOVBE, no BMI1", {kAll & ~kMovbe, kAll & ~kBmi1, kAll}, 1, "MOVBE, BMI1", 3},
        {"no AVX and no MOVBE", {kAll & ~(kAvx | kMovbe), kAll, kAll}, 0, "", 0},
    };
    for (const supported_case& c : cases) {
        SCOPED_TRACE(c.what);
        const kwtest::Result r = kwtest::run_in_child([&] {
            unsetenv("KW_CPU_CHECK");
            cpu_override_feature_words(c.words.data());
            char names[128];
            // The buffer starts without a terminator and the mask at -1, so the expected "" and 0
            // appear only if cpu_supported writes them.
            std::memset(names, 'x', sizeof names);
            cpu_missing_sets = -1;
            const int result = cpu_supported(names);
            std::fprintf(stderr, "%d|%s|%d", result, names, cpu_missing_sets);
            return 0;
        });
        // For the second case the child prints "1|MOVBE, BMI1|3"; the third, which lacks a
        // required set, prints "0||0".
        EXPECT_EQ(r.err, std::to_string(c.result) + "|" + c.names + "|" + std::to_string(c.sets));
    }
}

TEST(CpuCheck, MissingListsAreCutToTheBuffer) {
    const cpu_words none = {0, 0, 0};
    char names[16];
    // The text is cut to 15 characters and a terminator, yet the returned mask still covers all
    // four sets.
    EXPECT_EQ(cpu_missing_rewritable(none, names, sizeof names), 15);
    EXPECT_STREQ(names, "MOVBE, F16C, BM");
    // Unlike the mask above, this result is a count: three required sets are missing. Size 8
    // leaves room for the seven characters of "SSE4.2,".
    EXPECT_EQ(cpu_missing_fatal(none, names, 8), 3);
    EXPECT_STREQ(names, "SSE4.2,");
    // One byte holds just the terminator.
    EXPECT_EQ(cpu_missing_fatal(none, names, 1), 3);
    EXPECT_STREQ(names, "");
    names[0] = 'x';
    EXPECT_EQ(cpu_missing_fatal(none, names, 0), 3);
    EXPECT_EQ(names[0], 'x'); // size 0: nothing written
    const cpu_words all = {kAll, kAll, kAll};
    // Old text in the buffer shows that an empty list is written too, not merely left alone.
    std::strcpy(names, "stale");
    EXPECT_EQ(cpu_missing_fatal(all, names, sizeof names), 0);
    EXPECT_STREQ(names, "");
}

// Every flag the kernel reports is in the words read from CPUID. A kernel may
// hide a bit the CPU has (a virtual machine's kernel leaves "abm" out while
// CPUID sets it), so only that direction holds everywhere.
TEST(CpuCheck, FeatureWordsMatchTheKernelsFlags) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line)) {
        // Matching at position 0 passes over lines such as "vmx flags". The words after the colon
        // are collected from the first processor only, as the others repeat the line.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string flag; words >> flag;) {
                flags.insert(flag);
            }
            break;
        }
    }
    // This also covers a file that cannot be opened, since the loop then reads nothing.
    if (flags.empty()) {
        GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    }
    const cpu_words words = cpu_feature_words();
    const struct {
        const char* flag;
        int word;
        u32 mask;
    } bits[] = {
        {"sse4_2", 0, kSse42}, {"popcnt", 0, kPopcnt}, {"avx", 0, kAvx}, {"movbe", 0, kMovbe},
        {"f16c", 0, kF16c},    {"bmi1", 1, kBmi1},     {"abm", 2, kLzcnt},
    };
    for (const auto& b : bits) {
        SCOPED_TRACE(b.flag);
        // A flag the kernel does not list is passed over. "abm" is the kernel's name for the bit
        // that stands for LZCNT.
        if (flags.count(b.flag) == 1) {
            EXPECT_NE(words[b.word] & b.mask, 0u);
        }
    }
}

} // namespace
