// Camera motion in a fresh process with the validation layer on.
// "construct": the switches from the environment; "capture": the camera block's signature and the frame chain, one
// "<case> ..." line each; "pure": the reprojection and the values derived
// from the current camera; "motion": the pass over a synthetic scene
// against this probe's own reprojection; "merge": the object-motion merge
// over a hand-filled image.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "camera_motion_cameras.h"
#include "emulator_settings.h"
#include "frame_image.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace {

using Vulkan::CameraMotion;
namespace cam = kwtest::camera;

// Owns what a scenario records with. Members are built in declaration order and destroyed in
// reverse, so motion, which takes the scheduler, the textures and the runtime, is built last and
// goes first.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, false), runtime(instance, scheduler),
          motion(instance, scheduler, textures, runtime) {}
    // The body runs before any member is destroyed, so work still on the device has finished
    // before motion's pipeline and the scheduler go away.
    ~Rig() { scheduler.Finish(); }
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Vulkan::RasterizerTextureCache textures;
    CameraMotion motion;
};

// The camera as the block carries it: each value rounded to a float.
cam::Camera AsFloats(const cam::Camera& c) {
    // The reference computes in double. Starting it from the rounded values keeps the rounding of
    // the block's floats out of the measured error.
    cam::Camera f = c;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            f.view[i][j] = static_cast<float>(c.view[i][j]);
            f.inverse[i][j] = static_cast<float>(c.inverse[i][j]);
        }
    }
    for (double& p : f.proj) {
        p = static_cast<float>(p);
    }
    return f;
}

void Line(const std::string& name, const std::string& value) {
    std::printf("%s %s\n", name.c_str(), value.c_str());
}

std::string Bit(bool value) {
    return value ? "1" : "0";
}

