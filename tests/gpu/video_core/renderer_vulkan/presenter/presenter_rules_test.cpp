// The presenter's arithmetic off the device: frame sizes, view formats, the
// movie bars, the sharpening settings, the trace grid, dump names and the
// blits into the swapchain.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "movie_bars.h"
#include "process.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_rules.h"

namespace {

using namespace Vulkan;

// Corners in pixels, with x1 and y1 one past the last covered pixel. The defaulted equality lets
// EXPECT_EQ compare all four values at once.
struct Rect {
    s32 x0, y0, x1, y1;
    bool operator==(const Rect&) const = default;
};

// Drops the z offsets, so a test that cares about depth has to check them on the blit itself.
Rect Destination(const vk::ImageBlit& blit) {
    return {blit.dstOffsets[0].x, blit.dstOffsets[0].y, blit.dstOffsets[1].x, blit.dstOffsets[1].y};
}

// The frame is scaled by the smaller of the two ratios and the leftover is halved. 1920x1080 on
// 2560x1080 keeps its size and leaves 640 columns, so the picture spans 320 to 2240. On 1921x1080
// the single spare column halves to 0, so the picture starts at 0 and the bar lies on the right.
TEST(PresenterRules, FitBlitCentresTheFrame) {
    const struct {
        s32 fw, fh, dw, dh;
        Rect dst;
    } cases[] = {
        {1920, 1080, 2560, 1080, {320, 0, 2240, 1080}},  // bars left and right
        {1920, 1080, 1920, 1200, {0, 60, 1920, 1140}},   // bars above and below
        {1920, 1080, 1280, 720, {0, 0, 1280, 720}},      // same ratio: no offsets
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1440, 1080, 1920, 1080, {240, 0, 1680, 1080}},
        {1920, 1080, 1921, 1080, {0, 0, 1920, 1080}},    // an odd pixel left over
    };
    for (const auto& c : cases) {
        const vk::ImageBlit blit = MakeImageBlitFit(c.fw, c.fh, c.dw, c.dh);
        EXPECT_EQ(Destination(blit), c.dst) << c.fw << "x" << c.fh << " on " << c.dw << "x" << c.dh;
        EXPECT_EQ(blit.srcOffsets[0], (vk::Offset3D{0, 0, 0}));
        // Bars come only from the destination: the source is the whole frame in each case, one
        // texel deep as a blit of a 2D image requires.
        EXPECT_EQ(blit.srcOffsets[1], (vk::Offset3D{c.fw, c.fh, 1}));
        EXPECT_EQ(blit.dstOffsets[1].z, 1);
        EXPECT_EQ(blit.srcSubresource, MakeImageSubresourceLayers());
        EXPECT_EQ(blit.dstSubresource, MakeImageSubresourceLayers());
    }
    EXPECT_EQ(MakeImageSubresourceLayers(), (vk::ImageSubresourceLayers{vk::ImageAspectFlagBits::eColor, 0, 0, 1}));
    EXPECT_EQ(Destination(MakeImageBlitStretch(1920, 1080, 800, 600)), (Rect{0, 0, 800, 600}));
    // The arguments are source size, destination size, then destination origin: 3 + 10 gives 13
    // and 4 + 20 gives 24.
    EXPECT_EQ(Destination(MakeImageBlit(16, 9, 10, 20, 3, 4)), (Rect{3, 4, 13, 24}));
}

TEST(PresenterRules, OnlyACopyAtTheFramesOwnSizeIsNearest) {
    EXPECT_EQ(BlitFilter(MakeImageBlitFit(1920, 1080, 1920, 1080)), vk::Filter::eNearest);
    // Bars do not scale: the picture is still copied texel for texel.
    EXPECT_EQ(BlitFilter(MakeImageBlitFit(1920, 1080, 2560, 1080)), vk::Filter::eNearest);
    // An equal ratio is not enough for nearest: this blit has no bars but shrinks the picture.
    EXPECT_EQ(BlitFilter(MakeImageBlitFit(1920, 1080, 1280, 720)), vk::Filter::eLinear);
    EXPECT_EQ(BlitFilter(MakeImageBlitFit(1920, 1080, 3840, 2160)), vk::Filter::eLinear);
    // One row of difference already counts as scaling.
    EXPECT_EQ(BlitFilter(MakeImageBlitStretch(1920, 1080, 1920, 1081)), vk::Filter::eLinear);
}

