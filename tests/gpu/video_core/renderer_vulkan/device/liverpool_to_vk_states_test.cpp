// The render and sampler state mappings: exact values, substitutes with their
// warnings, and the values that stop the process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace {

namespace L = Vulkan::LiverpoolToVK;

// Runs the body and returns what it wrote to standard error. GoogleTest allows one such capture at
// a time, so a body must not start another.
template <typename F>
std::string Captured(F&& body) {
    testing::internal::CaptureStderr();
    std::forward<F>(body)();
    return testing::internal::GetCapturedStderr();
}

// The warning's message, or "" when nothing was logged.
std::string WarningOf(const std::string& log) {
    if (log.empty()) {
        return "";
    }
    const std::string head = "GPU [Render.Vulkan] <Warning> ";
    // Searching backwards from position 0 can match only at the start, so this checks that the log
    // begins with the warning head.
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
    // The first colon followed by a space ends the part that names the source; the colon between
    // file and line has no space after it. With the colon at 50 and the message "abc" plus a
    // newline, the log has 56 characters and 56 - 50 - 3 = 3 are kept. A second warning would stay
    // in the result and fail the comparison.
    const std::size_t colon = log.find(": ");
    return log.substr(colon + 2, log.size() - colon - 3);
}

// The guest and host types are deduced from the mapping function, so tables can hold raw guest
// numbers. The default empty warning is a check too: a mapping listed without one must log
// nothing.
template <typename Guest, typename Host>
void ExpectMapping(Host (*map)(Guest), u32 guest, Host expected, const std::string& warning = "") {
    Host got{};
    const std::string log = Captured([&] { got = map(static_cast<Guest>(guest)); });
    EXPECT_EQ(got, expected) << guest;
    EXPECT_EQ(WarningOf(log), warning) << guest;
}

TEST(LiverpoolStates, StencilOps) {
    using S = vk::StencilOp;
    // Guest values 3 and 4 both become Replace without a warning, so the mapping cannot be turned
    // back into the guest value.
    const std::pair<u32, S> exact[] = {{0, S::eKeep},           {1, S::eZero},
                                       {3, S::eReplace},        {4, S::eReplace},
                                       {5, S::eIncrementAndClamp}, {6, S::eDecrementAndClamp},
                                       {7, S::eInvert},         {8, S::eIncrementAndWrap},
                                       {9, S::eDecrementAndWrap}};
    for (const auto& [guest, host] : exact) {
        ExpectMapping(&L::StencilOp, guest, host);
    }
    // Gives the same result as 3 and 4 but counts as a substitute, so it must say so.
    ExpectMapping(&L::StencilOp, 2, S::eReplace, "Unsupported stencil op 2, using Replace.");
    // Covers the whole bitwise group. The next value, 16, is not substituted but stops the
    // process, which the death test checks.
    for (u32 bitwise = 10; bitwise <= 15; ++bitwise) {
        ExpectMapping(&L::StencilOp, bitwise, S::eKeep,
                      "Unsupported bitwise stencil op " + std::to_string(bitwise) + ", using Keep.");
    }
}

// Guest and Vulkan number the eight functions alike, so the expected value is a plain cast. A
// change of either numbering would show here.
TEST(LiverpoolStates, CompareFunctionsKeepTheirNumbers) {
    for (u32 v = 0; v < 8; ++v) {
        ExpectMapping(&L::CompareOp, v, static_cast<vk::CompareOp>(v));
        ExpectMapping(&L::DepthCompare, v, static_cast<vk::CompareOp>(v));
    }
}

TEST(LiverpoolStates, PrimitiveTopologyAndCulling) {
    using T = vk::PrimitiveTopology;
    // Culling does not follow from the topology: 9, 17 and 19 all become patch lists, yet 17 is
    // not culled. Hence the table lists both results for each guest value.
    const struct {
        u32 guest;
        T topology;
        bool culled;
        const char* warning;
    } cases[] = {
        {1, T::ePointList, false, ""},
        {2, T::eLineList, false, ""},
        {3, T::eLineStrip, false, ""},
        {4, T::eTriangleList, true, ""},
        {5, T::eTriangleFan, true, ""},
        {6, T::eTriangleStrip, true, ""},
        {9, T::ePatchList, true, ""},
        {10, T::eLineListWithAdjacency, false, ""},
        {11, T::eLineStripWithAdjacency, false, ""},
        {12, T::eTriangleListWithAdjacency, true, ""},
        {13, T::eTriangleStripWithAdjacency, true, ""},
        {17, T::ePatchList, false, ""},
        {19, T::ePatchList, true, ""},
        {20, T::eTriangleStrip, true, "Unimplemented primitive type, using TriangleStrip."},
        {21, T::eTriangleFan, true, ""},
    };
    for (const auto& c : cases) {
        ExpectMapping(&L::PrimitiveType, c.guest, c.topology, c.warning);
        EXPECT_EQ(L::IsPrimitiveCulled(static_cast<AmdGpu::PrimitiveType>(c.guest)), c.culled) << c.guest;
    }
    // These two have no Vulkan topology, and asking for one stops the process. The culling
    // question must still get an answer for them.
    EXPECT_FALSE(L::IsPrimitiveCulled(AmdGpu::PrimitiveType::None));
    EXPECT_FALSE(L::IsPrimitiveCulled(AmdGpu::PrimitiveType::LineLoop));
}