// Drives OnConstants and OnDisplayPass by hand and prints the state they leave. It records no
// pass, so it also works when no pipeline was built.
int Capture(const Vulkan::Instance& instance) {
    Rig rig(instance);
    CameraMotion& m = rig.motion;
    Line("pipeline", Bit(static_cast<bool>(m.pipeline)));
    const std::array<float, 216> good = cam::Block(cam::Current());
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // One block each, on a fresh frame.
    struct Case {
        const char* name;
        int index;
        float value;
    };
    // Each case overwrites one float of a good block. The test expects float 0 to match exactly,
    // since even the next float after 3000 (3000.000244) is refused, while float 1 may differ from
    // 1/3000 by 3e-7 but not by 4e-7. The sizes in floats 4 and 5 are refused at 63.9.
    const Case signature[] = {
        {"plain", 0, 3000.0f},
        {"width_63_9", 4, 63.9f},
        {"height_63_9", 5, 63.9f},
        {"reciprocal_3e-7", 1, 1.0f / 3000.0f + 3e-7f},
        {"reciprocal_4e-7", 1, 1.0f / 3000.0f + 4e-7f},
        {"reciprocal_nan", 1, nan},
        {"signature_nan", 0, nan},
        {"signature_next", 0, std::nextafter(3000.0f, 4000.0f)},
    };
    for (const Case& c : signature) {
        std::array<float, 216> block = good;
        block[c.index] = c.value;
        // Cleared by hand to stand for a new frame. Without it, a block accepted by an earlier
        // case would leave the flag set and hide a refusal.
        m.captured = false;
        m.OnConstants(block.data());
        Line(c.name, Bit(m.captured));
    }

    // Validity from the two scales.
    const Case scales[] = {{"x_zero", 52, 0.0f}, {"y_zero", 57, 0.0f}, {"x_nan", 52, nan}};
    // Capture and validity are separate: a zero scale is expected to give "1 0", a block taken but
    // not usable. A NaN compares unequal to zero and is expected to give "1 1".
    for (const Case& c : scales) {
        std::array<float, 216> block = good;
        block[c.index] = c.value;
        m.captured = false;
        m.OnConstants(block.data());
        Line(c.name, Bit(m.captured) + " " + Bit(m.current.valid));
    }

    // Frames: marks in float 8 tell the blocks apart.
    const auto marked = [&](float mark) {
        // Float 8 is what chain reads back as view[0][0]. The marks are small whole numbers, so
        // the cast to int there returns them exactly.
        std::array<float, 216> block = good;
        block[8] = mark;
        return block;
    };
    // Prints the current mark and validity, then the previous mark and validity. An unmarked
    // camera shows as 0, because its view[0][0] is cut to an integer.
    const auto chain = [&](const char* name) {
        Line(name, std::to_string(static_cast<int>(m.current.view[0][0])) + " " + Bit(m.current.valid) + " " +
                       std::to_string(static_cast<int>(m.previous.view[0][0])) + " " + Bit(m.previous.valid));
    };
    // Ends the frame of the last scale case, so that the block marked 1 is taken. The block marked
    // 2 falls in the same frame and is expected to be ignored: the line should read "1 1 0 1",
    // with the unmarked camera as previous.
    m.OnDisplayPass({});
    m.OnConstants(marked(1.0f).data());
    m.OnConstants(marked(2.0f).data());
    chain("two_in_a_frame");
    // The frame's first block moves current to previous, so the expected line is "3 1 1 1"; mark 2
    // never entered the chain.
    m.OnDisplayPass({});
    m.OnConstants(marked(3.0f).data());
    chain("next_frame");
    // The first call closes the frame of mark 3 and the second closes a frame that brought no
    // block. Both cameras keep their marks but are expected to lose their validity, giving "3 0 1
    // 0".
    m.OnDisplayPass({});
    m.OnDisplayPass({});
    chain("frame_without_block");
    // Mark 4 becomes valid, but its previous is the invalidated 3, so no motion can be taken
    // across the gap. It needs one more frame, mark 5 with previous 4, before both are valid
    // again.
    m.OnConstants(marked(4.0f).data());
    chain("after_gap");
    m.OnDisplayPass({});
    m.OnConstants(marked(5.0f).data());
    chain("chain_again");

    // The render size: printed when it changes; floats that do not convert
    // give 0.
    const auto sized = [&](const char* name, float width, float height) {
        std::array<float, 216> block = good;
        block[4] = width;
        block[5] = height;
        m.OnDisplayPass({});
        // Opens a section that the name's own line closes below. A size message printed by
        // OnConstants falls between the two, where the test counts it.
        std::printf("-- %s\n", name);
        m.OnConstants(block.data());
        Line(name, std::to_string(m.game_render_size[0]) + "x" + std::to_string(m.game_render_size[1]));
    };
    sized("size_same", 1920.0f, 1080.0f);
    // 1280.5 is cut to 1280, so the 1280.0 of the next case is no change and should print no
    // message.
    sized("size_changed", 1280.5f, 720.0f);
    sized("size_again", 1280.0f, 720.0f);
    // A width of NaN does not get the block refused as 63.9 does: the block is taken and the width
    // becomes 0, expected as "0x720".
    sized("size_nan", nan, 720.0f);
    sized("size_infinite", 1280.0f, std::numeric_limits<float>::infinity());
    sized("size_huge", 5e9f, 720.0f);

    // The upscaler's history reset ends the chain at once.
    m.OnDisplayPass({});
    // Two whole frames make both cameras valid first; otherwise the zeros after the reset would
    // prove nothing.
    m.OnConstants(good.data());
    m.OnDisplayPass({});
    m.OnConstants(good.data());
    Line("before_reset", Bit(m.current.valid) + " " + Bit(m.previous.valid));
    m.ResetHistory();
    Line("after_reset", Bit(m.current.valid) + " " + Bit(m.previous.valid));
    return 0;
}

