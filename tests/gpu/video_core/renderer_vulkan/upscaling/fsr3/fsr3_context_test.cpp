// The FSR 3.1 layer on lavapipe, each scenario in a fresh probe process with
// the validation layer on and failing on any message; the minimal core's
// module against spirv-val.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../host_passes/spirv_val.h"
#include "host_shaders/fsr3_bilinear.h"
#include "vk_probe_run.h"

namespace {

// Runs the probe once per scenario and compares the lines it prints with fixed expectations, so a
// changed result code or text in the probe must be changed here too. ExpectProbe takes the command
// word and the lines to look for and returns the output. Tests that need more than the presence of
// lines filter that output themselves: the recording test compares the whole sequence, and the
// debug test reads standard error as well. The last test starts no probe and hands the embedded
// shader module to the validator.
TEST(Fsr3Device, CapabilitiesOfLavapipe) {
    // The two-number lines are a byte offset into the record and the 32-bit word found there, so
    // "caps 32 1" says that the word at byte 32 is 1. The word at 0 is the record's own size, 96,
    // which is why a size of 95 must be refused with -2.
    ExpectProbe({"caps",
                 {},
                 {"caps result 0", "caps 0 96", "caps api_matches 1", "caps vendor_matches 1", "caps 32 1",
                  "caps 36 1", "caps 80 1", "caps 84 1", "caps 88 1", "caps size95 -2", "caps null -1"}});
}

TEST(Fsr3Device, CreationRefusesWhatItCannotServe) {
    // Each line holds the case, the result code and whether the context pointer was still null
    // afterwards. A refusal must leave it null as well as return the right code.
    ExpectProbe({"create",
                 {},
                 {"create version2 -6 null", "create no_device -1 null", "create flags256 -4 null",
                  "create narrow -4 null", "create small -2 null", "create no_formatless_writes -6 null"}});
}

TEST(Fsr3Device, MinimalCoreResamplesBilinearly) {
    // The changed_ lines come from calls made while the context's magic is altered, and each must
    // be refused with -4. The destroy that returns 0 follows once the probe has put the magic
    // back.
    const std::string out = ExpectProbe({"context",
                                         {},
                                         {
                                             "context create 0",
                                             "context memory 0",
                                             "context memory_above_zero 1",
                                             "context memory_small -2",
                                             "context dispatch1 0",
                                             "context dispatch_pending_failures 0",
                                             "context dispatch2 0",
                                             "context bilinear 1",
                                             "context dispatch_431 -2",
                                             "context dispatch_invalid -4",
                                             "context changed_dispatch -4",
                                             "context changed_memory -4",
                                             "context changed_destroy -4",
                                             "context left_alone 1",
                                             "context destroy 0",
                                             "context destroy_null 0",
                                             "context frame_generation -6",
                                         }});
    // The deviation is a measured float, so it is only shown in the test's output. The pass or
    // fail decision is the "context bilinear 1" line, which the probe prints when the worst
    // difference is at most 1.
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with("context deviation")) {
            std::printf("%s\n", line.c_str());
        }
    }
}

