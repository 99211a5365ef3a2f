// What a test must leave out under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

// The guest window the probes map at a fixed address lies in the sanitizer's
// shadow memory, so those scenarios cannot run under it.
#if defined(KW_ASAN)
#define SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN() \
    GTEST_SKIP() << "the probe's fixed guest mapping lies in AddressSanitizer's shadow memory"
#else
#define SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN() (void)0
#endif

// Under it the runtime maps the game above the sanitizer's shadow, past the
// GPU's 40-bit address space, so a game that draws cannot run under it.
#if defined(KW_ASAN)
#define SKIP_DRAWING_GAME_UNDER_ASAN() \
    GTEST_SKIP() << "under AddressSanitizer the game's memory lies past the GPU's 40-bit address space"
#else
#define SKIP_DRAWING_GAME_UNDER_ASAN() (void)0
#endif

// Scenarios that render and read back dozens of full-size frames take
// minutes under it; the code they drive runs there in the shorter scenarios
// beside them.
#if defined(KW_ASAN)
#define SKIP_MANY_FRAMES_UNDER_ASAN() \
    GTEST_SKIP() << "this scenario's frames take minutes under AddressSanitizer"
#else
#define SKIP_MANY_FRAMES_UNDER_ASAN() (void)0
#endif

namespace kwtest {

// The software driver keeps allocations of its graphics pipelines past
// device destruction; a probe that builds them runs without the leak report.
inline constexpr const char* kDriverLeaksEnv = "ASAN_OPTIONS=detect_leaks=0";

} // namespace kwtest
