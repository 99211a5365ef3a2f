// What the event-queue tests share: fresh queues and a poll.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/libraries/kernel/event_queues.h"
#include "logged.h"

// Debug lines (a cancelled timer) are part of what the tests check; the
// threshold is read at the first line logged.
inline const bool kDebugLog = (setenv("KW_GPU_LOG", "debug", 1), true);

inline const u32 kPoll = 0;

inline Libraries::Kernel::SceKernelEqueue NewQueue() {
    Libraries::Kernel::SceKernelEqueue queue = 0;
    EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&queue, "test"), 0);
    return queue;
}

