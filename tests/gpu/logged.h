// What a piece of code writes to standard error (the GPU library's log).
#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs fn with standard error captured.
struct Logged {
    template <typename F>
    explicit Logged(F&& fn) {
        testing::internal::CaptureStderr();
        fn();
        text = testing::internal::GetCapturedStderr();
    }
    bool Has(const std::string& part) const { return text.find(part) != std::string::npos; }
    std::string text;
};
