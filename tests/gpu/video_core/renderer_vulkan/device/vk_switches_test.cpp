/*
 * Checks the choices made ahead of device creation against hand-filled descriptions, without
 * building an instance or a device. The switch words, the metadata version and the scale steps are
 * tables of input and expected answer. The extension tests share Described, a device that just
 * meets the requirements: a test adds names, features or switches, and Choose returns the flags
 * while the enabled names come back through its argument. The feature tests hand such flags and a
 * FeatureQuery to CreationChain and read its records. Cases that end the process, or need the
 * environment read afresh, run in a child.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "process.h"
#include "video_core/renderer_vulkan/device/vk_device_extensions.h"
#include "video_core/renderer_vulkan/device/vk_device_features.h"
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "video_core/renderer_vulkan/device/vk_dlss.h"

namespace {

using Vulkan::AmdPathsOff;
using Vulkan::LightingTest;

// Words are split at commas and spaces, empty pieces are dropped and case does not matter, so "
// Bias,,DREF  " sets dref and bias. Only whole words count: "shadingx" and "bia" set nothing. "1"
// and "all" set all four, and a null text is accepted and sets none.
TEST(DiagnosticSwitches, LightingTestWords) {
    const struct {
        const char* text;
        bool shading, msdepth, dref, bias;
    } cases[] = {
        {nullptr, false, false, false, false},
        {"", false, false, false, false},
        {"  Bias,,DREF  ", false, false, true, true},
        {"yes", false, false, false, false},
        {"0", false, false, false, false},
        {"1", true, true, true, true},
        {"ALL", true, true, true, true},
        {"shading msdepth", true, true, false, false},
        {"shadingx,bia", false, false, false, false},
    };
    for (const auto& c : cases) {
        const LightingTest t = LightingTest::Parse(c.text);
        // A std::string must not be built from a null pointer, so the first row gets a label of
        // its own.
        const std::string label = c.text ? c.text : "(null)";
        EXPECT_EQ(t.shading, c.shading) << label;
        EXPECT_EQ(t.msdepth, c.msdepth) << label;
        EXPECT_EQ(t.dref, c.dref) << label;
        EXPECT_EQ(t.bias, c.bias) << label;
    }
}

// Follows the same word rules. No row is null here, so the text can be streamed directly as the
// label.
TEST(DiagnosticSwitches, AmdPathsOffWords) {
    const struct {
        const char* text;
        bool mixed, shaderext;
    } cases[] = {
        {"", false, false}, {"1", true, true}, {"all", true, true}, {"Mixed", true, false},
        {",shaderext,", false, true}, {"amd", false, false},
    };
    for (const auto& c : cases) {
        const AmdPathsOff a = AmdPathsOff::Parse(c.text);
        EXPECT_EQ(a.mixed, c.mixed) << c.text;
        EXPECT_EQ(a.shaderext, c.shaderext) << c.text;
    }
}

TEST(DiagnosticSwitches, AnnouncedOnceFromTheEnvironment) {
    // The announcement lists the words in a fixed order, not as typed: " Bias,,DREF " prints "dref
    // bias". When nothing is switched on, nothing is printed.
    const struct {
        const char* lighting;
        const char* amd;
        std::string out;
    } cases[] = {
        {" Bias,,DREF ", nullptr, "GPU: lighting test on: dref bias\n"},
        {"yes", "0", ""},
        {nullptr, "1", "GPU: amd paths off: mixed shaderext\n"},
        {"all", "shaderext", "GPU: lighting test on: shading msdepth dref bias\nGPU: amd paths off: shaderext\n"},
    };
    for (const auto& c : cases) {
        // Current() keeps its first reading for the life of the process, so each row needs a fresh
        // child. The child also keeps the changed environment away from later rows.
        const kwtest::Result r = kwtest::run_in_child([&] {
            // A null entry removes the variable, which is a different case from setting it to an
            // empty text.
            c.lighting ? setenv("KW_LIGHTING_TEST", c.lighting, 1) : unsetenv("KW_LIGHTING_TEST");
            c.amd ? setenv("KW_AMD_PATHS_OFF", c.amd, 1) : unsetenv("KW_AMD_PATHS_OFF");
            const bool dref = LightingTest::Current().dref;
            AmdPathsOff::Current();
            // Read once: a later change is not seen, and nothing is printed again.
            setenv("KW_LIGHTING_TEST", dref ? "0" : "dref", 1);
            const bool same = LightingTest::Current().dref == dref;
            AmdPathsOff::Current();
            // Pushes out buffered text before the child ends, so that the parent can compare it.
            std::fflush(stdout);
            return same ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

// The number starts at 7, dref adds 16 and shaderext adds 32, so both together give 55 and
// shaderext alone gives 39. Each of the four combinations tried here gets its own version.
TEST(DiagnosticSwitches, ShaderMetadataVersion) {
    LightingTest lighting;
    AmdPathsOff amd;
    EXPECT_EQ(Vulkan::ShaderMetadataVersion(lighting, amd), 7u);
    lighting.dref = true;
    EXPECT_EQ(Vulkan::ShaderMetadataVersion(lighting, amd), 23u);
    amd.shaderext = true;
    EXPECT_EQ(Vulkan::ShaderMetadataVersion(lighting, amd), 55u);
    lighting.dref = false;
    EXPECT_EQ(Vulkan::ShaderMetadataVersion(lighting, amd), 39u);
}

// With no back end present, each call must be harmless on default-made arguments: the append calls
// leave the list empty, and the questions answer no without reporting a problem.
TEST(Dlss, AbsentBackEndAnswersNo) {
    EXPECT_EQ(Vulkan::Dlss::Get(), nullptr);
    Vulkan::Dlss dlss;
    std::vector<const char*> extensions;
    dlss.AppendInstanceExtensions(extensions);
    dlss.AppendDeviceExtensions({}, {}, extensions);
    EXPECT_TRUE(extensions.empty());
    EXPECT_FALSE(dlss.Available());
    EXPECT_EQ(dlss.Problem(), "");
    EXPECT_FALSE(dlss.HasFeature({}));
    EXPECT_FALSE(dlss.CreateFeature({}, {}));
    EXPECT_FALSE(dlss.Evaluate({}, {}));
}

// The pairs sit on either side of a step: 1.01 still gives 0 and 1.0101 gives 1, 1.94 gives 2 and
// 1.95 gives 3, 2.89 gives 3 and 2.9 gives 4. Scales below 1 give 0, and so does NaN, for which
// every ordered comparison is false.
TEST(Dlss, QualityForScale) {
    const struct {
        float scale;
        int quality;
    } cases[] = {
        {1.0f, 0}, {1.01f, 0}, {1.0101f, 1}, {1.5f, 1}, {1.65f, 2}, {1.94f, 2},
        {1.95f, 3}, {2.89f, 3}, {2.9f, 4}, {4.0f, 4}, {0.5f, 0}, {std::nanf(""), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::Dlss::QualityForScale(c.scale), c.quality) << c.scale;
    }
}

// A device description: its extension names and the features that steer.
struct Described {
    std::vector<std::string> extensions;
    Vulkan::FeatureQuery query;
    Vulkan::ExtensionSwitches switches;

    // Starts from the four extensions and the robustness features that let the choice succeed, so
    // that a test changes only what it is about.
    Described() {
        extensions = {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_vertex_attribute_divisor",
                      "VK_EXT_robustness2"};
        query.robustness2.robustBufferAccess2 = VK_TRUE;
        query.robustness2.robustImageAccess2 = VK_TRUE;
        query.robustness2.nullDescriptor = VK_TRUE;
    }

    // Runs the choice with standard output captured, so that its notices can be compared. The
    // capture has to end before anything else starts one, as googletest allows a single capture at
    // a time.
    Vulkan::ExtensionFlags Choose(Vulkan::EnabledExtensions& enabled, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        const auto flags = Vulkan::ChooseDeviceExtensions(extensions, query, switches, enabled);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) {
            *out = printed;
        }
        // A plain expectation, since the fatal kind cannot be used in a function that returns a
        // value. After a failure the caller goes on with default flags.
        EXPECT_TRUE(flags.has_value());
        return flags.value_or(Vulkan::ExtensionFlags{});
    }
};

// Comparing with a std::string compares the characters; two const char pointers would compare
// addresses.
bool Has(const Vulkan::EnabledExtensions& enabled, const std::string& name) {
    for (const char* e : enabled) {
        if (name == e) {
            return true;
        }
    }
    return false;
}

TEST(DeviceExtensions, RequiredOnlyAndNoList) {
    Described d;
    Vulkan::EnabledExtensions enabled;
    const Vulkan::ExtensionFlags flags = d.Choose(enabled);
    // Four is the size of the baseline list, so nothing optional was added.
    EXPECT_EQ(enabled.size(), 4u);
    EXPECT_FALSE(flags.maintenance5);

    Vulkan::EnabledExtensions none;
    // An empty list gives no value and lets the process go on, unlike a list that lacks a required
    // name, which stops it.
    EXPECT_FALSE(Vulkan::ChooseDeviceExtensions({}, d.query, d.switches, none).has_value());
}

TEST(DeviceExtensions, MissingRequirementsStop) {
    const struct {
        std::string drop_extension; // empty: the robustImageAccess2 feature is missing
        const char* message;
    } cases[] = {
        {"VK_KHR_push_descriptor", "Required Vulkan extension unavailable: VK_KHR_push_descriptor"},
        {"VK_EXT_robustness2", "Required Vulkan extension unavailable: VK_EXT_robustness2"},
        {"", "Required Vulkan feature unavailable: robustImageAccess2"},
    };
    for (const auto& c : cases) {
        // A missing requirement ends the process with status 23, so the attempt runs in a child.
        // The 0 returned at the end is reached only if the stop did not happen.
        const kwtest::Result r = kwtest::run_in_child([&] {
            Described d;
            // For the last row this removes nothing, as no listed name is empty. All required
            // extensions stay, and only the feature cleared below can cause the stop.
            std::erase(d.extensions, c.drop_extension);
            if (c.drop_extension.empty()) {
                d.query.robustness2.robustImageAccess2 = VK_FALSE;
            }
            Vulkan::EnabledExtensions enabled;
            Vulkan::ChooseDeviceExtensions(d.extensions, d.query, d.switches, enabled);
            return 0;
        });
        EXPECT_EQ(r.status, 23) << c.message;
        // The line breaks on both sides make sure the message fills its line, with nothing before
        // or after it.
        EXPECT_NE(r.err.find(std::string("Assertion Failed!\n") + c.message + "\n"), std::string::npos) << r.err;
    }
}

TEST(DeviceExtensions, FeedbackLoopNeedsBoth) {
    Described d;
    // Both features are on from the start, so the missing extension name alone decides the first
    // half.
    d.query.feedback_loop_layout.attachmentFeedbackLoopLayout = VK_TRUE;
    d.query.feedback_loop_dynamic_state.attachmentFeedbackLoopDynamicState = VK_TRUE;
    d.extensions.push_back("VK_EXT_attachment_feedback_loop_layout");
    Vulkan::EnabledExtensions enabled;
    EXPECT_FALSE(d.Choose(enabled).attachment_feedback_loop);
    // Half of the pair is of no use, so the extension that is present must not be enabled either.
    EXPECT_FALSE(Has(enabled, "VK_EXT_attachment_feedback_loop_layout"));

    d.extensions.push_back("VK_EXT_attachment_feedback_loop_dynamic_state");
    // A new list, so that names left from the first call cannot satisfy the checks.
    Vulkan::EnabledExtensions both;
    EXPECT_TRUE(d.Choose(both).attachment_feedback_loop);
    EXPECT_TRUE(Has(both, "VK_EXT_attachment_feedback_loop_layout"));
    EXPECT_TRUE(Has(both, "VK_EXT_attachment_feedback_loop_dynamic_state"));
}

TEST(DeviceExtensions, BarycentricsAndAmdShaderExtensions) {
    // Both rows describe the same device, which lists all four extensions. With the AMD path
    // allowed, the explicit vertex extension wins and the KHR one stays off although it is
    // offered. With the path switched off, the AMD flags clear and the KHR extension takes over,
    // with a notice.
    const struct {
        bool shaderext_off;
        bool explicit_vertex, barycentric, gcn;
        const char* printed;
    } cases[] = {
        {false, true, false, true, ""},
        {true, false, true, false, "GPU: fragment barycentrics: VK_KHR_fragment_shader_barycentric\n"},
    };
    for (const auto& c : cases) {
        Described d;
        for (const char* e : {"VK_AMD_shader_explicit_vertex_parameter", "VK_KHR_fragment_shader_barycentric",
                              "VK_AMD_gcn_shader", "VK_AMD_shader_trinary_minmax"}) {
            d.extensions.push_back(e);
        }
        d.switches.amd_paths_off.shaderext = c.shaderext_off;
        d.query.fragment_shader_barycentric.fragmentShaderBarycentric = VK_TRUE;
        Vulkan::EnabledExtensions enabled;
        std::string out;
        const Vulkan::ExtensionFlags flags = d.Choose(enabled, &out);
        EXPECT_EQ(flags.amd_shader_explicit_vertex_parameter, c.explicit_vertex);
        EXPECT_EQ(flags.fragment_shader_barycentric, c.barycentric);
        EXPECT_EQ(Has(enabled, "VK_KHR_fragment_shader_barycentric"), c.barycentric);
        EXPECT_EQ(flags.amd_gcn_shader, c.gcn);
        EXPECT_EQ(flags.amd_trinary_minmax, c.gcn);
        EXPECT_EQ(out, c.printed);
    }

    // The bare baseline offers neither way to barycentrics, and the notice then says none.
    Described none;
    none.switches.amd_paths_off.shaderext = true;
    Vulkan::EnabledExtensions enabled;
    std::string out;
    none.Choose(enabled, &out);
    EXPECT_EQ(out, "GPU: fragment barycentrics: none\n");
}

TEST(DeviceExtensions, PipelineBinariesBySwitchAndDriver) {
    constexpr char kLine[] =
        "GPU: pipeline binary cache off with NVIDIA's Linux driver (KW_PIPELINE_BINARIES=1 turns it on)\n";
    const auto nvidia = vk::DriverId::eNvidiaProprietary;
    const auto radv = vk::DriverId::eMesaRadv;
    // An empty switch counts as unset. Unset means off with a notice on the NVIDIA driver, but on
    // with RADV. "1" turns it on for NVIDIA, "0" turns it off without a notice, and the last row
    // shows that "1" cannot replace a feature the device lacks.
    const struct {
        vk::DriverId driver;
        const char* env;
        bool supported;
        bool requested;
        const char* printed;
    } cases[] = {
        {nvidia, nullptr, true, false, kLine},
        {nvidia, "", true, false, kLine},
        {nvidia, "1", true, true, ""},
        {radv, nullptr, true, true, ""},
        {radv, "0", true, false, ""},
        {radv, "1", false, false, ""},
    };
    for (const auto& c : cases) {
        Described d;
        // Pipeline binaries build on maintenance5, so both are offered in every row and only the
        // driver, the switch and the pipelineBinaries feature vary.
        d.extensions.push_back("VK_KHR_maintenance5");
        d.extensions.push_back("VK_KHR_pipeline_binary");
        d.query.maintenance5.maintenance5 = VK_TRUE;
        d.query.pipeline_binary.pipelineBinaries = c.supported ? VK_TRUE : VK_FALSE;
        d.switches.driver_id = c.driver;
        // The text is handed over directly instead of through the environment, so all rows can
        // share one process.
        d.switches.pipeline_binaries = c.env;
        Vulkan::EnabledExtensions enabled;
        std::string out;
        const Vulkan::ExtensionFlags flags = d.Choose(enabled, &out);
        const std::string label = vk::to_string(c.driver) + " " + (c.env ? c.env : "(unset)");
        EXPECT_EQ(flags.pipeline_binary, c.requested) << label;
        EXPECT_EQ(Has(enabled, "VK_KHR_pipeline_binary"), c.requested) << label;
        EXPECT_EQ(out, c.printed) << label;
    }
}

TEST(DeviceExtensions, WaveStatsOnADeviceWithoutThem) {
    Described d;
    // Asking for wave statistics must neither stop the choice nor raise flags for extensions the
    // device does not list.
    d.switches.wave_stats = "1";
    Vulkan::EnabledExtensions enabled;
    const Vulkan::ExtensionFlags flags = d.Choose(enabled);
    EXPECT_FALSE(flags.pipeline_executable_properties);
    EXPECT_FALSE(flags.amd_shader_info);
}

TEST(DeviceFeatures, CreationChainCopiesOnlyWhatTheDeviceHas) {
    // Used features are mixed with ones the device has but the renderer does not want, so a chain
    // that copied the whole query would fail. geometryShader covers the opposite case: absent on
    // the device, it has to stay off.
    Vulkan::FeatureQuery query;
    query.core.features.geometryShader = VK_FALSE;
    query.core.features.tessellationShader = VK_TRUE;
    query.core.features.sparseBinding = VK_TRUE;
    query.core.features.shaderResourceMinLod = VK_TRUE; // not used by the renderer
    query.vk12.timelineSemaphore = VK_TRUE;
    query.vk12.descriptorIndexing = VK_TRUE; // not used
    query.dynamic_state_3.extendedDynamicState3ColorWriteMask = VK_TRUE;
    query.dynamic_state_3.extendedDynamicState3PolygonMode = VK_TRUE; // not used

    query.vertex_attribute_divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
    query.robustness2.nullDescriptor = VK_TRUE;

    Vulkan::ExtensionFlags flags;
    // The one optional record switched on, which is why it alone follows the fixed ones in the
    // expected list below.
    flags.dynamic_state_3 = true;
    Vulkan::CreationChain chain;
    // The returned head is the chain's own first record and the links lead through its other
    // members, so the chain must stay alive and in place while head is used.
    const void* head = chain.Build(query, flags);
    EXPECT_EQ(head, &chain.core);
    EXPECT_FALSE(chain.core.features.geometryShader);
    EXPECT_TRUE(chain.core.features.tessellationShader);
    EXPECT_TRUE(chain.core.features.sparseBinding);
    EXPECT_FALSE(chain.core.features.shaderResourceMinLod);
    EXPECT_TRUE(chain.vk12.timelineSemaphore);
    EXPECT_FALSE(chain.vk12.descriptorIndexing);
    EXPECT_TRUE(chain.robustness2.nullDescriptor);
    EXPECT_TRUE(chain.vertex_attribute_divisor.vertexAttributeInstanceRateDivisor);
    EXPECT_FALSE(chain.vertex_attribute_divisor.vertexAttributeInstanceRateZeroDivisor);
    EXPECT_TRUE(chain.dynamic_state_3.extendedDynamicState3ColorWriteMask);
    EXPECT_FALSE(chain.dynamic_state_3.extendedDynamicState3PolygonMode);
    // The zero divisor goes on only where the device offers it.
    query.vertex_attribute_divisor.vertexAttributeInstanceRateZeroDivisor = VK_TRUE;
    // A second chain is built because head still points into the first, which is walked below.
    Vulkan::CreationChain offered;
    offered.Build(query, flags);
    EXPECT_TRUE(offered.vertex_attribute_divisor.vertexAttributeInstanceRateZeroDivisor);

    // The chain holds exactly the always-linked records and the enabled one.
    std::vector<vk::StructureType> linked;
    // Every structure in a Vulkan chain begins with sType and pNext, so the walk can read each one
    // through this base type.
    for (auto* s = static_cast<const vk::BaseInStructure*>(head); s; s = s->pNext) {
        linked.push_back(s->sType);
    }
    // Six records are linked whatever the flags say, and the seventh comes from dynamic_state_3.
    // Comparing whole lists also catches a record linked twice, which Vulkan forbids, and fixes
    // the order, which Vulkan leaves open.
    const std::vector<vk::StructureType> expected = {
        vk::StructureType::ePhysicalDeviceFeatures2,
        vk::StructureType::ePhysicalDeviceVulkan11Features,
        vk::StructureType::ePhysicalDeviceVulkan12Features,
        vk::StructureType::ePhysicalDeviceVulkan13Features,
        vk::StructureType::ePhysicalDeviceRobustness2FeaturesEXT,
        vk::StructureType::ePhysicalDeviceVertexAttributeDivisorFeaturesEXT,
        vk::StructureType::ePhysicalDeviceExtendedDynamicState3FeaturesEXT,
    };
    EXPECT_EQ(linked, expected);
}

// The members the renderer turns on are only as true as the device says:
// a feature the driver lacks would make device creation fail.
TEST(DeviceFeatures, TurnedOnMembersFollowTheQuery) {
    Vulkan::FeatureQuery query;
    query.custom_border_color.customBorderColors = VK_TRUE;
    query.custom_border_color.customBorderColorWithoutFormat = VK_FALSE;
    query.provoking_vertex.provokingVertexLast = VK_TRUE;
    query.image_view_min_lod.minLod = VK_FALSE;
    Vulkan::ExtensionFlags flags;
    // The flags say an extension is enabled and the query says what it can do. image_view_min_lod
    // has its flag set but no feature, so its member must remain off.
    flags.custom_border_color = true;
    flags.provoking_vertex = true;
    flags.image_view_min_lod = true;
    Vulkan::CreationChain chain;
    chain.Build(query, flags);
    EXPECT_TRUE(chain.custom_border_color.customBorderColors);
    EXPECT_FALSE(chain.custom_border_color.customBorderColorWithoutFormat);
    EXPECT_TRUE(chain.provoking_vertex.provokingVertexLast);
    EXPECT_FALSE(chain.provoking_vertex.transformFeedbackPreservesProvokingVertex);
    EXPECT_FALSE(chain.image_view_min_lod.minLod);
    // Neither a flag nor a feature was given for these two, so their records keep their off
    // defaults.
    EXPECT_FALSE(chain.depth_clip_control.depthClipControl);
    EXPECT_FALSE(chain.vertex_input_dynamic_state.vertexInputDynamicState);
}

// An extension listed without the features the renderer turns on with it is
// not enabled, and its capability reads off; with them it is.
TEST(DeviceExtensions, ListedWithoutItsFeaturesIsNotEnabled) {
    // Each row carries a function that switches on the needed feature and a pointer to the flag
    // that must follow it, so one loop serves all six extensions. The lambdas capture nothing,
    // which lets them convert to plain function pointers.
    const struct {
        const char* extension;
        void (*offer)(Vulkan::FeatureQuery&);
        bool Vulkan::ExtensionFlags::*flag;
    } cases[] = {
        {"VK_EXT_vertex_input_dynamic_state",
         [](Vulkan::FeatureQuery& q) { q.vertex_input_dynamic_state.vertexInputDynamicState = VK_TRUE; },
         &Vulkan::ExtensionFlags::vertex_input_dynamic_state},
        {"VK_EXT_custom_border_color", [](Vulkan::FeatureQuery& q) { q.custom_border_color.customBorderColors = VK_TRUE; },
         &Vulkan::ExtensionFlags::custom_border_color},
        {"VK_EXT_depth_clip_control", [](Vulkan::FeatureQuery& q) { q.depth_clip_control.depthClipControl = VK_TRUE; },
         &Vulkan::ExtensionFlags::depth_clip_control},
        {"VK_EXT_provoking_vertex", [](Vulkan::FeatureQuery& q) { q.provoking_vertex.provokingVertexLast = VK_TRUE; },
         &Vulkan::ExtensionFlags::provoking_vertex},
        {"VK_EXT_image_view_min_lod", [](Vulkan::FeatureQuery& q) { q.image_view_min_lod.minLod = VK_TRUE; },
         &Vulkan::ExtensionFlags::image_view_min_lod},
        {"VK_KHR_maintenance8", [](Vulkan::FeatureQuery& q) { q.maintenance8.maintenance8 = VK_TRUE; },
         &Vulkan::ExtensionFlags::maintenance8},
    };
    for (const auto& c : cases) {
        for (const bool offered : {false, true}) {
            SCOPED_TRACE(std::string(c.extension) + (offered ? " offered" : " not offered"));
            // Made anew for each pass, so that a feature offered in one pass does not carry over
            // to the next.
            Described d;
            d.extensions.push_back(c.extension);
            if (offered) {
                c.offer(d.query);
            }
            Vulkan::EnabledExtensions enabled;
            const Vulkan::ExtensionFlags flags = d.Choose(enabled);
            // The dot binds tighter than the member pointer operator, so this reads the member of
            // flags that c.flag points to.
            EXPECT_EQ(flags.*c.flag, offered);
            EXPECT_EQ(Has(enabled, c.extension), offered);
        }
    }
}

} // namespace
