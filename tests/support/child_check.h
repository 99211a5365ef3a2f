// A check inside a forked child (kwtest::run_in_child): on failure it says
// which on standard error and the child returns 1.
#pragma once

#include <cstdio>

#define KW_CHILD_CHECK(condition)                                                       \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition);      \
            return 1;                                                                   \
        }                                                                               \
    } while (0)
