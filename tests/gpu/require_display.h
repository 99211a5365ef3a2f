// Skips a test that needs an X server when there is none (the suite runs
// under xvfb-run).
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#define REQUIRE_DISPLAY()                                                       \
    do {                                                                        \
        const char* display = std::getenv("DISPLAY");                           \
        if (!display || !*display) {                                            \
            GTEST_SKIP() << "DISPLAY is not set: run the suite under xvfb-run"; \
        }                                                                       \
    } while (0)