TEST(LiverpoolStates, RasterState) {
    ExpectMapping(&L::PolygonMode, 0, vk::PolygonMode::ePoint);
    ExpectMapping(&L::PolygonMode, 1, vk::PolygonMode::eLine);
    ExpectMapping(&L::PolygonMode, 2, vk::PolygonMode::eFill);
    // The mapping returns a flags type, so the expected bit is wrapped in it; the bare bit would
    // make the template deduce two different host types. Guest bit 0 is front and bit 1 is back,
    // so 3 gives both.
    ExpectMapping(&L::CullMode, 0, vk::CullModeFlags(vk::CullModeFlagBits::eNone));
    ExpectMapping(&L::CullMode, 1, vk::CullModeFlags(vk::CullModeFlagBits::eFront));
    ExpectMapping(&L::CullMode, 2, vk::CullModeFlags(vk::CullModeFlagBits::eBack));
    ExpectMapping(&L::CullMode, 3, vk::CullModeFlags(vk::CullModeFlagBits::eFrontAndBack));
    ExpectMapping(&L::FrontFace, 0, vk::FrontFace::eCounterClockwise);
    ExpectMapping(&L::FrontFace, 1, vk::FrontFace::eClockwise);
}

TEST(LiverpoolStates, Blending) {
    using B = vk::BlendFactor;
    // Guest values 11 and 12 are absent from the table; 11 is covered by the death test.
    const std::pair<u32, B> factors[] = {
        {0, B::eZero},          {1, B::eOne},
        {2, B::eSrcColor},      {3, B::eOneMinusSrcColor},
        {4, B::eSrcAlpha},      {5, B::eOneMinusSrcAlpha},
        {6, B::eDstAlpha},      {7, B::eOneMinusDstAlpha},
        {8, B::eDstColor},      {9, B::eOneMinusDstColor},
        {10, B::eSrcAlphaSaturate}, {13, B::eConstantColor},
        {14, B::eOneMinusConstantColor}, {15, B::eSrc1Color},
        {16, B::eOneMinusSrc1Color}, {17, B::eSrc1Alpha},
        {18, B::eOneMinusSrc1Alpha}, {19, B::eConstantAlpha},
        {20, B::eOneMinusConstantAlpha},
    };
    for (const auto& [guest, host] : factors) {
        ExpectMapping(&L::BlendFactor, guest, host);
        // Only 15 to 18 read the second colour output, and they are the four entries with Src1 in
        // their Vulkan name. Checking this in the same loop also proves that the other factors are
        // not taken for dual source.
        EXPECT_EQ(L::IsDualSourceBlendFactor(static_cast<AmdGpu::BlendControl::BlendFactor>(guest)),
                  guest >= 15 && guest <= 18)
            << guest;
    }
    using O = vk::BlendOp;
    // The order differs from Vulkan's own, where reverse subtract comes third, so a cast would
    // give wrong operations from 2 on.
    const std::pair<u32, O> ops[] = {
        {0, O::eAdd}, {1, O::eSubtract}, {2, O::eMin}, {3, O::eMax}, {4, O::eReverseSubtract}};
    for (const auto& [guest, host] : ops) {
        ExpectMapping(&L::BlendOp, guest, host);
    }
}

TEST(LiverpoolStates, LogicOps) {
    using O = vk::LogicOp;
    // The sixteen exact codes are those whose two hex digits are equal, one for each digit from 0
    // to F, and they reach all sixteen Vulkan operations.
    const std::pair<u32, O> exact[] = {
        {0x00, O::eClear}, {0x88, O::eAnd},        {0x44, O::eAndReverse},   {0xCC, O::eCopy},
        {0x22, O::eAndInverted}, {0xAA, O::eNoOp},  {0x66, O::eXor},          {0xEE, O::eOr},
        {0x11, O::eNor},   {0x99, O::eEquivalent}, {0x55, O::eInvert},       {0xDD, O::eOrReverse},
        {0x33, O::eCopyInverted}, {0xBB, O::eOrInverted}, {0x77, O::eNand},  {0xFF, O::eSet},
    };
    for (const auto& [guest, host] : exact) {
        ExpectMapping(&L::LogicOp, guest, host);
    }
    // The digits differ here, so this code is outside the exact set and is replaced with a
    // warning. Not every such code has a substitute: 0x12 stops the process.
    ExpectMapping(&L::LogicOp, 0x5A, O::eXor, "Unimplemented logic op 0x5a, using closest equivalent");
}

