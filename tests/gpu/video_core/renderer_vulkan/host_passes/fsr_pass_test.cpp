// The sharpening pass: its constants and half-float conversion, its two
// embedded modules against spirv-val, its recorded commands per decision
// (noted on the device in a fresh process, validation layer on, failing on
// any message) and what its filters make of small images.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_shaders/fsr_easu.h"
#include "host_shaders/fsr_rcas.h"
#include "process.h"
#include "spirv_val.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "vk_probe_run.h"

namespace {

using Vulkan::HostPasses::FsrPass;

u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

TEST(FsrPass, EasuConstantsForAViewportOfTheWholeInput) {
    const FsrPass::Constants c = FsrPass::EasuConstants({1280, 720}, {1920, 1080}, false);
    EXPECT_EQ(c.const0, (std::array{Bits(0.6666667f), Bits(0.6666666f), Bits(-0.16666666f), Bits(-0.16666667f)}));
    EXPECT_EQ(c.const1, (std::array{Bits(1.0f / 1280), Bits(1.0f / 720), Bits(1.0f / 1280), Bits(-1.0f / 720)}));
    EXPECT_EQ(c.const2, (std::array{Bits(-1.0f / 1280), Bits(2.0f / 720), Bits(1.0f / 1280), Bits(2.0f / 720)}));
    EXPECT_EQ(c.const3, (std::array{0u, Bits(4.0f / 720), 0u, 0u}));
    EXPECT_EQ(c.sample, (std::array{0u, 0u, 0u, 0u}));
    EXPECT_EQ(FsrPass::EasuConstants({1280, 720}, {1920, 1080}, true).sample, (std::array{1u, 0u, 0u, 0u}));
}

TEST(FsrPass, RcasConstantsCarryTheSharpnessAsFloatAndTwiceAsHalf) {
    EXPECT_EQ(FsrPass::RcasConstants(0.5f, false).const0, (std::array{Bits(0.70710677f), 0x39A839A8u, 0u, 0u}));
    const FsrPass::Constants strongest = FsrPass::RcasConstants(0.0f, true);
    EXPECT_EQ(strongest.const0, (std::array{Bits(1.0f), 0x3C003C00u, 0u, 0u}));
    EXPECT_EQ(strongest.sample, (std::array{1u, 0u, 0u, 0u}));
    EXPECT_EQ(strongest.const1, (std::array{0u, 0u, 0u, 0u}));
    EXPECT_EQ(strongest.const3, (std::array{0u, 0u, 0u, 0u}));
}

TEST(FsrPass, HalfBitsTruncateAndClamp) {
    struct Case {
        f32 value;
        u16 half;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.0f, 0x0000},
        {1.0f + 0.75f / 1024.0f, 0x3C00}, // nearest would be 0x3C01
        {1.0f + 1.0f / 1024.0f, 0x3C01},
        {0.70710677f, 0x39A8},
        {65504.0f, 0x7BFF},
        {65535.0f, 0x7BFF},
        {1e6f, 0x7BFF},
        {-1e6f, 0xFBFF},
        {std::numeric_limits<f32>::infinity(), 0x7BFF},
        {0x1p-14f, 0x0400},  // smallest normal
        {0x1p-20f, 0x0010},  // denormal
        {0x1p-24f, 0x0001},  // smallest denormal
        {0x1p-26f, 0x0000},  // below the denormals
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FsrPass::HalfBits(c.value), c.half) << c.value;
    }
}

TEST(FsrPass, RunsOnlyWhenLargerAndEnabledOrEqualAndSharpening) {
    struct Case {
        vk::Extent2D input, output;
        bool enable, use_rcas, runs;
    };
    const Case cases[] = {
        {{1280, 720}, {1920, 1080}, true, false, true},   {{1280, 720}, {1920, 1080}, true, true, true},
        {{1280, 720}, {1920, 1080}, false, true, false},  {{1280, 720}, {1920, 1080}, false, false, false},
        {{1920, 1080}, {1920, 1080}, true, false, false}, {{1920, 1080}, {1920, 1080}, false, true, true},
        {{1280, 1080}, {1920, 1080}, true, true, false},  {{1920, 1080}, {1280, 720}, true, true, false},
        {{1280, 720}, {1920, 720}, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FsrPass::Runs({c.enable, c.use_rcas, 0.0f}, c.input, c.output), c.runs)
            << c.input.width << "x" << c.input.height << " to " << c.output.width << "x" << c.output.height << " "
            << c.enable << c.use_rcas;
    }
}

TEST(FsrPass, ModulesPassSpirvVal) {
    const EmbeddedModule modules[] = {
        {"fsr_easu.spv", fsr_easu},
        {"fsr_rcas.spv", fsr_rcas},
    };
    ExpectValidModules(modules);
}