// What the environment made of the switches.
int Construct(const Vulkan::Instance& instance) {
    Rig rig(instance);
    const CameraMotion& m = rig.motion;
    // The last number is 1 only if the pipeline, its layout and the set layout all exist, so a
    // partly built pass prints 0.
    std::printf("built enabled %d debug_overlay %d pipeline %d\n", m.enabled ? 1 : 0, m.debug_overlay ? 1 : 0,
                m.pipeline && m.pipeline_layout && m.set_layout ? 1 : 0);
    return 0;
}

void Print(const char* name, std::span<const float> values) {
    std::string text;
    for (const float v : values) {
        char part[32];
        // Nine significant digits are enough to bring a float back exactly, so printing adds no
        // error to what the test compares.
        std::snprintf(part, sizeof(part), " %.9g", v);
        text += part;
    }
    std::printf("%s%s\n", name, text.c_str());
}

int Pure(const Vulkan::Instance& instance) {
    Rig rig(instance);
    CameraMotion& m = rig.motion;
    // The older camera goes in first and the display pass closes its frame. Without that call the
    // second block would belong to the same frame and be ignored.
    m.OnConstants(cam::Block(cam::Previous()).data());
    m.OnDisplayPass({});
    m.OnConstants(cam::Block(cam::Current()).data());
    const CameraMotion::Affine r = m.Reproject();
    for (u32 row = 0; row < 3; ++row) {
        Print(("reproject" + std::to_string(row)).c_str(), r[row]);
    }
    const CameraMotion::Constants c = m.MotionConstants(1283, 721, 0);
    // Compared byte by byte: the constants must carry the same matrix that Reproject returns, with
    // no rounding or reordering between them.
    Line("constants_reproject", Bit(std::memcmp(&c.reproject, &r, sizeof(r)) == 0));
    const CameraMotion::TaaDepth taa = m.TaaDepthParameters();
    Print("taa_proj", taa.proj);
    Print("taa_prev_proj", taa.prev_proj);
    Print("taa_previous_z", taa.previous_z);
    const float fov = m.VerticalFov();
    const float near = m.Near();
    Print("fov", {&fov, 1});
    Print("near", {&near, 1});
    return 0;
}

