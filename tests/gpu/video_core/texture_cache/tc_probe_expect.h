// Runs one scenario of a texture-cache probe and checks its facts: status
// 0, no validation message, every expected line present.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace tctest {

inline kwtest::Result ExpectProbe(const std::string& command, const std::vector<std::string>& lines,
                                  std::vector<std::string> env = {}) {
    kwtest::Result r = RunProbe({command}, std::move(env));
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << command;
    for (const std::string& line : lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << command << ": " << line << "\n" << r.out;
    }
    return r;
}

} // namespace tctest
