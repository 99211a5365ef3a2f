// The post-processing pass: its two embedded modules against spirv-val, and
// its draws on the device (a fresh process, validation layer on, failing on
// any message) against the transfer curves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <sstream>
#include <string>

#include <unistd.h>

#include "host_shaders/blit_fullscreen.h"
#include "host_shaders/post_process_frag.h"
#include "process.h"
#include "spirv_val.h"
#include "vk_probe_run.h"

namespace {

struct Texel {
    double r, g, b, a;
};

std::map<std::string, Texel> Texels(const std::string& out) {
    std::map<std::string, Texel> texels;
    for (const std::string& line : kwtest::lines_of(out)) {
        std::istringstream in(line);
        std::string name;
        Texel t{};
        if (in >> name >> t.r >> t.g >> t.b >> t.a) {
            texels[name] = t;
        }
    }
    return texels;
}

double Encode(double x, double gamma) {
    return x < 0.0031308 ? x * 12.92 / gamma : 1.055 * std::pow(x, 1.0 / (3.4 - gamma)) - 0.055;
}

TEST(PostProcessingPass, ModulesPassSpirvVal) {
    const EmbeddedModule modules[] = {
        {"fs_tri.vert.spv", blit_fullscreen},
        {"post_process.frag.spv", post_process_frag},
    };
    ExpectValidModules(modules);
}

TEST(PostProcessingPass, DrawsTheTransferCurves) {
    const kwtest::Result r = RunProbe({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    const std::map<std::string, Texel> t = Texels(r.out);
    ASSERT_EQ(t.count("plain_p8"), 1u) << r.out;
    constexpr double kTolerance = 1e-4;

    // The sRGB curve at gamma 1.0; the image's alpha passes through.
    EXPECT_NEAR(t.at("plain_p8").r, 0.7354, 1e-4);
    EXPECT_NEAR(t.at("plain_p8").g, 0.02584, 1e-5);
    EXPECT_NEAR(t.at("plain_p8").b, Encode(0.2, 1.0), kTolerance);
    EXPECT_NEAR(t.at("plain_p8").a, 0.25, kTolerance);
    // Gamma 1.2: the linear segment divided by it, the exponent 1 / 2.2.
    EXPECT_NEAR(t.at("gamma12_p8").r, 1.055 * std::pow(0.5, 1.0 / 2.2) - 0.055, kTolerance);
    EXPECT_NEAR(t.at("gamma12_p8").g, 0.002 * 12.92 / 1.2, kTolerance);
    // sRGB input is decoded and encoded again: values come back, both on
    // the curve (0.5, 0.2) and on the linear segments (0.002).
    EXPECT_NEAR(t.at("srgb_p8").r, 0.5, kTolerance);
    EXPECT_NEAR(t.at("srgb_p8").g, 0.002, 1e-5);
    EXPECT_NEAR(t.at("srgb_p8").b, 0.2, kTolerance);
    // HDR output passes the sample through, whatever gamma and sRGB input.
    EXPECT_NEAR(t.at("hdr_p8").r, 0.5, 1e-6);
    EXPECT_NEAR(t.at("hdr_p8").g, 0.002, 1e-6);
    EXPECT_NEAR(t.at("hdr_p8").a, 0.25, 1e-6);
    // The outer eighths of a 16-texel frame are opaque black bars, with or
    // without HDR; the middle keeps the image.
    for (const char* mode : {"bars", "hdr_bars"}) {
        for (int x = 0; x < 16; ++x) {
            const Texel& texel = t.at(std::string(mode) + "_p" + std::to_string(x));
            const bool bar = x < 2 || x > 13;
            EXPECT_EQ(texel.r == 0.0 && texel.g == 0.0 && texel.b == 0.0 && texel.a == 1.0, bar) << mode << " " << x;
            if (!bar) {
                EXPECT_NEAR(texel.a, 0.25, kTolerance) << mode << " " << x;
            }
        }
    }
    // The A2B10G10R10 frame drew with a pipeline of its own.
    EXPECT_NEAR(t.at("packed_p8").r, 0.7354, 1.0 / 1023);
    EXPECT_TRUE(HasLine(r.out, "pipelines 2")) << r.out;
}

} // namespace