// Decodes a 16-bit float. Exponent 0 covers zero and subnormals in steps of 2^-24, and exponent 31
// covers infinity and NaN. Otherwise the hidden bit is added: 0x4700 has exponent 17 and mantissa
// 768, giving (1024 + 768) * 2^(17 - 25) = 7.
float Half(u16 h) {
    const u32 sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    float v = exp == 0 ? std::ldexp(static_cast<float>(man), -24)
              : exp == 31 ? (man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity())
                          : std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

// The nearest half-float value (ties away from the halfway point do not
// matter at the test's tolerance).
double RoundToHalf(double v) {
    if (v == 0.0) {
        return 0.0;
    }
    // A half float has 10 mantissa bits, so the step is 2^(e - 10). Below 2^-14 the values are
    // subnormal and the step stays at 2^-24, hence the clamp. For 0.3, e is -2 and the step 2^-12:
    // 1228.8 steps round to 1229, or 0.300049.
    const int e = std::max(std::ilogb(v), -14);
    const double step = std::ldexp(1.0, e - 10);
    return std::nearbyint(v / step) * step;
}

// The three images a pass works on, all of one size. A texel of out is two half floats, 4 bytes,
// which the uploads and the readback rely on. The merge scenario fills object; the motion scenario
// leaves it alone.
struct Images {
    Images(const Vulkan::Instance& instance, u32 width, u32 height, vk::Format object_format)
        : depth(instance, vk::Format::eR32Sfloat, width, height,
                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst),
          object(instance, object_format, width, height,
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst),
          out(instance, vk::Format::eR16G16Sfloat, width, height,
              vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                  vk::ImageUsageFlagBits::eTransferSrc) {}
    kwtest::OwnedImage depth;
    kwtest::OwnedImage object;
    kwtest::OwnedImage out;
};

// Copies the values' raw memory, so T must be trivially copyable and already laid out as the
// image's texels are.
template <typename T>
std::vector<u8> Bytes(const std::vector<T>& values) {
    std::vector<u8> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The motion image as float pairs, row by row.
std::vector<std::array<float, 2>> Motion(Rig& rig, const Images& images) {
    // The 4 is the size of one texel. The image is read in the general layout, the one it was
    // uploaded in.
    const std::vector<u8> bytes = kwtest::ReadBack(rig.instance, rig.scheduler, images.out.image,
                                                   vk::ImageLayout::eGeneral, images.out.width, images.out.height, 4);
    std::vector<std::array<float, 2>> texels(bytes.size() / 4);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        u16 h[2];
        std::memcpy(h, bytes.data() + i * 4, 4);
        texels[i] = {Half(h[0]), Half(h[1])};
    }
    return texels;
}

// This probe's reprojection of pixel (x, y) at depth d: into world space
// with the current camera, into the previous view, projected; a pixel at
// the far plane as a direction through the rotations alone.
std::array<double, 2> Expected(const cam::Camera& cur, const cam::Camera& prev, double x, double y, double d,
                               double width, double height, std::array<double, 2> jitter) {
    // The pixel's centre less the jitter, as a fraction of the pass size rather than of the larger
    // image. Without jitter, pixel 641 of 1283 has its centre at 641.5, so u is 0.5 and nx is 0.
    const double u = (x + 0.5 - jitter[0]) / width;
    const double v = (y + 0.5 - jitter[1]) / height;
    const double nx = 2.0 * u - 1.0;
    // Rows count downwards while the view's y axis points up, so v is flipped here and flipped
    // back in the result.
    const double ny = 1.0 - 2.0 * v;
    const bool sky = d >= 1.0;
    // Depth is stored as proj[2] + proj[3] / z, and this solves it for z. At the far plane any
    // length will do, as the projection divides it out again.
    const double z = sky ? 1.0 : cur.proj[3] / (d - cur.proj[2]);
    // The fourth component is 0 for sky, which cancels the translation columns of both matrices
    // below and leaves the rotations.
    const double local[4] = {nx * z / cur.proj[0], ny * z / cur.proj[1], z, sky ? 0.0 : 1.0};
    double world[4] = {0, 0, 0, local[3]};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) {
            world[i] += cur.inverse[i][k] * local[k];
        }
    }
    double seen[3] = {};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) {
            seen[i] += prev.view[i][k] * world[k];
        }
    }
    const double px = seen[0] * prev.proj[0] / seen[2];
    const double py = seen[1] * prev.proj[1] / seen[2];
    // Previous position minus current position, in pixels. Current jitter is already out of u and
    // v, and no previous jitter is added. With u at 0.5, a px of 0.001 gives 0.0005 * 1283, about
    // 0.64 pixels.
    return {(0.5 * px + 0.5 - u) * width, (0.5 - 0.5 * py - v) * height};
}

// Leaves m with two valid cameras one frame apart. The jitters are written last, so nothing the
// calls above do to them can matter. The two differ, so a pass that used the wrong one would miss
// the reference, which takes the values of jitter[0].
void Feed(CameraMotion& m, const cam::Camera& prev, const cam::Camera& cur) {
    m.OnConstants(cam::Block(prev).data());
    m.OnDisplayPass({});
    m.OnConstants(cam::Block(cur).data());
    m.jitter[1] = {-0.375f, 0.5f};
    m.jitter[0] = {0.25f, -0.125f};
}