TEST(LiverpoolStates, Sampling) {
    using A = vk::SamplerAddressMode;
    // Shared tail of the clamp warnings. Unlike the logic op warning, it ends with a full stop,
    // and the comparison is exact.
    const std::string substitute = ", using closest equivalent.";
    ExpectMapping(&L::ClampMode, 0, A::eRepeat);
    ExpectMapping(&L::ClampMode, 1, A::eMirroredRepeat);
    ExpectMapping(&L::ClampMode, 2, A::eClampToEdge);
    // Mode 3 is an exact match, while 5 and 7 end in the same host mode as substitutes and must
    // warn. Likewise 4 and 6 both clamp to the border, but only 4 warns.
    ExpectMapping(&L::ClampMode, 3, A::eMirrorClampToEdge);
    ExpectMapping(&L::ClampMode, 4, A::eClampToBorder, "Unimplemented clamp mode 4" + substitute);
    ExpectMapping(&L::ClampMode, 5, A::eMirrorClampToEdge, "Unimplemented clamp mode 5" + substitute);
    ExpectMapping(&L::ClampMode, 6, A::eClampToBorder);
    ExpectMapping(&L::ClampMode, 7, A::eMirrorClampToEdge, "Unimplemented clamp mode 7" + substitute);

    // Bit 0 alone decides between nearest and linear, so 2 and 3 repeat the results of 0 and 1.
    ExpectMapping(&L::Filter, 0, vk::Filter::eNearest);
    ExpectMapping(&L::Filter, 1, vk::Filter::eLinear);
    ExpectMapping(&L::Filter, 2, vk::Filter::eNearest);
    ExpectMapping(&L::Filter, 3, vk::Filter::eLinear);
    ExpectMapping(&L::FilterMode, 0, vk::SamplerReductionMode::eWeightedAverage);
    ExpectMapping(&L::FilterMode, 1, vk::SamplerReductionMode::eMin);
    ExpectMapping(&L::FilterMode, 2, vk::SamplerReductionMode::eMax);
    // Guest values 0 and 1 both become nearest; Vulkan has no mode that turns mip filtering off.
    ExpectMapping(&L::MipFilter, 0, vk::SamplerMipmapMode::eNearest);
    ExpectMapping(&L::MipFilter, 1, vk::SamplerMipmapMode::eNearest);
    ExpectMapping(&L::MipFilter, 2, vk::SamplerMipmapMode::eLinear);
    ExpectMapping(&L::BorderColor, 0, vk::BorderColor::eFloatTransparentBlack);
    ExpectMapping(&L::BorderColor, 1, vk::BorderColor::eFloatOpaqueBlack);
    ExpectMapping(&L::BorderColor, 2, vk::BorderColor::eFloatOpaqueWhite);
    // The custom colour itself is not part of this mapping; Vulkan takes it separately when the
    // sampler is created.
    ExpectMapping(&L::BorderColor, 3, vk::BorderColor::eFloatCustomEXT);
}

TEST(LiverpoolStates, ComponentSwizzles) {
    using C = vk::ComponentSwizzle;
    // The guest numbers skip 2 and 3, which name no component and stop the process.
    const std::pair<u32, C> cases[] = {{0, C::eZero}, {1, C::eOne}, {4, C::eR}, {5, C::eG}, {6, C::eB}, {7, C::eA}};
    for (const auto& [guest, host] : cases) {
        EXPECT_EQ(L::ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(guest)), host) << guest;
    }
    using S = AmdGpu::CompSwizzle;
    // Uses a different source in each position and none in its natural place, so two swapped
    // components cannot cancel out.
    const vk::ComponentMapping m = L::ComponentMapping({S::Alpha, S::Zero, S::Red, S::One});
    EXPECT_EQ(m, (vk::ComponentMapping{C::eA, C::eZero, C::eR, C::eOne}));
}