TEST(Fsr3Device, CoreIsHandedTheResourcesAndSharedImages) {
    // The flags are printed in hexadecimal: the probe creates with 0x91 and the core must see
    // 0x111, so the layer translates the bits. The core asks for 100 bytes of scratch and must be
    // handed 128. The value of the first switch is appended by each use.
    const std::string kCreate = "core create flags 111 scratch 128 aligned 1 message 1 sizes 8x8 16x16 switch0 ";
    // The caller's resources as the first two dispatches describe them.
    const std::vector<std::string> first{
        "core dispatch portable FSR3 color|state 4|undefined 0|image 1",
        "core dispatch portable FSR3 depth|state 20|undefined 0|image 1",
        "core dispatch portable FSR3 motion vectors|state 4|undefined 0|image 1",
        "core dispatch portable FSR3 exposure|state 128|undefined 0|image 1",
        "core dispatch portable FSR3 reactive mask|state 32|undefined 0|image 1",
        "core dispatch portable FSR3 transparency and composition mask|state 1|undefined 0|image 0",
        "core dispatch portable FSR3 output|state 1|undefined 1|image 1",
    };
    // Kept apart from the caller's resources because these images belong to the layer, and they
    // are undefined until a dispatch has succeeded.
    const std::vector<std::string> shared_undefined{
        "core dispatch portable FSR3 dilated depth|state 2|undefined 1|image 1",
        "core dispatch portable FSR3 dilated motion vectors|state 2|undefined 1|image 1",
        "core dispatch portable FSR3 reconstructed previous depth|state 2|undefined 1|image 1",
    };
    // The probe changes four states before this dispatch, and the core must see them translated:
    // colour 4 as 16, depth 6 as 256, motion vectors 7 as 512 and output 3 as 2. The shared images
    // now count as defined.
    const std::vector<std::string> third{
        "core dispatch portable FSR3 color|state 16|undefined 0|image 1",
        "core dispatch portable FSR3 depth|state 256|undefined 0|image 1",
        "core dispatch portable FSR3 motion vectors|state 512|undefined 0|image 1",
        "core dispatch portable FSR3 exposure|state 128|undefined 0|image 1",
        "core dispatch portable FSR3 reactive mask|state 32|undefined 0|image 1",
        "core dispatch portable FSR3 transparency and composition mask|state 1|undefined 0|image 0",
        "core dispatch portable FSR3 output|state 2|undefined 0|image 1",
        "core dispatch portable FSR3 dilated depth|state 2|undefined 0|image 1",
        "core dispatch portable FSR3 dilated motion vectors|state 2|undefined 0|image 1",
        "core dispatch portable FSR3 reconstructed previous depth|state 2|undefined 0|image 1",
        "core dispatch sizes 4x4 8x8 reset 1",
    };
    // Every failure gets as far as the core's Create, hence a creation line before each. In the
    // surface case the core itself succeeds and the layer then refuses the image format, so the
    // core's context must be destroyed once. The last creation is the one with the first switch
    // set to 1.
    std::vector<std::string> expected{
        kCreate + "0",
        "failure enum -4 destroyed 0",
        kCreate + "0",
        "failure null_device -1 destroyed 1",
        kCreate + "0",
        "failure memory -5 destroyed 1",
        kCreate + "0",
        "failure backend -7 destroyed 0",
        kCreate + "0",
        "failure surface -6 destroyed 1",
        kCreate + "1",
        "recording create 0",
        "recording memory 0 123 45",
    };
    // Both rounds expect the same lines, because a dispatch the core refuses must not mark the
    // shared images as defined.
    for (const char* result : {"recording dispatch1 -5", "recording dispatch2 0"}) {
        expected.insert(expected.end(), first.begin(), first.end());
        expected.insert(expected.end(), shared_undefined.begin(), shared_undefined.end());
        expected.push_back("core dispatch sizes 4x4 8x8 reset 0");
        expected.push_back(result);
    }
    expected.insert(expected.end(), third.begin(), third.end());
    expected.push_back("recording dispatch3 0");
    expected.push_back("recording destroy 0 destroyed 1");
    std::vector<std::string> lines;
    // No lines are asked of ExpectProbe here, since the order and number of lines matter and are
    // checked below. The prefixes drop whatever else the process prints.
    for (const std::string& line : kwtest::lines_of(ExpectProbe({"recording", {}, {}}))) {
        if (line.starts_with("core ") || line.starts_with("failure ") || line.starts_with("recording ")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, expected);
}

TEST(Fsr3Device, DebugCheckingWarnsOnStandardError) {
    // The probe is run directly so that its standard error can be read. A warning is wanted there,
    // while validation messages still have to be absent.
    const kwtest::Result r = RunProbe({"debug"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(r.out, "debug create 0")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "debug dispatch 0")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "debug destroy 0")) << r.out;
    std::vector<std::string> messages;
    for (const std::string& line : kwtest::lines_of(r.err)) {
        if (line.starts_with("portable FSR3")) {
            messages.push_back(line);
        }
    }
    // The probe dispatches once with one bad value, so exactly one warning may appear.
    EXPECT_EQ(messages, std::vector<std::string>{"portable FSR3 warning: jitter offset beyond one render pixel"});
}

TEST(Fsr3Device, ModulePassesSpirvVal) {
    const EmbeddedModule modules[] = {{"fsr3_bilinear.spv", fsr3_bilinear_spv}};
    ExpectValidModules(modules);
}

} // namespace
