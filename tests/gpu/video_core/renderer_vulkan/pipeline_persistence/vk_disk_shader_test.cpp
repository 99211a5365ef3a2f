// Saved SPIR-V on the device with the validation layer on: modules are made
// from the store and a damaged one is skipped, without any layer message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "vk_probe_run.h"

namespace {

TEST(VulkanDiskShaders, SavedModulesAreCreatedAndDamagedOnesSkipped) {
    kwtest::TempDir dir;
    const kwtest::Result r = RunProbe({dir.path()});
    // Lavapipe has no pipeline binaries: the background warm-up.
    EXPECT_TRUE(HasLine(r.out, "startup_mode 1")) << r.out;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line : {"loaded_whole 1", "loaded_damaged 1", "modules_created 3", "whole_slots 2",
                             "damaged_slot_empty 1", "damaged_other_slot 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_TRUE(HasLine(r.out, "Pipeline startup: on demand, no bulk warm-up (2 saved programs)")) << r.out;
    EXPECT_EQ(r.out.find("Compiling"), std::string::npos);
}

} // namespace