// The probe's lines of one case, without the case's name.
std::map<std::string, std::vector<std::string>> ByCase(const std::string& out) {
    std::map<std::string, std::vector<std::string>> cases;
    for (const std::string& line : kwtest::lines_of(out)) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            cases[line.substr(0, space)].push_back(line.substr(space + 1));
        }
    }
    return cases;
}

// The commands of a case: its lines other than the probe's notes.
std::vector<std::string> Commands(const std::vector<std::string>& lines) {
    std::vector<std::string> commands;
    for (const std::string& line : lines) {
        if (line.starts_with("push ")) {
            commands.push_back(line.substr(0, 9)); // the range only
        } else if (!line.starts_with("set ") && !line.starts_with("result ") && !line.starts_with("easu_target ") &&
                   !line.starts_with("images_created ") && !line.starts_with("dirty ") &&
                   !line.starts_with("name ")) {
            commands.push_back(line);
        }
    }
    return commands;
}

std::vector<std::string> Pushes(const std::vector<std::string>& lines) {
    std::vector<std::string> pushes;
    for (const std::string& line : lines) {
        if (line.starts_with("push ")) {
            pushes.push_back(line);
        }
    }
    return pushes;
}

std::string Hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", v);
    return text;
}

std::string PushLine(const FsrPass::Constants& c) {
    std::string line = "push 0 80";
    for (const auto* part : {&c.const0, &c.const1, &c.const2, &c.const3, &c.sample}) {
        for (const u32 word : *part) {
            line += " " + Hex(word);
        }
    }
    return line;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(FsrPass, RecordsTheDecidedPasses) {
    const kwtest::Result r = RunProbe({"record"}, {"KW_VK_MARKERS=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    const auto cases = ByCase(r.out);
    ASSERT_EQ(cases.count("after_resize"), 1u) << r.out;

    const std::string kDescriptors =
        "descriptors 0 0:SampledImage:ShaderReadOnlyOptimal 1:StorageImage:General";
    const std::vector<std::string> easu_only{
        "label Host/FSR",
        "barrier Undefined>General",
        kDescriptors,
        "bind easu",
        "push 0 80",
        "dispatch 120 68 1",
        "barrier General>ShaderReadOnlyOptimal",
        "end label",
    };
    const std::vector<std::string> both{
        "label Host/FSR",
        "barrier Undefined>General",
        kDescriptors,
        "bind easu",
        "push 0 80",
        "dispatch 120 68 1",
        "barrier General>ShaderReadOnlyOptimal Undefined>General",
        kDescriptors,
        "bind rcas",
        "push 0 80",
        "dispatch 120 68 1",
        "barrier General>ShaderReadOnlyOptimal",
        "end label",
    };
    // At equal sizes the sharpening reads the input itself.
    const std::vector<std::string> rcas_only{
        "label Host/FSR",
        "barrier Undefined>General",
        kDescriptors,
        "bind rcas",
        "push 0 80",
        "dispatch 120 68 1",
        "barrier General>ShaderReadOnlyOptimal",
        "end label",
    };
    const std::vector<std::string> none{};
    struct Expect {
        const char* name;
        const std::vector<std::string>& commands;
        const char* result;
    };
    const Expect expects[] = {
        {"upscale", easu_only, "result output"},        {"upscale_rcas", both, "result output"},
        {"equal_no_rcas", none, "result input"},         {"equal_rcas", rcas_only, "result output"},
        {"wider_only", none, "result input"},            {"smaller", none, "result input"},
        {"disabled", none, "result input"},              {"rcas_not_enabled", none, "result input"},
        {"hdr_easu", easu_only, "result output"},        {"hdr_rcas", both, "result output"},
        {"after_resize", easu_only, "result output"},   {"equal_hdr", rcas_only, "result output"},
    };
    for (const Expect& e : expects) {
        const std::vector<std::string>& lines = cases.at(e.name);
        EXPECT_EQ(Commands(lines), e.commands) << e.name;
        EXPECT_TRUE(Has(lines, e.result)) << e.name;
    }
    // Straight into the output image without RCAS, through the intermediary
    // one with it.
    EXPECT_TRUE(Has(cases.at("upscale"), "easu_target output"));
    EXPECT_TRUE(Has(cases.at("upscale_rcas"), "easu_target intermediary"));

    // The pushed constants; with HDR the colour is squared by the last
    // filter only.
    const FsrPass::Constants easu = FsrPass::EasuConstants({1280, 720}, {1920, 1080}, false);
    EXPECT_EQ(Pushes(cases.at("upscale")), std::vector<std::string>{PushLine(easu)});
    EXPECT_EQ(Pushes(cases.at("upscale_rcas")),
              (std::vector<std::string>{PushLine(easu), PushLine(FsrPass::RcasConstants(0.5f, false))}));
    EXPECT_EQ(Pushes(cases.at("equal_rcas")), std::vector<std::string>{PushLine(FsrPass::RcasConstants(0.0f, false))});
    EXPECT_EQ(Pushes(cases.at("equal_hdr")), std::vector<std::string>{PushLine(FsrPass::RcasConstants(0.0f, true))});
    EXPECT_EQ(Pushes(cases.at("hdr_easu")),
              std::vector<std::string>{PushLine(FsrPass::EasuConstants({1280, 720}, {1920, 1080}, true))});
    EXPECT_EQ(Pushes(cases.at("hdr_rcas")),
              (std::vector<std::string>{PushLine(easu), PushLine(FsrPass::RcasConstants(0.5f, true))}));

    // The sets are taken in turn; the first use of each makes its two
    // images, later uses at the same size none.
    const std::pair<const char*, const char*> sets[] = {
        {"upscale", "set 0"},  {"upscale_rcas", "set 1"}, {"equal_rcas", "set 2"},
        {"hdr_easu", "set 0"}, {"hdr_rcas", "set 1"},     {"odd", "set 2"},
        {"after_resize", "set 0"},
    };
    for (const auto& [name, set] : sets) {
        EXPECT_TRUE(Has(cases.at(name), set)) << name << ": " << set;
    }
    EXPECT_TRUE(Has(cases.at("upscale"), "images_created 2"));
    for (const char* name : {"name FSR Intermediary Image #0", "name FSR Output Image #0",
                             "name FSR Intermediary ImageView #0", "name FSR Output ImageView #0"}) {
        EXPECT_TRUE(Has(cases.at("upscale"), name)) << name;
    }
    EXPECT_TRUE(Has(cases.at("odd"), "name FSR Output ImageView #2"));
    EXPECT_TRUE(Has(cases.at("hdr_easu"), "images_created 0"));
    // A size not a multiple of 16: 86 x 48 groups. The size change dirtied
    // every set and the run rebuilt only the one it took; the next change
    // does the same.
    EXPECT_TRUE(Has(cases.at("odd"), "dispatch 86 48 1"));
    EXPECT_TRUE(Has(cases.at("odd"), "images_created 2"));
    EXPECT_TRUE(Has(cases.at("odd"), "dirty 110"));
    EXPECT_TRUE(Has(cases.at("after_resize"), "images_created 2"));
    EXPECT_TRUE(Has(cases.at("after_resize"), "dirty 011"));
}

// A set rebuilt for a new size while its last run's commands are still to
// be submitted: the old images go only once those have run, so the layer
// sees no destroyed image in a submitted command buffer.
TEST(FsrPass, ReplacedImagesOutliveTheRunsThatUseThem) {
    ExpectProbe({"retire", {}, {"retire views 1", "retire size 48x48"}});
}

std::map<std::string, std::vector<double>> Measures(const std::string& out) {
    std::map<std::string, std::vector<double>> measures;
    for (const std::string& line : kwtest::lines_of(out)) {
        std::istringstream in(line);
        std::string name, word;
        in >> name;
        while (in >> word) {
            double value;
            std::istringstream number(word);
            if (number >> value && number.eof()) {
                measures[name].push_back(value);
            }
        }
    }
    return measures;
}

TEST(FsrPass, FiltersKeepFlatAreasAndSharpenEdges) {
    const kwtest::Result r = RunProbe({"filter"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    const auto m = Measures(r.out);
    ASSERT_EQ(m.count("odd"), 1u) << r.out;

    // Flat stays flat within a few half-float steps at 0.4 (2^-12 each),
    // alpha 1.
    for (const char* name : {"flat_easu", "flat_both", "flat_rcas"}) {
        ASSERT_EQ(m.at(name).size(), 3u) << name << "\n" << r.out;
        EXPECT_GT(m.at(name)[0], 0.0) << name;
        EXPECT_LE(m.at(name)[1], 1.0 / 1024) << name;
        EXPECT_EQ(m.at(name)[2], 1.0) << name;
    }
    // The step rises without falling back by more than a small overshoot,
    // keeps within its levels (EASU clamps to the nearest four texels) and
    // keeps them far from the edge.
    const std::vector<double>& step = m.at("step");
    ASSERT_EQ(step.size(), 5u) << r.out;
    EXPECT_LE(step[0], 0.01);
    EXPECT_GE(step[1], 0.2 - 1e-3);
    EXPECT_LE(step[2], 0.8 + 1e-3);
    EXPECT_NEAR(step[3], 0.2, 1e-3);
    EXPECT_NEAR(step[4], 0.8, 1e-3);
    // Stronger sharpening, more contrast across the blurred edge; both more
    // than the input's 0.4.
    const double strong = m.at("blur").at(1);
    const double weak = m.at("blur").at(3);
    EXPECT_GT(strong, weak + 0.01) << r.out;
    EXPECT_GT(weak, 0.4 + 0.001) << r.out;
    EXPECT_EQ(m.at("odd").at(0), 1366.0 * 768.0);
}

// At equal sizes the sharpening reads the game's image itself. EASU at
// scale one is no copy: its kernel, stretched along each edge, resamples
// the texels, so RCAS after it differed from RCAS alone on detail at the
// texel pitch. On rings up to that pitch behind a hard diagonal edge, RCAS
// alone keeps closer to the game's picture and sharpens about as much.
TEST(FsrPass, AtEqualSizesTheSharpeningAloneKeepsTheGamesPicture) {
    const kwtest::Result r = RunProbe({"equal"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    const auto m = Measures(r.out);
    ASSERT_EQ(m.count("equal"), 1u) << r.out;
    // difference max, mean, psnr; from_input alone, after_easu; edges
    // input, alone, after_easu.
    const std::vector<double>& e = m.at("equal");
    ASSERT_EQ(e.size(), 8u) << r.out;
    EXPECT_LT(e[1], 0.03) << r.out;
    EXPECT_LT(e[3], e[4]) << r.out;
    EXPECT_GT(e[6], e[5] * 1.1) << r.out;
    EXPECT_NEAR(e[6], e[7], e[7] * 0.1) << r.out;
}

// The probe's lines "<prefix>... largest mean off" of one reference
// comparison: `count` of them, each within the limits and none off.
void ExpectNearTheReference(const std::vector<std::string>& probe_args, const std::string& prefix,
                            std::size_t count, double largest, double mean) {
    const kwtest::Result r = RunProbe(probe_args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    std::size_t pictures = 0;
    for (const auto& [name, values] : Measures(r.out)) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        ++pictures;
        ASSERT_EQ(values.size(), 3u) << name << "\n" << r.out;
        EXPECT_LE(values[0], largest) << name << " largest difference";
        EXPECT_LE(values[1], mean) << name << " mean difference";
        EXPECT_EQ(values[2], 0.0) << name << " pixels off by more than " << largest;
    }
    EXPECT_EQ(pictures, count) << r.out;
}

// EASU against a CPU reference of the published algorithm, on a hard
// diagonal edge and two checkerboards (pictures whose taps must come from
// the right texels: a flat field or a vertical step cannot tell). The shader
// computes in half precision with its own reciprocal approximations, so a
// few hundredths of difference are allowed at an edge; a tap from the wrong
// texel moves whole edge pixels by the contrast (0.9).
TEST(FsrPass, EasuMatchesTheReferenceOnDiagonalEdgesAndCheckerboards) {
    ExpectNearTheReference({"easu"}, "easu_", 6, 0.05, 0.005);
}

// RCAS against a CPU reference in double precision, on a hard diagonal
// edge, two checkerboards and rings up to the texel pitch, on an image whose
// quads meet its edges: each pixel's cross must come from its own
// neighbours (a tap from a neighbour's cross moves a checkerboard's pixels
// by tenths), and the arithmetic loses nothing the display could show:
// within half an 8-bit step (1/512, relative above 1 where the display
// clips) everywhere, and on average within the half floats' own precision.
TEST(FsrPass, RcasMatchesTheReferenceOnEdgesCheckerboardsAndRings) {
    ExpectNearTheReference({"rcas"}, "rcas_", 8, 1.0 / 512, 1.0 / 2048);
}

// The sharpening into the frame replaces RCAS into a half-float image and
// the post-processing draw from it: the same picture on rings behind a
// diagonal edge for each of the post-processing's cases, but for the
// rounding the half floats no longer add (one 8-bit step, on few channels).
TEST(FsrPass, SharpeningIntoTheFrameDrawsWhatTheTwoPassesDrew) {
    const kwtest::Result r = RunProbe({"frame"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    std::size_t cases = 0;
    for (const auto& [name, values] : Measures(r.out)) {
        if (!name.starts_with("frame_")) {
            continue;
        }
        ++cases;
        ASSERT_EQ(values.size(), 3u) << name << "\n" << r.out;
        EXPECT_LE(values[0], 1.0) << name << " largest difference in 8-bit steps";
        EXPECT_LE(values[1], values[2] * 0.03) << name << " channels that differ";
    }
    EXPECT_EQ(cases, 5u) << r.out;
}

} // namespace
