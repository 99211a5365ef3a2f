/* The scenarios' checks: the first that fails prints
   "sample: FAIL <what> 0x..." with the value it saw, and the scenario
   returns FAILED. */
#pragma once

#include "game.h"

#define FAILED (100 + CHECK_SCENARIO)
#define EXPECT(condition, what, value)               \
    do {                                             \
        if (!(condition)) {                          \
            sample_say_hex("sample: FAIL " what " ", \
                           (uint64_t)(value));       \
            return FAILED;                           \
        }                                            \
    } while (0)