// Only a blit that leaves no bar may skip the clear to black.
TEST(PresenterRules, OnlyAFrameFillingTheImageLeavesNoBar) {
    const struct {
        s32 frame_width, frame_height;
        u32 image_width, image_height;
        bool covers;
    } cases[] = {
        {1920, 1080, 1920, 1080, true}, {1920, 1080, 3840, 2160, true}, {1280, 720, 1920, 1080, true},
        {1920, 1080, 2560, 1080, false}, {1920, 1080, 1920, 1200, false}, {1920, 1080, 1921, 1080, false},
        {1366, 768, 1920, 1080, false}, // one row of bar: 1920 / (1366 / 768) is 1079.5
    };
    for (const auto& c : cases) {
        // The image size is unsigned, as in vk::Extent2D, while the blit helper takes signed
        // sizes, hence the casts.
        const vk::ImageBlit blit = MakeImageBlitFit(c.frame_width, c.frame_height, static_cast<s32>(c.image_width),
                                                    static_cast<s32>(c.image_height));
        EXPECT_EQ(BlitCoversImage(blit, vk::Extent2D{c.image_width, c.image_height}), c.covers)
            << c.frame_width << "x" << c.frame_height << " on " << c.image_width << "x" << c.image_height;
    }
}

// The window side that limits the frame is kept and the other follows from the ratio: 2560x1080 at
// 16:9 is limited by its height, and 1080 * 16 / 9 gives 1920. A zero or negative side yields no
// size at all.
TEST(PresenterRules, FramesFitTheWindowAtTheSourcesRatio) {
    const f32 wide = 2560.0f / 1080.0f;
    const struct {
        s32 w, h;
        f32 ratio;
        std::optional<FrameSize> size;
    } cases[] = {
        {2560, 1440, 16.0f / 9.0f, FrameSize{2560, 1440}},
        {2560, 1440, wide, FrameSize{2560, 1080}},
        {1920, 1440, 16.0f / 9.0f, FrameSize{1920, 1080}},
        {2560, 1080, 16.0f / 9.0f, FrameSize{1920, 1080}},
        {1, 1000, 16.0f / 9.0f, FrameSize{1, 1}},  // never below one texel
        {0, 1440, 16.0f / 9.0f, std::nullopt},
        {2560, -1, 16.0f / 9.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FitFrameToRatio(c.w, c.h, c.ratio), c.size) << c.w << "x" << c.h << " at " << c.ratio;
    }
}

