/*
 * Sorts missing CPU features into two classes: those that stop the start and those reported as a
 * bit set in cpu_missing_sets. cpu_feature_words gathers three CPUID registers, or the override,
 * and missing_rows tests them against a table of masks. cpu_supported runs the fatal table first
 * and the rewritable one only if that passes, so read cpu_missing_sets after calling it.
 */
#include "cpu_check.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

// Stays 0 after a skipped check or a fatal result, so 0 alone does not prove that nothing is
// missing.
int cpu_missing_sets = 0;

namespace {

struct cpu_set_row {
    const char* name;
    // Index into cpu_words: 0 is leaf 1 ECX, 1 is leaf 7 EBX, 2 is leaf 0x80000001 ECX. It must
    // match the order cpu_feature_words fills.
    int word;
    u32 mask;
    int rewrite_bit;
};

constexpr cpu_set_row kFatal[] = {
    {"SSE4.2", 0, 1u << 20, 0},
    {"POPCNT", 0, 1u << 23, 0},
    {"AVX", 0, 1u << 28, 0},
};

constexpr cpu_set_row kRewritable[] = {
    {"MOVBE", 0, 1u << 22, kCpuSetMovbe},
    {"F16C", 0, 1u << 29, kCpuSetF16c},
    {"BMI1", 1, 1u << 3, kCpuSetBmi1},
    {"LZCNT", 2, 1u << 5, kCpuSetLzcnt},
};

std::optional<cpu_words> g_override;

// Appends ", " (unless first) and the name, cutting at size - 1 characters.
void append_name(char* names, std::size_t size, bool first, const char* name) {
    if (size == 0) {
        return;
    }
    std::size_t used = std::strlen(names);
    for (const char* part : {first ? "" : ", ", name}) {
        // Keeps one byte for the terminator: with size 8, adding F16C to "MOVBE" stops at "MOVBE,
        // ".
        for (; *part != '\0' && used + 1 < size; ++part) {
            names[used++] = *part;
        }
    }
    names[used] = '\0';
}

// Names of the rows whose bit is clear; returns {count, OR of rewrite bits}.
template <std::size_t N>
std::pair<int, int> missing_rows(const cpu_set_row (&rows)[N], const cpu_words& words, char* names,
                                 std::size_t size) {
    if (size > 0) {
        names[0] = '\0';
    }
    int count = 0;
    int bits = 0;
    for (const cpu_set_row& row : rows) {
        if ((words[row.word] & row.mask) == 0) {
            append_name(names, size, count == 0, row.name);
            ++count;
            bits |= row.rewrite_bit;
        }
    }
    return {count, bits};
}

} // namespace

cpu_words cpu_feature_words() {
    if (g_override) {
        return *g_override;
    }
    // A leaf the CPU does not offer leaves its word at 0, so the features in it count as missing.
    cpu_words words = {0, 0, 0};
    unsigned a, b, c, d;
    const unsigned max_standard = __get_cpuid_max(0, nullptr);
    if (max_standard >= 1) {
        __cpuid(1, a, b, c, d);
        words[0] = c;
    }
    if (max_standard >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        words[1] = b;
    }
    // Extended leaves have their own maximum, separate from the standard one.
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u) {
        __cpuid(0x80000001u, a, b, c, d);
        words[2] = c;
    }
    return words;
}

void cpu_override_feature_words(const u32* words) {
    if (words) {
        g_override = cpu_words{words[0], words[1], words[2]};
    } else {
        g_override.reset();
    }
}

int cpu_missing_fatal(const cpu_words& words, char* names, std::size_t size) {
    return missing_rows(kFatal, words, names, size).first;
}

int cpu_missing_rewritable(const cpu_words& words, char* names, std::size_t size) {
    return missing_rows(kRewritable, words, names, size).second;
}

int cpu_supported(char names[128]) {
    names[0] = '\0';
    cpu_missing_sets = 0;
    const char* skip = std::getenv("KW_CPU_CHECK");
    // Only the exact value "0" skips the check; it then reports support with an empty name list.
    if (skip && std::strcmp(skip, "0") == 0) {
        return 1;
    }
    const cpu_words words = cpu_feature_words();
    // The fatal names go to a local buffer, so the caller's list stays empty when 0 is returned.
    char fatal[128];
    if (cpu_missing_fatal(words, fatal, sizeof fatal) > 0) {
        std::printf("STOP: this CPU lacks instruction sets the game's code uses: %s "
                    "(Intel Sandy Bridge 2011 or newer, or AMD FX or newer, is needed)\n",
                    fatal);
        return 0;
    }
    cpu_missing_sets = cpu_missing_rewritable(words, names, 128);
    return 1;
}

int cpu_features_probe() {
    char names[128];
    if (!cpu_supported(names)) {
        // A distinct status for a fatal lack; missing rewritable sets still end with 0.
        return 20;
    }
    if (cpu_missing_sets != 0) {
        std::printf("CPU: missing %s\n", names);
    } else {
        std::puts("CPU: complete");
    }
    return 0;
}
