// Runs a piece of IR code inside a shader compile and returns how it failed:
// the CompileError's text and what the failed check logged.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "shader_recompiler/exception.h"

struct CompileFailure {
    bool thrown = false;
    std::string what;
    std::string log;
};

template <typename F>
CompileFailure FailInCompile(F&& body) {
    CompileFailure failure;
    testing::internal::CaptureStderr();
    {
        Shader::CompileScope scope;
        try {
            std::forward<F>(body)();
        } catch (const Shader::CompileError& error) {
            failure.thrown = true;
            failure.what = error.what();
        }
    }
    failure.log = testing::internal::GetCapturedStderr();
    return failure;
}

// The check failed with `report`, logged as one critical "Debug" record from
// `file` (base name) in `function`. A check failed while an instruction was
// translated adds a line naming it and its offset to the error.
inline void ExpectCompileFailure(const CompileFailure& failure, const std::string& file,
                                 const std::string& function, const std::string& report) {
    ASSERT_TRUE(failure.thrown) << report;
    const bool located = failure.what.size() > report.size() && failure.what.rfind(report + "\n", 0) == 0 &&
                         failure.what.find(" at 0x", report.size()) != std::string::npos;
    EXPECT_TRUE(failure.what == report || located) << failure.what;
    const std::string head = "GPU [Debug] <Critical> " + file + ":";
    const std::string tail = " " + function + ": " + report + "\n";
    EXPECT_EQ(failure.log.rfind(head, 0), 0u) << failure.log;
    EXPECT_TRUE(failure.log.size() >= head.size() + tail.size() &&
                failure.log.compare(failure.log.size() - tail.size(), tail.size(), tail) == 0)
        << failure.log;
}

template <typename F>
void ExpectFails(const std::string& file, const std::string& function, const std::string& report, F&& body) {
    ExpectCompileFailure(FailInCompile(std::forward<F>(body)), file, function, report);
}