int Motion(const Vulkan::Instance& instance) {
    Rig rig(instance);
    CameraMotion& m = rig.motion;
    const cam::Camera prev = AsFloats(cam::Previous());
    const cam::Camera cur = AsFloats(cam::Current());
    Feed(m, prev, cur);

    // The pass covers 1283x721 of larger images: the texels past its edges
    // keep the 7.0 they were filled with.
    constexpr u32 kWidth = 1283, kHeight = 721, kImageWidth = 1296, kImageHeight = 736;
    Images images(instance, kImageWidth, kImageHeight, vk::Format::eR32G32B32A32Sfloat);
    std::vector<float> depth(kImageWidth * kImageHeight);
    for (u32 y = 0; y < kImageHeight; ++y) {
        for (u32 x = 0; x < kImageWidth; ++x) {
            // A sky band at the top, below it surfaces 3 to 8 units away.
            const double z = 3.0 + 5.0 * static_cast<double>((x * 7 + y * 13) % 97) / 96.0;
            // The inverse of the step in Expected that recovers z. At x = 0, y = 60 the pattern
            // gives 780 % 97 = 4, so z is 3 + 5 * 4 / 96, about 3.21. Sky is exactly 1.0, which is
            // how the comparison below recognises it.
            depth[y * kImageWidth + x] = y < 60 ? 1.0f : static_cast<float>(cur.proj[2] + cur.proj[3] / z);
        }
    }
    kwtest::Upload(instance, rig.scheduler, images.depth, Bytes(depth), vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, rig.scheduler, images.out,
                   Bytes(std::vector<u16>(std::size_t{kImageWidth} * kImageHeight * 2, 0x4700)),
                   vk::ImageLayout::eGeneral);
    m.RecordMotion(rig.scheduler.CommandBuffer(), images.depth.view, images.out.view, kWidth, kHeight);
    // The pass has only been recorded so far; this submits it and waits, so the readback sees its
    // results.
    rig.scheduler.Finish();
    const std::vector<std::array<float, 2>> got = Motion(rig, images);

    // A sky pixel is compared with its direction moved by the rotations
    // alone, and with it taken as a point one unit away: the translation
    // must be what tells them apart.
    double worst = 0.0, sky_worst = 0.0, sky_as_point = 0.0, largest = 0.0;
    u64 touched_outside = 0;
    for (u32 y = 0; y < kImageHeight; ++y) {
        for (u32 x = 0; x < kImageWidth; ++x) {
            const std::array<float, 2>& t = got[y * kImageWidth + x];
            if (x >= kWidth || y >= kHeight) {
                // 7.0 is exact in a half float, so an untouched texel compares equal without a
                // tolerance.
                touched_outside += t[0] != 7.0f || t[1] != 7.0f;
                continue;
            }
            const double d = depth[y * kImageWidth + x];
            const auto e = Expected(cur, prev, x, y, d, kWidth, kHeight, {0.25, -0.125});
            // The reference is rounded as the image format rounds, so what remains is the pass's
            // own error and not the storage step.
            const double error = std::max(std::abs(t[0] - RoundToHalf(e[0])), std::abs(t[1] - RoundToHalf(e[1])));
            // Taken from the reference, not from the pass. The test uses it to check that the
            // scene moves enough to mean something.
            largest = std::max({largest, std::abs(e[0]), std::abs(e[1])});
            if (d < 1.0) {
                worst = std::max(worst, error);
                continue;
            }
            sky_worst = std::max(sky_worst, error);
            const double one_unit = cur.proj[2] + cur.proj[3]; // the depth of a point at z = 1
            const auto point = Expected(cur, prev, x, y, one_unit, kWidth, kHeight, {0.25, -0.125});
            // Here a large value is the good result: a pass that applied the translation to the
            // sky would come close to this point and drive the difference down.
            sky_as_point = std::max({sky_as_point, std::abs(t[0] - point[0]), std::abs(t[1] - point[1])});
        }
    }
    std::printf("motion worst %.6f largest %.3f touched_outside %llu\n", worst, largest,
                static_cast<unsigned long long>(touched_outside));
    std::printf("sky worst %.6f as_point %.6f\n", sky_worst, sky_as_point);
    return 0;
}

