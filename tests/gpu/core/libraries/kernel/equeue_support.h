// What the event-queue tests share: fresh queues, a poll, and the log lines
// a piece of code writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/libraries/kernel/event_queues.h"

// Debug lines (a cancelled timer) are part of what the tests check; the
// threshold is read at the first line logged.
inline const bool kDebugLog = (setenv("KW_GPU_LOG", "debug", 1), true);

inline const u32 kPoll = 0;

inline Libraries::Kernel::SceKernelEqueue NewQueue() {
    Libraries::Kernel::SceKernelEqueue queue = 0;
    EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&queue, "test"), 0);
    return queue;
}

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