TEST(PresenterRules, DisplayBuffersAreViewedByTheirPixelFormat) {
    EXPECT_EQ(DisplayViewFormat(0x80000000), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(DisplayViewFormat(0x80002200), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(DisplayViewFormat(0x88060000), vk::Format::eA2R10G10B10UnormPack32);
    EXPECT_EQ(DisplayViewFormat(0x88000000), vk::Format::eA2R10G10B10UnormPack32);
    EXPECT_EQ(DisplayViewFormat(0x88740000), vk::Format::eA2R10G10B10UnormPack32);
    // An unknown format ends the process, so the call runs in a child. The child returns 0 only if
    // the call comes back, which makes a non-zero status proof that it did not. The message prints
    // the format in decimal: 3238395904 is 0xC1060000.
    const kwtest::Result r = kwtest::run_in_child([] {
        DisplayViewFormat(0xC1060000);
        return 0;
    });
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Unreachable code!\nUnknown format=3238395904"), std::string::npos) << r.err;
}

TEST(PresenterRules, MovieBarsFollowAMoviePictureForAQuarterSecond) {
    using Picture = std::array<f32, 4>;
    // Left, top, right and bottom as fractions of the given size. The expected area is the largest
    // centred 16:9 one: in 2560x1080 it is 1920 wide, leaving 320 on each side, and 320 / 2560 is
    // 0.125. In 1440x1080 it is 810 high, leaving 135 of 1080 above and below.
    constexpr Picture whole{0.0f, 0.0f, 1.0f, 1.0f};
    // Milliseconds. The limit is inclusive: a picture 250 ms old still counts, one 251 ms old does
    // not.
    const s64 now = 1'000'000;
    const struct {
        u32 w, h;
        s64 clock;
        Picture picture;
    } cases[] = {
        {2560, 1080, now - 250, {0.125f, 0.0f, 0.875f, 1.0f}},
        {1440, 1080, now, {0.0f, 0.125f, 1.0f, 0.875f}},
        {1920, 1080, now, whole},
        {1921, 1080, now, whole},  // within one percent of 16:9
        {2560, 1080, now - 251, whole},
        {1440, 1080, MovieBars::kNoPicture, whole},
        {0, 1080, now, whole},
    };
    for (const auto& c : cases) {
        const Picture p = MovieBarsPicture(c.w, c.h, c.clock, now);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(p[i], c.picture[i], 1e-6) << c.w << "x" << c.h << " " << now - c.clock << " ms, " << i;
        }
    }
}

TEST(PresenterRules, SharpeningSettings) {
    const struct {
        s32 strength;
        f32 attenuation;
    } strengths[] = {{75, 0.5f}, {100, 0.0f}, {0, 2.0f}, {101, 0.5f}, {-1, 0.5f}, {50, 1.0f}};
    // In range, the attenuation is 2 - strength / 50, so a higher strength attenuates less: 100
    // gives 0 and 0 gives 2. Values outside 0 to 100 are not clamped but give the same 0.5 as a
    // strength of 75.
    for (const auto& c : strengths) {
        EXPECT_FLOAT_EQ(RcasAttenuation(c.strength), c.attenuation) << c.strength;
    }

    using Settings = HostPasses::FsrPass::Settings;
    const vk::Extent2D full{1920, 1080};
    const vk::Extent2D small{1280, 720};
    // At the output's own size the rcas switch alone decides. A smaller source is sharpened only
    // with fsr1 on as well, and only if it grows in both directions.
    const struct {
        bool fsr1, rcas;
        vk::Extent2D source;
        bool sharpens;
    } cases[] = {
        {false, true, full, true},  {true, true, full, true},   {false, false, full, false},
        {false, true, small, false}, {true, true, small, true}, {true, false, small, false},
        {true, true, {1920, 720}, false},  // taller only: no upscale
    };
    for (const auto& c : cases) {
        const Settings settings{c.fsr1, c.rcas, 0.5f};
        EXPECT_EQ(SharpensFrame(settings, c.source, full), c.sharpens)
            << c.fsr1 << c.rcas << " " << c.source.width << "x" << c.source.height;
    }
}

// The grid has 1296 points, 48 columns by 27 rows, numbered row by row, so index 48 starts the
// second row. At 1920x1080 a cell is 40 texels square and its centre lies 20 in.
TEST(PresenterRules, TraceSamplesAGridOfTexelCentres) {
    EXPECT_EQ(kTraceSampleCount * 4, 5184u);
    EXPECT_EQ(TraceSampleSize(vk::Format::eR16G16B16A16Sfloat), 8u);
    EXPECT_EQ(TraceSampleSize(vk::Format::eB8G8R8A8Unorm), 4u);
    EXPECT_EQ(TraceSampleSize(vk::Format::eA2B10G10R10UnormPack32), 4u);
    EXPECT_EQ(TraceSamplePosition(0, 1920, 1080), (vk::Offset2D{20, 20}));
    EXPECT_EQ(TraceSamplePosition(1, 1920, 1080), (vk::Offset2D{60, 20}));
    EXPECT_EQ(TraceSamplePosition(48, 1920, 1080), (vk::Offset2D{20, 60}));
    EXPECT_EQ(TraceSamplePosition(kTraceSampleCount - 1, 1920, 1080), (vk::Offset2D{1900, 1060}));
    // Unsigned arithmetic: odd sizes round down.
    EXPECT_EQ(TraceSamplePosition(kTraceSampleCount - 1, 100, 50), (vk::Offset2D{98, 49}));
}

// The number is padded to three digits, but a longer one such as 1234 keeps all its digits.
TEST(PresenterRules, DumpNames) {
    EXPECT_EQ(DumpFileName("out/dump", "display", 0, 1920, 1080), "out/dump/display_000_1920x1080.raw");
    EXPECT_EQ(DumpFileName("/tmp/d", "output", 1234, 16, 9), "/tmp/d/output_1234_16x9.raw");
    // At most 511 characters.
    EXPECT_EQ(DumpFileName(std::string(600, 'd'), "output", 0, 1, 1).size(), 511u);
}

} // namespace
