// Compute pipelines and their resource binding on the device, each scenario
// in a fresh process with the validation layer on; any message it reports
// fails the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

struct Scenario {
    const char* command;
    std::vector<std::string> lines; // expected among standard output
    std::vector<std::string> env = {};
};

kwtest::Result Expect(const Scenario& s) {
    const kwtest::Result r = RunProbe({s.command}, s.env);
    EXPECT_EQ(r.status, 0) << s.command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << s.command;
    for (const std::string& line : s.lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << s.command << ": " << line << "\n" << r.out;
    }
    return r;
}

// 0x20: the compute stage; bind point 1: compute.
TEST(VulkanPipeline, BindsAStorageBufferOnEveryPath) {
    const Scenario scenarios[] = {
        {"queued",
         {"push_descriptors 1", "values_ok 1", "heap_dst_set 0", "push_stages 32", "set_bind_point 1",
          "debug_string cs_0x0000000000001234", "required_subgroup_size 0"}},
        {"direct", {"push_descriptors 1", "values_ok 1", "push_stages 32", "set_bind_point 1"}},
        {"heap", {"push_descriptors 0", "values_ok 1", "heap_dst_set 1", "push_stages 32", "set_bind_point 1"}},
    };
    for (const Scenario& s : scenarios) {
        Expect(s);
    }
}

TEST(VulkanPipeline, EmptyWriteListRecordsOnlyThePushConstants) {
    Expect({"empty", {"push_constants 1", "push_stages 32", "set_commands 0", "layout push"}});
}

// Descriptor types: 0 sampler, 2 sampled image.
TEST(VulkanPipeline, SetLayoutsFollowTheResourceLists) {
    Expect({"layouts", {"layout_limit_6 set 0:2x4 4:2x1 5:0x1", "layout_limit_7 push 0:2x4 4:2x1 5:0x1"}});
}

// Where the device reports pipeline executables, the first pipeline prints
// the histogram; without the switch nothing is recorded.
TEST(VulkanPipeline, WaveSizeStatistics) {
    const kwtest::Result on = Expect({"wave", {}, {"KW_WAVE_STATS=1"}});
    if (HasLine(on.out, "executable_properties 1")) {
        EXPECT_NE(on.out.find("GPU: wave sizes after 1 pipelines: { Compute }@"), std::string::npos) << on.out;
    }
    const kwtest::Result off = Expect({"wave", {}, {"KW_WAVE_STATS=0"}});
    EXPECT_EQ(off.out.find("GPU: wave sizes"), std::string::npos) << off.out;
}

} // namespace
