// The FSR 4 back end on lavapipe with the validation layer on (failing on
// any message), over the stand-in model in fsr4_shaders/ and the stand-in
// replay assets in fsr4_411/: the upscaled test scene against the bilinear
// upscale, when the contexts are made again, sizes and presets, the model
// files, the frames in flight, the device checks and the 4.1.1 road.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

const std::string kModel = "KW_FSR4_DIR=" + kwtest::build_path("fsr4_shaders");
const std::string kReplay = "KW_FSR411_DIR=" + kwtest::build_path("fsr4_411");
const std::string kFix = " (run tools/fetch_fsr4_assets.sh)";
// The frames that run go under synchronisation validation as well.
const std::string kSync = "KW_VK_VALIDATION_SYNC=1";

std::string Probe(std::vector<std::string> args, std::vector<std::string> env) {
    const kwtest::Result r = RunProbe(args, std::move(env));
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << args[0];
    return r.out;
}

void ExpectLines(const std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    }
}

// The value after `key` on the line that starts with it.
std::string After(const std::string& out, const std::string& key) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with(key)) {
            return line.substr(key.size());
        }
    }
    return {};
}

TEST(Fsr4Upscaler, StillSceneBeatsBilinear) {
    const std::string out = Probe({"quality"}, {kModel, kSync});
    EXPECT_EQ(Occurrences(out, "Upscaler: FSR 4: stand-in model (not the real one), performance preset, 1080 tier, "
                               "output 1280x720\n"),
              1u)
        << out;
    double psnr = 0.0, bilinear = 0.0;
    ASSERT_EQ(std::sscanf(After(out, "psnr output ").c_str(), "%lf bilinear %lf", &psnr, &bilinear), 2) << out;
    std::printf("FSR 4 still scene: %.2f dB, bilinear %.2f dB\n", psnr, bilinear);
    // The stand-in model's history is clamped to each pixel's neighbourhood,
    // which holds back most of what jitter gains on the scene's stripes at
    // the output's own frequency: it lands about 0.75 dB above bilinear.
    EXPECT_GE(psnr, bilinear + 0.5);
}

TEST(Fsr4Upscaler, ContextsMadeAgainOnlyForPresetOrOutput) {
    const std::string out = Probe({"contexts"}, {kModel, kSync});
    ExpectLines(out, {"first 1", "render 1", "preset 1", "preset waited 1", "output 1", "output waited 1",
                      "Upscaler: FSR 4: stand-in model (not the real one), performance preset, 1080 tier, output 320x180",
                      "Upscaler: FSR 4: stand-in model (not the real one), balanced preset, 1080 tier, output 320x180",
                      "Upscaler: FSR 4: stand-in model (not the real one), balanced preset, 1080 tier, output 640x360"});
    EXPECT_EQ(Occurrences(out, "made for another"), 0u) << out;
    EXPECT_EQ(Occurrences(out, "Upscaler: FSR 4: stand-in model"), 3u) << out;
}

TEST(Fsr4Upscaler, SizesAndPresets) {
    const std::string unsupported = "'output size is not supported by the v07 model'";
    ExpectLines(Probe({"sizes"}, {kModel}),
                {
                    "Upscaler: FSR 4: stand-in model (not the real one), performance preset, 2160 tier, output 1921x1080",
                    "wider 1 fatal 0 problem ''",
                    "wider max 1928x1080",
                    "Upscaler: FSR 4: stand-in model (not the real one), ultraperf preset, 1080 tier, output 1280x720",
                    "ultraperf 1 fatal 0 problem ''",
                    "Upscaler: FSR 4: stand-in model (not the real one), native preset, 1080 tier, output 1280x720",
                    "native 1 fatal 0 problem ''",
                    "Upscaler: FSR 4 unavailable: output size is not supported by the v07 model",
                    "too-wide 0 fatal 1 problem " + unsupported,
                    "too-tall 0 fatal 1 problem " + unsupported,
                });
}