int Merge(const Vulkan::Instance& instance) {
    Rig rig(instance);
    CameraMotion& m = rig.motion;
    Feed(m, AsFloats(cam::Previous()), AsFloats(cam::Current()));
    constexpr u32 kSize = 8;
    const float d = 0.9f;
    // One hundredth of the distance to the far plane: with d at 0.9 it is about 0.001.
    const float threshold = (1.0f - d) * 0.01f;
    float off = d + threshold;
    // The sum above is rounded to a float, so the difference can come out just under the
    // threshold. Stepping one float at a time stops at the first one that reaches it, which tests
    // the boundary itself.
    while (off - d < threshold) {
        off = std::nextafter(off, 2.0f);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::array<float, 4> texel; // motion x, motion y, history flag, depth
    };
    const Case cases[kSize] = {
        {"taken", {5.5f, -3.25f, 1.0f, d}},
        {"flag_0_99", {5.5f, -3.25f, 0.99f, d}},
        {"flag_0_995", {0.5f, 0.25f, 0.995f, d}},
        {"depth_off_by_threshold", {5.5f, -3.25f, 1.0f, off}},
        {"depth_within_threshold", {-1.75f, 2.5f, 1.0f, d - 0.5f * threshold}},
        {"x_nan", {nan, -3.25f, 1.0f, d}},
        {"y_infinite", {5.5f, inf, 1.0f, d}},
        {"no_history", {5.5f, -3.25f, 0.0f, d}},
    };
    Images images(instance, kSize, kSize, vk::Format::eR32G32B32A32Sfloat);
    std::vector<std::array<float, 4>> object(kSize * kSize, {0.0f, 0.0f, 0.0f, 0.0f});
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            // Each column holds one case, repeated down all rows, so the first row of the result
            // is enough to judge them.
            object[y * kSize + x] = cases[x].texel;
        }
    }
    kwtest::Upload(instance, rig.scheduler, images.depth, Bytes(std::vector<float>(kSize * kSize, d)),
                   vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, rig.scheduler, images.object, Bytes(object), vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, rig.scheduler, images.out, std::vector<u8>(kSize * kSize * 4, 0),
                   vk::ImageLayout::eGeneral);

    const auto run = [&](vk::ImageView third, u32 mode) {
        m.RecordPass(rig.scheduler.CommandBuffer(), images.depth.view, images.out.view, third, mode, kSize, kSize);
        // Waits before reading, and so also before the next run overwrites the same output image.
        rig.scheduler.Finish();
        return Motion(rig, images);
    };
    // The baseline without object motion. The depth view merely fills the third slot, and the next
    // run, with the object image there, must give the same texels in mode 0.
    const auto camera = run(images.depth.view, 0);
    const auto ignored = run(images.object.view, 0);
    const auto merged = run(images.object.view, 1);
    Line("mode0_ignores", Bit(camera == ignored));
    for (u32 x = 0; x < kSize; ++x) {
        const std::array<float, 2> o{cases[x].texel[0], cases[x].texel[1]};
        const std::array<float, 2>& t = merged[x];
        // Exact comparison works because the finite motions are multiples of 0.25, which half
        // floats hold exactly. A case with NaN can never match its own texel, so a NaN let through
        // would print "other".
        Line(cases[x].name, t == camera[x] ? "camera" : t == o ? "object" : "other");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 for an unknown command, apart from the 0 the scenarios return.
    int status = 2;
    if (command == "construct") {
        status = Construct(instance);
    } else if (command == "capture") {
        status = Capture(instance);
    } else if (command == "pure") {
        status = Pure(instance);
    } else if (command == "motion") {
        status = Motion(instance);
    } else if (command == "merge") {
        status = Merge(instance);
    } else {
        std::fprintf(stderr, "usage: vk_camera_motion_probe construct|capture|pure|motion|merge\n");
    }
    // Pushes the facts out before the instance is destroyed, so they are not lost if the teardown
    // ends the process.
    std::fflush(stdout);
    return status;
}
