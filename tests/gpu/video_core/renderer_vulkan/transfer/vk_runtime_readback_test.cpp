// Image readbacks through the transfer runtime and the hand-off of readback
// waits to the command-processor thread, each in a fresh process with the
// validation layer on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

std::vector<std::string> Env() {
    return {"KW_NULL_GPU=0", "KW_VK_MARKERS=0", kwtest::kDriverLeaksEnv};
}

TEST(RuntimeReadback, CopiesReachGuestMemoryAndStagingGoesBack) {
    ExpectProbe({"route",
                 Env(),
                 {"recorded 1", "distinct_handles 1", "sizes 1", "held_large 1", "empty_size_none 1",
                  "held_bytes 1", "ring_bytes 1", "written 1", "guest_bytes 1", "held_after_release 1",
                  "held_after_tick 0"}});
}

TEST(RuntimeReadback, WaitsOfOtherThreadsRunOnTheCommandProcessor) {
    ExpectProbe({"runner",
                 Env(),
                 {"installed 1", "ran 1", "on_command_processor 1", "nested_ran 1",
                  "nested_on_command_processor 1"}});
}

} // namespace