TEST(Fsr4Upscaler, ModelFiles) {
    {
        // The default directory, absent where the process runs; the problem
        // shows once.
        const std::string out = Probe({"files", "default"}, {kModel});
        const std::string missing = "missing fsr4_shaders/fsr4_model_v07_i8_performance_1080_pre.spv" + kFix;
        EXPECT_EQ(Occurrences(out, "Upscaler: FSR 4 unavailable: " + missing + "\n"), 1u) << out;
        ExpectLines(out, {"first 0 fatal 1 problem '" + missing + "'", "second 0 fatal 1 problem '" + missing + "'"});
    }
    {
        const std::string out = Probe({"files", "opt"}, {kModel});
        const std::string dir = After(out, "dir ");
        ExpectLines(out, {"Upscaler: FSR 4, 3 passes from " + dir + "/opt/", "first 1 fatal 0 problem ''"});
    }
    {
        const std::string out = Probe({"files", "opt"}, {kModel, "KW_FSR4_OPT=0"});
        EXPECT_EQ(Occurrences(out, "passes from"), 0u) << out;
        ExpectLines(out, {"first 1 fatal 0 problem ''"});
    }
    {
        // opt/ was tried first, yet the path named is the folder's own.
        const std::string out = Probe({"files", "missing"}, {kModel});
        const std::string missing = "missing " + After(out, "dir ") + "/" + After(out, "removed ") + kFix;
        ExpectLines(out, {"Upscaler: FSR 4 unavailable: " + missing, "first 0 fatal 1 problem '" + missing + "'"});
    }
    {
        // The stand-in says what it is; other weights are taken for the
        // real model's.
        const std::string out = Probe({"files", "other-weights"}, {kModel});
        ExpectLines(out, {"Upscaler: FSR 4 v07 INT8 performance model, 1080 tier, output 1920x1080",
                          "first 1 fatal 0 problem ''"});
        EXPECT_EQ(Occurrences(out, "stand-in"), 0u) << out;
    }
    ExpectLines(Probe({"files", "weights"}, {kModel}),
                {"Upscaler: FSR 4 unavailable: model weights have an unexpected size",
                 "first 0 fatal 1 problem 'model weights have an unexpected size'"});
}

TEST(Fsr4Upscaler, FramesInFlight) {
    ExpectLines(Probe({"inflight"}, {kModel, kSync}), {
                                                 "frame 0 1 submitted 0 in_flight 1",
                                                 "frame 1 1 submitted 0 in_flight 2",
                                                 "frame 2 1 submitted 0 in_flight 3",
                                                 // Waited for the first frame, which submitted all three.
                                                 "frame 3 1 submitted 1 in_flight 1",
                                                 "after finish 1 in_flight 1 used 1",
                                             });
}

TEST(Fsr4Upscaler, DeviceChecks) {
    const std::string lacks = "the GPU lacks INT8 dot product / compute derivative support";
    const std::string fsr411 = "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product";
    const std::string out = Probe({"device"}, {kModel});
    EXPECT_EQ(Occurrences(out, "Upscaler: FSR 4 unavailable: " + lacks + "\n"), 1u) << out;
    ExpectLines(out, {"no-int8 0 fatal 1 problem '" + lacks + "'", "no-int8-again 0 fatal 1 problem '" + lacks + "'",
                      // A fatal problem lasts.
                      "int8-back 0 fatal 1 problem '" + lacks + "'",
                      "Upscaler: FSR 4 unavailable: " + fsr411, "fsr411 0 fatal 1 problem '" + fsr411 + "'"});
}

TEST(Fsr4Upscaler, ReplayRoad) {
    const std::string out = Probe({"replay"}, {kReplay, kSync});
    EXPECT_EQ(Occurrences(out, "Upscaler: FSR 4.1.1 replay, t1080_m0 output 1920x1080\n"), 1u) << out;
    ExpectLines(out, {
                         "first 1 fatal 0 problem ''",
                         "first in_flight 1",
                         "second in_flight 2",
                         // The second model: the GPU finished before the replay was made again.
                         "Upscaler: FSR 4.1.1 replay, t1080_m1 output 1920x1080",
                         "second-model 1 fatal 0 problem ''",
                         "second-model in_flight 1",
                         "second-model done 1",
                         "too-wide 0 fatal 0 problem 'FSR 4.1.1: unsupported size 960x540 -> 3841x1080'",
                         "again 1 fatal 0 problem ''",
                     });
    const std::string absent = After(out, "absent 0 fatal 1 problem 'FSR 4.1.1: missing ");
    EXPECT_FALSE(absent.empty()) << out;
    const std::string damaged = After(out, "damaged 0 fatal 1 problem 'FSR 4.1.1: ");
    EXPECT_NE(damaged.find("/t1080_m0/prepass.spv: malformed SPIR-V"), std::string::npos) << out;
}

} // namespace
