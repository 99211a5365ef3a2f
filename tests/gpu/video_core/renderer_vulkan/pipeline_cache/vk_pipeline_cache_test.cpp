// The pipeline cache on the device, each scenario in a fresh process with the
// validation layer on; any message it reports fails the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

// Runs one probe command and makes the two checks shared by the scenarios: exit status 0 and no
// validation layer messages in stderr. Both are EXPECTs, so the result comes back even after a
// failure and the caller's own line checks still run and print. Entries in env take the form
// NAME=value.
kwtest::Result RunScenario(const std::string& command, std::vector<std::string> env = {}) {
    const kwtest::Result r = RunProbe({command}, std::move(env));
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << command;
    return r;
}

TEST(VulkanPipelineCache, FailedTranslationSkipsTheDispatchAndIsNotRetried) {
    const kwtest::Result r = RunScenario("failure");
    // Two lookups of the same shader must both come back null, with no compile counted and no
    // overlay call made.
    for (const char* line : {"first_null 1", "second_null 1", "failed 1", "compiles 0", "overlay_calls 0"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    // The pattern stops after the colon and space, so the reason that follows is free to vary. One
    // failure line and one "Compiling" line across two lookups show that the second was answered
    // from the remembered failure.
    EXPECT_EQ(Occurrences(r.err, "kilnward: shader 0xbad/0 compilation failed: "), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Compiling cs shader 0xbad"), 1u) << r.err;
}

TEST(VulkanPipelineCache, HullConstantWordsZeroOneAndThreeSplitPermutations) {
    // Changing word 2 stays on permutation 0, while words 1, 0 and 3 lead to permutations 1, 2 and
    // 3 in turn. Going back to the first constants must find 0 again, which leaves four in total.
    const kwtest::Result r = RunScenario("tess_permutations");
    // Each lookup answers the permutation it resolved to.
    for (const char* line : {"first 0", "word2 0", "word1 1", "back 0", "word0 2", "word3 3", "permutations 4"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
}

TEST(VulkanPipelineCache, LocalStageWithoutReadableHullConstantsIsSkipped) {
    const kwtest::Result r = RunScenario("tess_unread");
    // Covers constants that were never recorded, asked for twice, and constants whose read faults.
    // Neither case may compile anything or leave a program behind.
    for (const char* line : {"unrecorded_refused 1", "unrecorded_again 1", "faulting_refused 1", "flag 1",
                             "compiles 0", "no_program 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
    // One line per shader, however often its draw comes back.
    EXPECT_EQ(Occurrences(r.err, "kilnward: shader 0x4400 skipped: tessellation constants of hull shader 0x4411 "
                                 "unreadable"),
              1u)
        << r.err;
}

TEST(VulkanPipelineCache, ComputeShaderThroughTheCacheWritesItsBuffer) {
    const kwtest::Result r = RunScenario("compute");
    // A repeated key must return the same pipeline without compiling. The changed key adds
    // permutation 1, making two slots, and returning to the first key finds permutation 0, again
    // without a compile.
    for (const char* line : {"first_built 1", "buffers 1", "values_ok 1", "same_pipeline 1", "compiles_moved 0",
                             "second_values_ok 1", "changed_new 1", "changed_perm 1", "slots 2", "back_to_first 1",
                             "back_perm 0", "back_compiles 0"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
    // The first key and the changed one.
    EXPECT_EQ(Occurrences(r.err, "Compiling compute pipeline 0x"), 2u) << r.err;
}

TEST(VulkanPipelineCache, VertexAndPixelPairThroughTheCache) {
    const kwtest::Result r = RunScenario("graphics");
    for (const char* line : {"first_built 1", "same_pipeline 1", "hit_compiles 0", "unwritten_blend_same 1",
                             "topology_new 1", "first_kept 1", "colour_built 1", "written_blend_new 1",
                             "unwritten_blend_kept 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
    // The four builds are the first pipeline, the new topology, the added colour target and the
    // blend change on a written target. A blend change on an unwritten target must reuse a
    // pipeline, so a fifth line means state without effect has leaked into the key.
    EXPECT_EQ(Occurrences(r.err, "Compiling graphics pipeline 0x"), 4u) << r.err;
}

TEST(VulkanPipelineCache, EveryKeyInputSplitsTheRepeatedLookup) {
    const kwtest::Result r = RunScenario("key-inputs");
    std::vector<std::string> lines{"base_built 1", "repeat_same 1", "repeat_compiles 0"};
    // Each input gives two lines: changing it alone must yield another pipeline, and restoring it
    // must bring the first one back. A new key input needs its name here as well as in the probe.
    for (const char* input : {"primitive_type", "clip_space", "colour_format", "write_mask", "blend", "shader_mask",
                              "depth", "pixel_program", "shader_at_same_address"}) {
        lines.push_back(std::string(input) + " 1");
        lines.push_back(std::string(input) + "_restored 1");
    }
    for (const char* line : {"alternating_states 1", "alternating_change_splits 1", "alternating_restored 1",
                             "alternating_shader_replaced 1", "new_user_data_same 1"}) {
        lines.push_back(line);
    }
    // A new buffer address keeps the pipeline but a new stride does not, so only two permutations
    // may exist at the end.
    for (const char* line : {"buffer_address_same 1", "buffer_stride_new 1", "buffer_stride_follows_state_changes 1",
                             "buffer_stride_restored 1", "buffer_wider_restored 1", "buffer_permutations 2"}) {
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out << r.err;
    }
}

TEST(VulkanPipelineCache, CompilerWorkersFollowTheAffinityMask) {
    const struct {
        const char* cpus;
        unsigned compile, capture;
    } cases[] = {{"1", 1, 1}, {"7", 3, 1}, {"8", 4, 2}};
    for (const auto& c : cases) {
        const kwtest::Result r = RunProbe({"compilers", c.cpus});
        // An ASSERT, since the output of a failed probe says nothing about the workers; it ends
        // the whole test, including the remaining cases.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
        if (!HasLine(r.out, "pinned 1")) {
            continue; // fewer CPUs here than the case pins
        }
        const std::string ready = "kilnward: async graphics compilation ready (" + std::to_string(c.capture) +
                                  " capture, " + std::to_string(c.compile) + " compile workers)";
        EXPECT_EQ(Occurrences(r.err, ready), 1u) << c.cpus << "\n" << r.err;
        EXPECT_TRUE(HasLine(r.out, "compile_workers " + std::to_string(c.compile))) << c.cpus << "\n" << r.out;
        EXPECT_TRUE(HasLine(r.out, "capture_workers " + std::to_string(c.capture))) << c.cpus << "\n" << r.out;
        // "kilnward:ShaderCapture0" and "kilnward:ShaderCompile0" both cut to 15 characters.
        EXPECT_TRUE(HasLine(r.out, "named_threads " + std::to_string(c.compile + c.capture))) << c.cpus << r.out;
        // The trailing newline pins the end of the stats line, so a field added after the pools
        // fails here. A search is used because other text may precede it on the line.
        EXPECT_NE(r.out.find("Compiler stats: capture queue 0, compile queue 0; queue waits: capture 0.0 ms, compile "
                             "0.0 ms; pools retained 0, reused 0\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(VulkanPipelineCache, ProfileFromTheDevice) {
    // Unset, the switch follows the driver: id 4 without barycentrics
    // turns it on; set, it decides whatever the driver.
    const struct {
        // The environment for the run, then the line expected for the real device and the one
        // expected for driver id 4. An empty value still counts as set and gives 0 for both; only
        // the last row, with no entry, lets driver 4 turn the fix on.
        std::vector<std::string> env;
        const char* fix;
        const char* driver4_fix;
    } cases[] = {{{"KW_INTERP_INT_FIX=1"}, "interp_int_fix 1", "driver4_interp_int_fix 1"},
                 {{"KW_INTERP_INT_FIX=0"}, "interp_int_fix 0", "driver4_interp_int_fix 0"},
                 {{"KW_INTERP_INT_FIX="}, "interp_int_fix 0", "driver4_interp_int_fix 0"},
                 {{}, "interp_int_fix 0", "driver4_interp_int_fix 1"}};
    for (const auto& c : cases) {
        const kwtest::Result r = RunScenario("profile", c.env);
        // 67072 is 0x10600, the SPIR-V version word for 1.6.
        for (const char* line : {"supported_spirv 67072", "subgroup_size_matches 1", "page_bits 12",
                                 "buffer_offsets_match 1", "barycentrics 0", "driver4_lds_barriers 1", c.fix,
                                 c.driver4_fix}) {
            EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
        }
    }
}

TEST(VulkanPipelineCache, DumpsOnlyWhenSwitchedOn) {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("kw_dumps_" + std::to_string(::getpid()));
    for (const bool on : {true, false}) {
        // The pass with dumps on runs first, so its files must be gone before the second pass, or
        // they would be measured as dumps written with the switch off.
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base / "shader");
        std::vector<std::string> env{"KW_GPU_USER_DIR=" + base.string()};
        if (on) {
            env.push_back("KW_DUMP_SHADERS=1");
        }
        const kwtest::Result r = RunProbe({"dumps"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The sizes follow the switch, 12 bytes or 0, while the two patch lines below are expected
        // in both passes.
        EXPECT_TRUE(HasLine(r.out, on ? "bin_size 12" : "bin_size 0")) << r.out;
        EXPECT_TRUE(HasLine(r.out, on ? "spv_size 12" : "spv_size 0")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "no_patch 1")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "patch_dir 1")) << r.out;
    }
    // Reached even when checks fail, because the loop uses only EXPECTs.
    std::filesystem::remove_all(base);
}

} // namespace
