// The device on this machine, built in a fresh process with the validation
// layer on. Every run fails on any message the layer reports.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vk_probe_run.h"

namespace {

// Expects the software rasteriser llvmpipe as GPU 0; on a machine where another driver comes first
// the name checks fail.
TEST(VulkanDevice, CreatedOnThisMachineWithoutValidationMessages) {
    const kwtest::Result r = RunProbe({"device"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing with an empty vector, instead of testing for emptiness, makes a failure print the
    // messages themselves.
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    // The layer is really on.
    EXPECT_NE(r.err.find("Enabled instance layers: VK_LAYER_KHRONOS_validation"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VK_EXT_layer_settings"), std::string::npos);

    const std::vector<std::string> out = kwtest::lines_of(r.out);
    ASSERT_FALSE(out.empty());
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the line stays free, and the next check pins its last six characters.
    EXPECT_EQ(out[0].rfind("GPU 0: llvmpipe", 0), 0u) << r.out;
    EXPECT_EQ(out[0].substr(out[0].size() - 6), " (Cpu)") << r.out;
    EXPECT_TRUE(HasLine(r.out, "GPU: guest multisampling on")) << r.out;
    // The line may stand anywhere in the output and contains version numbers, so only the fixed
    // text around them is matched.
    bool using_line = false;
    for (const std::string& line : out) {
        using_line |= line.rfind("GPU: using llvmpipe (LLVM ", 0) == 0 && line.find(") (llvmpipe ") != std::string::npos;
    }
    EXPECT_TRUE(using_line) << r.out;
    EXPECT_TRUE(HasLine(r.out, "no_msaa 0"));
    EXPECT_TRUE(HasLine(r.out, "queues 1 1 1"));
    EXPECT_TRUE(HasLine(r.out, "sparse 1 1"));
    // This text belongs to the fallback for a selected GPU that doesn't exist, which must not show
    // up when nothing was selected.
    EXPECT_EQ(r.out.find("not in the device list"), std::string::npos);
}

// Takes two separate probe runs, one listing the driver's extensions and one printing the flags
// the device code derived, and recomputes each flag from the list. This way the test follows the
// installed driver instead of a fixed set of values.
TEST(VulkanDevice, ExtensionFlagsMatchTheDriversList) {
    const kwtest::Result listed = RunProbe({"driver-extensions"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> driver;
    for (const std::string& line : kwtest::lines_of(listed.out)) {
        if (line.rfind("ext ", 0) == 0) {
            driver.insert(line.substr(4));
        }
    }
    // Guards the parsing as well: with an empty set nearly every expected flag would be false, and
    // the comparison would say little.
    ASSERT_TRUE(driver.count("VK_KHR_swapchain"));

    const kwtest::Result r = RunProbe({"device"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, bool> flags;
    std::map<std::string, std::string> extension_of;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        std::istringstream in(line);
        std::string word, name, extension;
        int value = 0;
        // Accepts only lines of the form "flag name extension number", such as "flag
        // amd_shader_info VK_AMD_shader_info 0". Other output fails either the extraction or the
        // comparison of the first word.
        if (in >> word >> name >> extension >> value && word == "flag") {
            flags[name] = value != 0;
            extension_of[name] = extension;
        }
    }
    // The map merges repeated names, so this counts distinct flags. It must change whenever the
    // probe prints a flag more or less.
    ASSERT_EQ(flags.size(), 32u);

    const auto has = [&driver](const std::string& e) { return driver.count(e) != 0; };
    for (const auto& [name, value] : flags) {
        // The basic rule is that a flag is on exactly when its extension is listed. The branches
        // below hold the exceptions, so a new flag with a further condition needs its own branch.
        bool expected = has(extension_of[name]);
        if (name == "attachment_feedback_loop") {
            expected = expected && has("VK_EXT_attachment_feedback_loop_dynamic_state");
        } else if (name == "fragment_shader_barycentric") {
            // The KHR flag gives way when the driver has AMD's own extension, so both being listed
            // means false.
            expected = expected && !has("VK_AMD_shader_explicit_vertex_parameter");
        } else if (name == "pipeline_executable_properties" || name == "amd_shader_info") {
            expected = false; // only with KW_WAVE_STATS
        } else if (name == "pipeline_binary") {
            expected = false; // needs the driver's global pipeline key
        } else if (name == "mixed_float_dot_product") {
            // The extension list alone can't tell the result here, so this flag is left unchecked.
            continue; // also needs its first feature
        }
        EXPECT_EQ(value, expected) << name << " (" << extension_of[name] << ")";
    }
    // What the renderer relies on from this driver.
    EXPECT_TRUE(flags["dynamic_state_3"]);
    // Looking up a name the probe didn't print inserts false, so a renamed flag fails here too.
    EXPECT_TRUE(flags["custom_border_color"]);
    EXPECT_TRUE(flags["attachment_feedback_loop"]);
}

// Each case starts a fresh probe with one variable set, so no setting carries over into the next.
// The probe must still succeed, with no layer messages and the same queues line. Id 1 is just past
// the end of the list, as this machine has a single device numbered 0, and an empty KW_NO_MSAA
// leaves the decision to the driver.
TEST(VulkanDevice, SwitchesSteerTheDevice) {
    const struct {
        std::vector<std::string> env;
        std::vector<std::string> lines; // expected among standard output
        std::vector<std::string> absent;
    } cases[] = {
        {{"KW_GPU_ID=1"},
         {"GPU: selected GPU 1 is not in the device list; choosing automatically"},
         {}},
        {{"KW_NO_MSAA=1"}, {"GPU: guest multisampling off (single-sampled images; KW_NO_MSAA=0 keeps it)", "no_msaa 1"}, {}},
        {{"KW_NO_MSAA="}, {"GPU: guest multisampling on", "no_msaa 0"}, {}},
        {{"KW_AMD_PATHS_OFF=1"},
         // This driver has no barycentric extension.
         {"GPU: amd paths off: mixed shaderext", "GPU: fragment barycentrics: none",
          "flag fragment_shader_barycentric VK_KHR_fragment_shader_barycentric 0"},
         {}},
        // This driver has no pipeline-executable properties: no error, both off.
        {{"KW_WAVE_STATS=1"},
         {"flag pipeline_executable_properties VK_KHR_pipeline_executable_properties 0",
          "flag amd_shader_info VK_AMD_shader_info 0"},
         {}},
    };
    for (const auto& c : cases) {
        const kwtest::Result r = RunProbe({"device"}, c.env);
        ASSERT_EQ(r.status, 0) << c.env[0] << "\n" << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << c.env[0];
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(HasLine(r.out, line)) << c.env[0] << ": " << line << "\n" << r.out;
        }
        EXPECT_TRUE(HasLine(r.out, "queues 1 1 1")) << c.env[0];
    }
}

TEST(VulkanDevice, MissingValidationLayerIsDroppedWithOneLine) {
    // An existing but empty directory, so the loader finds no explicit layer there. It has to live
    // until the probe has finished.
    kwtest::TempDir empty;
    // VK_LAYER_PATH replaces the explicit layers' search path.
    const kwtest::Result r = RunProbe({"instance-only"}, {"VK_LAYER_PATH=" + empty.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Requested layer VK_LAYER_KHRONOS_validation is not available\n"), std::string::npos)
        << r.err;
    // The line end directly after the blank shows that the list of enabled layers is empty.
    EXPECT_NE(r.err.find("Enabled instance layers: \n"), std::string::npos) << r.err;
    // The settings extension is requested only together with the layer; the first test sees it
    // when the layer is present.
    EXPECT_EQ(r.err.find("VK_EXT_layer_settings"), std::string::npos) << r.err;
    // The instance is still created and still lists the one device, so a missing layer costs only
    // the validation.
    EXPECT_TRUE(HasLine(r.out, "devices 1")) << r.out;
}

TEST(VulkanDevice, SurfaceForAnSdlWindow) {
    // Only an unset variable skips the test. With DISPLAY set, a window that can't be opened is a
    // failure.
    if (!std::getenv("DISPLAY")) {
        GTEST_SKIP() << "needs a display";
    }
    const kwtest::Result r = RunProbe({"window"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    // Matches names and order at once, and the Xlib extension ties the test to SDL choosing its
    // X11 backend.
    EXPECT_NE(r.err.find("Enabled instance extensions: VK_KHR_xlib_surface, VK_KHR_surface, VK_EXT_debug_utils"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(HasLine(r.out, "surface 1 present 1")) << r.out;
}

} // namespace
