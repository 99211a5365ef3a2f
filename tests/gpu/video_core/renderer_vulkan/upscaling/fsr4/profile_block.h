// The check of the FSR 4 context's profile output: one summary of 300
// frames with one line per pass that ran, by its name.
#pragma once

#include <string>
#include <vector>

#include "vk_probe_run.h"

inline void ExpectOneProfileBlock(const std::string& out, const std::vector<std::string>& passes) {
    EXPECT_EQ(Occurrences(out, "FSR 4 profile: "), 1u) << out;
    EXPECT_EQ(Occurrences(out, " ms/frame over 300 frames\n"), 1u) << out;
    for (const std::string& pass : passes) {
        EXPECT_EQ(Occurrences(out, " ms/frame  " + pass + "\n"), 1u) << pass << "\n" << out;
    }
    EXPECT_EQ(Occurrences(out, " ms/frame  "), passes.size()) << out;
}
