// The v07 model layer: the jitter queries, and on lavapipe with the
// stand-in model and the validation layer on (failing on any message) the
// dispatch rules, the jobs of frames as the interface saw them, the staged
// constants and the upscaled output of a static scene, its PSNR printed.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_v07.h"
#include "vk_probe_run.h"

namespace {

// The frames run under synchronisation validation as well.
const std::string kSync = "KW_VK_VALIDATION_SYNC=1";

int32_t Phases(uint32_t output, uint32_t render) {
    int32_t n = -1;
    const FfxFsr4V07QueryPhaseCount q{FFX_FSR4_V07_QUERY_PHASE_COUNT_TYPE, nullptr, output, render, &n};
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q), 0);
    return n;
}

TEST(Fsr4V07Query, PhaseCounts) {
    struct Case {
        uint32_t output, render;
        int32_t phases;
    };
    const Case cases[] = {{3840, 1280, 72}, {1920, 1920, 8}, {1920, 0, 8}, {1920, 1280, 18},
                          {100, 1, 256},    {1, 1920, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Phases(c.output, c.render), c.phases) << c.output << " over " << c.render;
    }
}

TEST(Fsr4V07Query, HaltonOffsetsAlongTheChain) {
    struct Case {
        int32_t index, count;
        float x, y;
    };
    // Halton(n, 2) and Halton(n, 3) less a half, n = index mod count + 1.
    const Case cases[] = {
        {0, 8, 0.0f, -0.5f + 1.0f / 3.0f},
        {1, 8, -0.25f, -0.5f + 2.0f / 3.0f},
        {2, 8, 0.25f, -0.5f + 1.0f / 9.0f},
        {9, 8, -0.25f, -0.5f + 2.0f / 3.0f},
        // The signed remainder: -1 mod 8 is -1, so n = 0.
        {-1, 8, -0.5f, -0.5f},
        {-3, 8, -0.5f, -0.5f},
        {-9, 8, -0.5f, -0.5f},
        // No phases: no phase to name.
        {5, 0, -0.5f, -0.5f},
    };
    std::vector<float> x(std::size(cases)), y(std::size(cases));
    std::vector<FfxFsr4V07QueryJitterOffset> chain;
    for (size_t i = 0; i < std::size(cases); ++i) {
        chain.push_back({FFX_FSR4_V07_QUERY_JITTER_OFFSET_TYPE, nullptr, cases[i].index, cases[i].count, &x[i], &y[i]});
    }
    // A record of another type and one without its results are passed over.
    float untouched = 7.0f;
    FfxFsr4V07QueryJitterOffset no_y{FFX_FSR4_V07_QUERY_JITTER_OFFSET_TYPE, nullptr, 0, 8, &untouched, nullptr};
    FfxFsr4V07Header other{0x10001, nullptr};
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        chain[i].next = &chain[i + 1];
    }
    chain.back().next = &no_y;
    no_y.next = &other;
    ASSERT_EQ(ffxFsr4V07Query(nullptr, chain.data()), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NEAR(x[i], cases[i].x, 1e-6) << cases[i].index << " of " << cases[i].count;
        EXPECT_NEAR(y[i], cases[i].y, 1e-6) << cases[i].index << " of " << cases[i].count;
    }
    EXPECT_EQ(untouched, 7.0f);
    EXPECT_EQ(ffxFsr4V07Query(nullptr, nullptr), 6);
    EXPECT_EQ(ffxFsr4V07Configure(), 0);
}

TEST(Fsr4V07, DispatchAndCreationRules) {
    ExpectProbe({"rules",
                 {},
                 {
                     "created 0 clears 7",
                     "creation clear previous 0 0 0 0",
                     "creation clear history0 0 0 0 0",
                     "creation clear history1 0 0 0 0",
                     "creation clear prepass 0 0 0 0",
                     "creation clear postpass 0 0 0 0",
                     "creation clear counter 0 0 0 0",
                     "creation clear exposure 1 0 0 0",
                     "output-0x0 0 history 1 post-groups 1",
                     "render-above-max 6 registered 0 history 1",
                     "output-above-max 6 registered 0",
                     // Colour is registered, depth is not, and the frame is
                     // unwound.
                     "null-depth 1 registered 1 unregistered 1 jobs 0 history 1",
                     "no-record 6 registered 0",
                     "chained 0 history 0",
                     "uninitialized 1 6",
                     "debug previous 1 128 64 kind 2 prepass 1 128 64 which-2 0",
                     "null 6 6 6",
                     "destroy 0 handle 0 again 6",
                     "create no-interface 1 null 6 6 wrong-type 6 render-0 6 output-7681 6 output-height-4321 6 "
                     "context 0",
                     "backend-fails 1 context 0",
                     // The backend context made for it is destroyed again.
                     "no-initializers 1 context 0 pipelines 0 resources 0",
                 }});
}

const std::string kPre = "p1 sampled 7 0=previous 1=motion 2=depth 3=color 4=history0 6=exposure storage 4 3=prepass "
                         "read 0 write 1 0=scratch id 11 blocks 2";
const std::string kPreOdd = "p1 sampled 7 0=previous 1=motion 2=depth 3=color 4=history1 6=exposure storage 4 "
                            "3=prepass read 0 write 1 0=scratch id 11 blocks 2";

std::string Post(const std::string& target, const std::string& history) {
    return "p14 sampled 10 3=color 6=exposure 9=prepass storage 7 1=previous 2=" + target + " 6=" + history +
           " read 0 write 1 0=scratch id 11 blocks 1";
}