TEST(LiverpoolStates, SampleCounts) {
    using B = vk::SampleCountFlagBits;
    // Vulkan's sample count bits have the value of the count itself, so the cast gives the
    // expected bit.
    for (const u32 n : {1u, 2u, 4u, 8u, 16u}) {
        EXPECT_EQ(L::RawNumSamples(n), static_cast<B>(n));
    }
    // The largest supported count not above the request is chosen. A request of 8 with 1 and 4
    // supported gives 4, and a request of 4 with 1 and 8 gives 1, since it does not round up. When
    // nothing fits, the result is one sample even if the supported set does not contain it, as for
    // 2 with only 4 supported or for an empty set.
    const struct {
        u32 request;
        vk::SampleCountFlags supported;
        B expected;
    } cases[] = {
        {8, B::e1 | B::e4, B::e4},
        {8, B::e2, B::e2},
        {2, B::e4, B::e1},
        {1, {}, B::e1},
        {16, B::e1 | B::e2 | B::e4 | B::e8 | B::e16, B::e16},
        {4, B::e1 | B::e8, B::e1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L::NumSamples(c.request, c.supported), c.expected) << c.request;
    }
}

// Builds the regular expression for the child's standard error. The message is inserted unescaped,
// so it must not contain characters with a special meaning there. The start is left open, so
// earlier output is allowed, but the end is tied to the stop line.
std::string Stop(const std::string& message) {
    return "Debug\\] <Critical> [a-z_]+\\.cpp:[0-9]+ [A-Za-z]+: " + message +
           "\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$";
}

TEST(LiverpoolStatesDeathTest, UndefinedGuestValuesStop) {
    // In this style the child starts the test program afresh and runs this test up to the one
    // statement, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string unreachable = "Unreachable code!";
    // Wrapping the calls in functions without arguments lets mappings with different types share
    // one table, and delays each call until it runs in its own child.
    const struct {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"stencil 16", [] { L::StencilOp(static_cast<AmdGpu::StencilFunc>(16)); }, unreachable},
        {"compare 8", [] { L::CompareOp(static_cast<AmdGpu::CompareFunc>(8)); }, unreachable},
        {"primitive 18", [] { L::PrimitiveType(AmdGpu::PrimitiveType::LineLoop); },
         unreachable + "\nUnimplemented primitive type: 18"},
        {"primitive 0", [] { L::PrimitiveType(AmdGpu::PrimitiveType::None); },
         unreachable + "\nUnimplemented primitive type: 0"},
        {"primitive 7", [] { L::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(7)); },
         unreachable + "\nUnimplemented primitive type: 7"},
        {"culled 22", [] { L::IsPrimitiveCulled(static_cast<AmdGpu::PrimitiveType>(22)); }, unreachable},
        {"polygon 3", [] { L::PolygonMode(static_cast<AmdGpu::PolygonMode>(3)); }, unreachable},
        {"factor 11", [] { L::BlendFactor(static_cast<AmdGpu::BlendControl::BlendFactor>(11)); },
         unreachable + "\nUnknown blend factor: 11"},
        {"blend op 5", [] { L::BlendOp(static_cast<AmdGpu::BlendControl::BlendFunc>(5)); },
         unreachable + "\nUnknown blend op: 5"},
        {"logic 0x12", [] { L::LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(0x12)); },
         unreachable + "\nUnknown logic op 18"},
        {"clamp 8", [] { L::ClampMode(static_cast<AmdGpu::ClampMode>(8)); }, unreachable},
        {"filter 4", [] { L::Filter(static_cast<AmdGpu::Filter>(4)); }, unreachable},
        {"mip 3", [] { L::MipFilter(static_cast<AmdGpu::MipFilter>(3)); }, unreachable},
        {"border 4", [] { L::BorderColor(static_cast<AmdGpu::BorderColor>(4)); }, unreachable},
        {"swizzle 2", [] { L::ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(2)); }, unreachable},
        {"samples 3", [] { L::NumSamples(3, vk::SampleCountFlagBits::e1); }, unreachable},
        {"apply 3", [] {
             const float values[4] = {1, 2, 3, 4};
             AmdGpu::ApplySingle(values, static_cast<AmdGpu::CompSwizzle>(3));
         }, unreachable},
    };
    for (const auto& c : cases) {
        // Each case gets its own child, as the first stop ends the process. Both the exit code 23
        // and the logged text must match, so a crash for another reason does not pass.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(23), Stop(c.message)) << c.name;
    }
}

TEST(LiverpoolStates, ApplySingleSelects) {
    // The four values differ from one another and from 0 and 1, so a constant cannot be mistaken
    // for a component. The 2.0 also shows that the result is not clamped to 1.
    const float values[4] = {0.25f, 0.5f, 0.75f, 2.0f};
    using S = AmdGpu::CompSwizzle;
    EXPECT_EQ(AmdGpu::ApplySingle(values, S::Zero), 0.0f);
    EXPECT_EQ(AmdGpu::ApplySingle(values, S::One), 1.0f);
    EXPECT_EQ(AmdGpu::ApplySingle(values, S::Red), 0.25f);
    EXPECT_EQ(AmdGpu::ApplySingle(values, S::Alpha), 2.0f);
}

} // namespace
