// Whether the host CPU has the instruction sets the game's code uses: some are
// required, the others the instruction rewrite can stand in for.
#pragma once

#include <array>
#include <cstddef>

#include "types.h"

// Rewrite bits of the rewritable sets (the rewrite mode's encoding).
constexpr int kCpuSetMovbe = 1;
constexpr int kCpuSetBmi1 = 2;
constexpr int kCpuSetLzcnt = 4;
constexpr int kCpuSetF16c = 8;

// Word 0: ECX of CPUID leaf 1; word 1: EBX of leaf 7 subleaf 0; word 2: ECX of
// leaf 0x80000001. A word is 0 when its leaf is beyond the highest one.
using cpu_words = std::array<u32, 3>;

// Rewrite bits of the rewritable sets found missing by the last
// cpu_supported (0 when all are there or the check was skipped).
extern int cpu_missing_sets;

cpu_words cpu_feature_words();

// Tests only: makes cpu_feature_words return words[0..2] instead of CPUID;
// null goes back to CPUID.
void cpu_override_feature_words(const u32* words);

// Each writes the names of the missing sets, in table order joined by ", ",
// into names (always terminated, cut to size bytes).
int cpu_missing_fatal(const cpu_words& words, char* names, std::size_t size);  // -> count
int cpu_missing_rewritable(const cpu_words& words, char* names, std::size_t size); // -> rewrite bits

// 1 to go on, 0 when a required set is missing (after the STOP line). Fills
// names with the missing rewritable sets and sets cpu_missing_sets.
// KW_CPU_CHECK=0 skips the check.
int cpu_supported(char names[128]);

// The --cpu-features probe; returns the exit status (0, or 20 when a
// required set is missing).
int cpu_features_probe();