std::string ModelPass(int n) {
    return "p" + std::to_string(n + 1) +
           " sampled 0 storage 0 read 2 0=scratch 1=initializers write 2 0=scratch 1=scratch id 0 blocks 0";
}

TEST(Fsr4V07, JobsOfFrames) {
    const std::string out = ExpectProbe({"jobs", {kSync}, {}});
    std::vector<std::string> expected{"plain 0", "plain " + kPre};
    for (int n = 1; n <= 12; ++n) {
        expected.push_back("plain " + ModelPass(n));
    }
    expected.insert(expected.end(), {"plain " + Post("output", "history1"), "plain jobs 14", "sharpen 0 history 0",
                                     "sharpen " + kPreOdd, "sharpen " + Post("postpass", "history0"),
                                     "sharpen p15 sampled 19 6=exposure 18=postpass storage 12 11=output read 0 "
                                     "write 0 id 0 blocks 1",
                                     "sharpen jobs 15", "failed 1 history 0",
                                     "exposure 0",
                                     "exposure p16 sampled 1 0=color storage 3 0=counter 1=luminance 2=exposure "
                                     "read 0 write 0 id 0 blocks 1",
                                     "exposure " + kPre, "exposure jobs 15", "exposure-off 0",
                                     "exposure-off clear exposure 1 0 0 0", "exposure-off " + kPreOdd,
                                     "exposure-off jobs 15", "after 0", "after " + kPre, "after jobs 14",
                                     "refused 1 executed 0 unregistered 1 history 0 auto 1 queued 1 kind 0 exposure",
                                     "next 0 history 1 auto 0 queued 0"});
    for (const std::string& line : expected) {
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    }
    // The clear comes first, ahead of the passes.
    EXPECT_LT(out.find("exposure-off clear exposure"), out.find("exposure-off " + kPreOdd));
    EXPECT_LT(out.find("exposure p16"), out.find("exposure " + kPre));
}

std::string Hex(uint32_t w) {
    char s[12];
    std::snprintf(s, sizeof(s), " %08x", w);
    return s;
}
std::string F(float f) {
    return Hex(std::bit_cast<uint32_t>(f));
}

TEST(Fsr4V07, StagedConstants) {
    // 1280x720 to the maximum 1920x1080 (asked as 0x0), jitter (0.25,
    // -0.125), motion scale (1, 1), pre-exposure 0.
    const std::string main = "main" + F(1.0f / 1920) + F(1.0f / 1080) + F(1.5f) + F(1.5f) + F(1280.0f / 1920) +
                             F(720.0f / 1080) + F(0.25f) + F(-0.125f) + F(1.0f / 1280) + F(1.0f / 720) + F(1920) +
                             F(1080) + F(1280) + F(720) + Hex(0) + Hex(0) + Hex(1920) + Hex(1080) + Hex(0) +
                             Hex(1280) + Hex(720) + F(1.0f) + F(1.0f) + Hex(0) + F(0.0f) + Hex(0);
    // From offset 72: reset, render size, pre-exposure 2 after 1, sharpening
    // on at sharpness 0.
    const std::string second = "second-main" + Hex(1) + Hex(1280) + Hex(720) + F(2.0f) + F(1.0f) + Hex(1) + F(0.0f) +
                               Hex(0);
    ExpectProbe({"constants",
                 {},
                 {
                     "first 0 blocks 2 sizes 104 1024",
                     main,
                     "weights-as-given 1",
                     "previous-pre-exposure 1",
                     "second 0 blocks 3",
                     second,
                     "sharpen-0" + F(0.25f) + Hex(0x34003400) + Hex(0) + Hex(0) + F(2.0f) + Hex(0) + Hex(0) + Hex(0),
                     "sharpen-1" + F(1.0f) + Hex(0x3C003C00) + Hex(0) + Hex(0) + F(2.0f) + Hex(0) + Hex(0) + Hex(0),
                     // 1280x720 in groups of 64x64: 20 x 12, and its mips.
                     "exposure" + Hex(10) + Hex(240) + Hex(0) + Hex(0) + F(1.0f / 1280) + F(1.0f / 720) + F(2.0f) +
                         Hex(0),
                 }});
}

// The gain in dB over the bilinear upscale that the probe printed for a
// run, or NaN when the run failed a frame or printed none.
double Gain(const std::string& out, const std::string& run) {
    for (const std::string& line : kwtest::lines_of(out)) {
        int failed = -1;
        double psnr = 0, gain = 0;
        if (std::sscanf(line.c_str(), (run + " failed %d psnr %lf gain %lf").c_str(), &failed, &psnr, &gain) == 3) {
            std::printf("%s\n", line.c_str());
            return failed == 0 ? gain : std::nan("");
        }
    }
    return std::nan("");
}

TEST(Fsr4V07, StaticJitteredFramesBeatTheBilinearUpscale) {
    // 640x360 to 1280x720, sixteen frames, against a 4x4 supersampled
    // reference: the jitter, the previous output and the history reach the
    // passes only if the accumulation gains on plain bilinear.
    const std::string out = ExpectProbe({"upscale", {kSync}, {}});
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with("bilinear ")) {
            std::printf("%s\n", line.c_str());
        }
    }
    const double jittered = Gain(out, "jittered");
    const double still = Gain(out, "still");
    EXPECT_GE(jittered, 1.0) << out;
    EXPECT_LE(std::fabs(still), 0.5) << out;
}

} // namespace
