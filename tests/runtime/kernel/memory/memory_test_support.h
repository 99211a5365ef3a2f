// Guest memory is process-wide and never torn down, so every case runs in a
// fresh child; the child reports the first failed check on standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "guest_window.h"
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "guest_memory.h"
#include "process.h"

#define CHILD_CHECK(cond)                                                                   \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);         \
            return 1;                                                                       \
        }                                                                                   \
    } while (0)

#define CHILD_EQ(actual, expected)                                                          \
    do {                                                                                    \
        const unsigned long long a_ = static_cast<unsigned long long>(actual);              \
        const unsigned long long e_ = static_cast<unsigned long long>(expected);            \
        if (a_ != e_) {                                                                     \
            std::fprintf(stderr, "line %d: %s is 0x%llx, expected 0x%llx\n", __LINE__, #actual, a_, e_); \
            return 1;                                                                       \
        }                                                                                   \
    } while (0)

namespace memtest {

constexpr u64 kPage = 0x4000;
constexpr u64 kWindow = guest_window::kStart;
constexpr u64 kWindowEnd = guest_window::kEnd;
constexpr u64 kLowStart = guest_window::kLowStart;
constexpr console_code kInvalid = kernel_error::einval;
constexpr console_code kNoMemory = kernel_error::enomem;
constexpr console_code kNotFound = kernel_error::eacces;
constexpr console_code kTryAgain = kernel_error::eagain;

// Runs fn in a child with the environment changed as asked (NAME=value, or
// NAME alone to remove it).
inline kwtest::Result in_child(const std::function<int()>& fn, const std::vector<std::string>& env = {}) {
    return kwtest::run_in_child([&] {
        for (const std::string& item : env) {
            const auto eq = item.find('=');
            if (eq == std::string::npos) {
                unsetenv(item.c_str());
            } else {
                setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
            }
        }
        return fn();
    });
}

#define EXPECT_CHILD_OK(result) EXPECT_EQ((result).status, 0) << (result).err

// Every region of the table in address order, through virtual_query.
inline std::vector<virtual_query_info> all_regions() {
    std::vector<virtual_query_info> out;
    u64 at = 0;
    virtual_query_info info;
    while (virtual_query(at, 1, &info, sizeof(info)) == 0) {
        out.push_back(info);
        at = info.end;
    }
    return out;
}

// A flexible read-write mapping placed by the runtime; 0 on failure.
inline u64 map_flex(u64 length, unsigned protection = 0x33) {
    u64 address = 0;
    return map_flexible(&address, length, protection, 0) == 0 ? address : 0;
}

} // namespace memtest
