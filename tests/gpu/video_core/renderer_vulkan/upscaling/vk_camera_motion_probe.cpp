// Camera motion in a fresh process with the validation layer on.
// "construct": the switches from the environment; "capture": the camera block's signature and the frame chain, one
// "<case> ..." line each; "pure": the reprojection and the values derived
// from the current camera; "motion": the pass over a synthetic scene
// against this probe's own reprojection; "merge": the object-motion merge
// over a hand-filled image; "overlay", "skip", "skip_large" and "print":
// the debug overlay over texture-cache images made here.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "camera_motion_cameras.h"
#include "emulator_settings.h"
#include "frame_image.h"
#include "slot_textures.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/image.h"

namespace {

using Vulkan::CameraMotion;
namespace cam = kwtest::camera;

using Textures = kwtest::SlotTextures;

// The parts one command needs, built on a caller's instance that must outlive them. Member order
// matters: motion is handed references to scheduler, textures and runtime, so it is declared last,
// built after them and destroyed first.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, false), runtime(instance, scheduler),
          motion(instance, scheduler, textures, runtime) {}
    // Waits for the submitted work before the members go, since the GPU may still be using what
    // they own.
    ~Rig() { scheduler.Finish(); }
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Textures textures;
    CameraMotion motion;
};

// The camera as the block carries it: each value rounded to a float.
cam::Camera AsFloats(const cam::Camera& c) {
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

// Drives OnConstants and OnDisplayPass by hand and prints the state they leave in the
// private-looking fields: first single blocks, then sequences of frames, then the render size,
// then the history reset. Nothing is judged here; the printed lines are the result. The sections
// share one CameraMotion, so their order matters: the frame chain begins with a display pass to
// close whatever the blocks before it left open.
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
    // Each case replaces one float of a good block. The two reciprocals lie 3e-7 and 4e-7 above
    // 1/3000, a close pair around a tolerance. The last case is the next float after 3000: floats
    // between 2048 and 4096 are 2^-12 apart, so it is about 3000.000244 and tells an exact
    // comparison from a loose one.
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
        // Cleared by hand, so that the printed bit belongs to this block and not to an earlier one
        // that was taken.
        m.captured = false;
        m.OnConstants(block.data());
        Line(c.name, Bit(m.captured));
    }

    // Validity from the two scales.
    const Case scales[] = {{"x_zero", 52, 0.0f}, {"y_zero", 57, 0.0f}, {"x_nan", 52, nan}};
    for (const Case& c : scales) {
        std::array<float, 216> block = good;
        block[c.index] = c.value;
        m.captured = false;
        m.OnConstants(block.data());
        // Two bits, because a block that was taken but holds an unusable camera is a different
        // outcome from a block that was not taken.
        Line(c.name, Bit(m.captured) + " " + Bit(m.current.valid));
    }

    // Frames: marks in float 8 tell the blocks apart.
    const auto marked = [&](float mark) {
        // Returns a copy, which as a temporary lives until the end of the full expression. That is
        // long enough for the OnConstants call it is passed to, but the pointer must not be kept
        // after it.
        std::array<float, 216> block = good;
        block[8] = mark;
        return block;
    };
    const auto chain = [&](const char* name) {
        // The mark comes back through view[0][0] and is cut to an integer, so the marks are small
        // whole numbers. A line reads: current mark, current valid, previous mark, previous valid.
        Line(name, std::to_string(static_cast<int>(m.current.view[0][0])) + " " + Bit(m.current.valid) + " " +
                       std::to_string(static_cast<int>(m.previous.view[0][0])) + " " + Bit(m.previous.valid));
    };
    // An empty id ends the frame without a display image. Two blocks then arrive before the next
    // display pass, which shows which of them the frame keeps.
    m.OnDisplayPass({});
    m.OnConstants(marked(1.0f).data());
    m.OnConstants(marked(2.0f).data());
    chain("two_in_a_frame");
    m.OnDisplayPass({});
    m.OnConstants(marked(3.0f).data());
    chain("next_frame");
    // The second of these two passes closes a frame in which no block came. The chain is printed
    // once before the next block and once after it, then again a frame later, to show how the gap
    // is carried and when it ends.
    m.OnDisplayPass({});
    m.OnDisplayPass({});
    chain("frame_without_block");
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
        // Each size gets a frame of its own. The "-- name" line goes out before OnConstants, so a
        // line the call itself prints lands between the marker and the result and can be matched
        // to its case.
        m.OnDisplayPass({});
        std::printf("-- %s\n", name);
        m.OnConstants(block.data());
        Line(name, std::to_string(m.game_render_size[0]) + "x" + std::to_string(m.game_render_size[1]));
    };
    sized("size_same", 1920.0f, 1080.0f);
    // 1280.5 and the 1280.0 after it have the same whole part, so the pair shows whether a
    // fraction alone counts as a new size.
    sized("size_changed", 1280.5f, 720.0f);
    sized("size_again", 1280.0f, 720.0f);
    sized("size_nan", nan, 720.0f);
    sized("size_infinite", 1280.0f, std::numeric_limits<float>::infinity());
    // 5e9 is above 4294967295, the largest 32-bit unsigned value. Converting such a float directly
    // is undefined in C++, as it is for NaN and infinity, so these three cases reach the code that
    // must catch them first.
    sized("size_huge", 5e9f, 720.0f);

    // The upscaler's history reset ends the chain at once.
    m.OnDisplayPass({});
    // Two full frames fill both the current and the previous camera. The bits are printed before
    // the reset as well, so that zeros after it mean something was cleared.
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
    // The pipeline bit needs the pipeline and both of its layouts, so a partly built set prints 0.
    std::printf("built enabled %d debug_overlay %d pipeline %d\n", m.enabled ? 1 : 0, m.debug_overlay ? 1 : 0,
                m.pipeline && m.pipeline_layout && m.set_layout ? 1 : 0);
    // Both buffers must exist before either size is read, since with the overlay off the pointers
    // may be empty. A missing one makes both sizes print as 0.
    const bool buffers = m.overlay_buffers[0] && m.overlay_buffers[1];
    std::printf("overlay pieces %d buffers %llu %llu\n",
                m.overlay_pipeline && m.overlay_pipeline_layout && m.overlay_set_layout ? 1 : 0,
                static_cast<unsigned long long>(buffers ? m.overlay_buffers[0]->SizeBytes() : 0),
                static_cast<unsigned long long>(buffers ? m.overlay_buffers[1]->SizeBytes() : 0));
    return 0;
}

// Nine significant digits are enough to recover a float exactly from its text, so the reader of
// the line can compare without loss. The longest such number, with its sign, point and exponent,
// fits well within the 32 characters.
void Print(const char* name, std::span<const float> values) {
    std::string text;
    for (const float v : values) {
        char part[32];
        std::snprintf(part, sizeof(part), " %.9g", v);
        text += part;
    }
    std::printf("%s%s\n", name, text.c_str());
}

// Checks the arithmetic without recording a pass. The block sent before OnDisplayPass becomes the
// previous camera and the one after it the current, so swapping the two would reverse the
// reprojection.
int Pure(const Vulkan::Instance& instance) {
    Rig rig(instance);
    CameraMotion& m = rig.motion;
    m.OnConstants(cam::Block(cam::Previous()).data());
    m.OnDisplayPass({});
    m.OnConstants(cam::Block(cam::Current()).data());
    const CameraMotion::Affine r = m.Reproject();
    for (u32 row = 0; row < 3; ++row) {
        Print(("reproject" + std::to_string(row)).c_str(), r[row]);
    }
    const CameraMotion::Constants c = m.MotionConstants(1283, 721, 0);
    // Compares bytes, not values: the constants must carry the very matrix printed above, and even
    // a zero with the other sign would show as 0.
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

// Decodes a 16-bit float. With exponent 0 the value is man * 2^-24, which covers zero and the
// subnormals; exponent 31 gives infinity or NaN; otherwise the hidden bit 0x400 is added and the
// scale is 2^(exp - 25). For 0x4700 exp is 17 and man is 0x300, so 1792 * 2^-8 = 7.0.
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
    // Half floats have 10 stored mantissa bits, so neighbours are 2^(e - 10) apart. Below 2^-14
    // the spacing stops shrinking and stays at 2^-24, hence the lower limit. For 5.3, e is 2 and
    // the step 1/256; 5.3 * 256 = 1356.8 rounds to 1357, giving 5.30078125. There is no upper
    // limit: a value beyond 65504 is not turned into infinity.
    const int e = std::max(std::ilogb(v), -14);
    const double step = std::ldexp(1.0, e - 10);
    return std::nearbyint(v / step) * step;
}

// The inputs and the output of a motion pass, all of one size. Depth is a plain R32 colour image,
// so it can be filled by an ordinary copy. The output needs storage use for the shader, transfer
// destination for its starting fill and transfer source for the read-back.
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

// Flattens values for an upload by copying their memory, so T must be trivially copyable and free
// of padding, as floats, u16 and float arrays are.
template <typename T>
std::vector<u8> Bytes(const std::vector<T>& values) {
    std::vector<u8> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The motion image as float pairs, row by row.
std::vector<std::array<float, 2>> Motion(Rig& rig, const Images& images) {
    // Reads the whole image and not just the part a pass covered, so callers can look at the
    // texels outside it. A texel is two half floats, 4 bytes.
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
    // The pixel's centre with the current frame's jitter taken out. The result is measured from
    // this same u and v, so the jitter shifts the point that is followed and does not appear as
    // motion itself.
    const double u = (x + 0.5 - jitter[0]) / width;
    const double v = (y + 0.5 - jitter[1]) / height;
    const double nx = 2.0 * u - 1.0;
    // Rows count downward while y in clip space points up, so v = 0 gives ny = 1. The return line
    // turns it back.
    const double ny = 1.0 - 2.0 * v;
    const bool sky = d >= 1.0;
    // Inverts d = proj[2] + proj[3] / z. With proj[2] = 1, proj[3] = -0.1 and d = 0.95, z is -0.1
    // / -0.05 = 2. At the far plane such a projection would divide by zero, so the sky takes z =
    // 1, which serves as a direction.
    const double z = sky ? 1.0 : cur.proj[3] / (d - cur.proj[2]);
    const double local[4] = {nx * z / cur.proj[0], ny * z / cur.proj[1], z, sky ? 0.0 : 1.0};
    // The fourth component is carried over: 1 applies the translation columns of both matrices, 0
    // drops them, which leaves a sky direction to the rotations.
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
    // The perspective divide by the previous view's z. The motion is the previous position minus
    // the current one, in pixels. For example, a point at z = 2 seen one unit further along x,
    // with proj[0] = 1, moves 0.5 in clip space, 0.25 of the width, or 4 pixels of 16.
    const double px = seen[0] * prev.proj[0] / seen[2];
    const double py = seen[1] * prev.proj[1] / seen[2];
    return {(0.5 * px + 0.5 - u) * width, (0.5 - 0.5 * py - v) * height};
}

// Sets up a current and a previous camera as two frames would. The jitters are written last, so
// the calls above cannot overwrite them, and the two differ, so a pass that mixed them up would
// miss the expected motion.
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
    // Rounded before use, because Expected must see what the block can carry.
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
            depth[y * kImageWidth + x] = y < 60 ? 1.0f : static_cast<float>(cur.proj[2] + cur.proj[3] / z);
        }
    }
    kwtest::Upload(instance, rig.scheduler, images.depth, Bytes(depth), vk::ImageLayout::eGeneral);
    // 0x4700 is 7.0 as a half float, written to both channels. It survives the round trip exactly,
    // so the later test for untouched texels can use plain equality.
    kwtest::Upload(instance, rig.scheduler, images.out,
                   Bytes(std::vector<u16>(std::size_t{kImageWidth} * kImageHeight * 2, 0x4700)),
                   vk::ImageLayout::eGeneral);
    m.RecordMotion(rig.scheduler.CommandBuffer(), images.depth.view, images.out.view, kWidth, kHeight);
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
                // Adds 1 when either channel has changed. These texels have no expected motion and
                // take no part in the error figures.
                touched_outside += t[0] != 7.0f || t[1] != 7.0f;
                continue;
            }
            // Taken from the float array that was uploaded, not from z, so the rounding of the
            // depth is the same on both sides.
            const double d = depth[y * kImageWidth + x];
            const auto e = Expected(cur, prev, x, y, d, kWidth, kHeight, {0.25, -0.125});
            // The larger error of the two channels. The expectation is rounded to half precision
            // first, as the image can store nothing finer, which leaves the pass's own arithmetic
            // as the difference.
            const double error = std::max(std::abs(t[0] - RoundToHalf(e[0])), std::abs(t[1] - RoundToHalf(e[1])));
            // Printed beside the worst error to give it a scale: a tiny error means little if the
            // scene hardly moved.
            largest = std::max({largest, std::abs(e[0]), std::abs(e[1])});
            if (d < 1.0) {
                worst = std::max(worst, error);
                continue;
            }
            sky_worst = std::max(sky_worst, error);
            const double one_unit = cur.proj[2] + cur.proj[3]; // the depth of a point at z = 1
            const auto point = Expected(cur, prev, x, y, one_unit, kWidth, kHeight, {0.25, -0.125});
            sky_as_point = std::max({sky_as_point, std::abs(t[0] - point[0]), std::abs(t[1] - point[1])});
        }
    }
    std::printf("motion worst %.6f largest %.3f touched_outside %llu\n", worst, largest,
                static_cast<unsigned long long>(touched_outside));
    std::printf("sky worst %.6f as_point %.6f\n", sky_worst, sky_as_point);
    return 0;
}

// Puts one case in each column and runs the pass in two modes, then names whose motion every case
// ended up with, the camera's or the object's. The camera's answer comes from a mode 0 run over
// the same pixels and is not computed here, so the comparison can be exact.
int Merge(const Vulkan::Instance& instance) {
    Rig rig(instance);
    CameraMotion& m = rig.motion;
    Feed(m, AsFloats(cam::Previous()), AsFloats(cam::Current()));
    constexpr u32 kSize = 8;
    const float d = 0.9f;
    const float threshold = (1.0f - d) * 0.01f;
    // d + threshold is rounded, so subtracting d again may give slightly less than the threshold.
    // The loop moves up one float at a time until the difference, computed in floats, is no longer
    // below it. With d = 0.9 the threshold is about 0.001 and a step about 6e-8.
    float off = d + threshold;
    while (off - d < threshold) {
        off = std::nextafter(off, 2.0f);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::array<float, 4> texel; // motion x, motion y, history flag, depth
    };
    // kSize is both the number of cases and the side of the images, so a new case needs a larger
    // kSize. The finite motions are exactly representable as half floats, which the equality test
    // below relies on.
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
            // The row does not matter: column x holds case x from top to bottom, and the results
            // are read from the first row.
            object[y * kSize + x] = cases[x].texel;
        }
    }
    kwtest::Upload(instance, rig.scheduler, images.depth, Bytes(std::vector<float>(kSize * kSize, d)),
                   vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, rig.scheduler, images.object, Bytes(object), vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, rig.scheduler, images.out, std::vector<u8>(kSize * kSize * 4, 0),
                   vk::ImageLayout::eGeneral);

    // Records one pass, waits for it and reads the image back. The wait comes before the next run
    // because the runs write the same output image, so each result must be copied out first.
    const auto run = [&](vk::ImageView third, u32 mode) {
        m.RecordPass(rig.scheduler.CommandBuffer(), images.depth.view, images.out.view, third, mode, kSize, kSize);
        rig.scheduler.Finish();
        return Motion(rig, images);
    };
    // Mode 0 runs twice, with the depth view and then the object view in the third slot. Equal
    // images mean the third input has no influence in that mode.
    const auto camera = run(images.depth.view, 0);
    const auto ignored = run(images.object.view, 0);
    const auto merged = run(images.object.view, 1);
    Line("mode0_ignores", Bit(camera == ignored));
    for (u32 x = 0; x < kSize; ++x) {
        const std::array<float, 2> o{cases[x].texel[0], cases[x].texel[1]};
        const std::array<float, 2>& t = merged[x];
        // The camera is tested first, so a case whose object motion equalled the camera's would
        // print "camera". NaN equals nothing, so a NaN that got through in x_nan prints "other",
        // while an infinity that got through would print "object".
        Line(cases[x].name, t == camera[x] ? "camera" : t == o ? "object" : "other");
    }
    return 0;
}


// The overlay's scenarios. Cameras without rotation: the current one sits
// one unit along x from the previous one, so a surface at view depth 2
// moves by 4 pixels across 16 (proj x = 1) and the sky not at all.
constexpr u32 kSide = 16;
constexpr float kSurfaceDepth = 0.95f; // view depth 2 with proj (1, 1, 1, -0.1)
constexpr u32 kSkyRows = 4;

CameraMotion::Affine Translation(float x, float y, float z) {
    return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}}};
}

// Describes a one-level 2D image with tightly packed rows. The depth and stencil flags follow from
// the format and must agree with it, as Transfer picks the aspect to copy from is_depth. The
// images share one guest address, so they are told apart by slot id.
VideoCore::ImageInfo Describe(vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.levels = 1;
    info.pitch = width;
    const bool depth = format == vk::Format::eD32Sfloat || format == vk::Format::eD32SfloatS8Uint ||
                       format == vk::Format::eD24UnormS8Uint;
    info.props.is_depth = depth;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint || format == vk::Format::eD24UnormS8Uint;
    info.mips_layout[0].pitch = width;
    info.mips_layout[0].height = height;
    info.guest_address = 0x100000;
    info.guest_size = width * height * 4;
    return info;
}

// Adds texture-cache images to the rig, with ways to fill them, read them and run one overlay
// frame. The images live in textures, a member of the base, so the base destructor's wait covers
// them too.
struct OverlayRig : Rig {
    explicit OverlayRig(const Vulkan::Instance& instance_) : Rig(instance_) {}

    Common::SlotId Add(vk::Format format, u32 width, u32 height) {
        textures.images.emplace_back(instance, &runtime, textures.views, Describe(format, width, height));
        // Ids count from 1: the size after the insertion is the new id, and Get subtracts one.
        // Images are not removed, so an id stays good for the life of the rig.
        return Common::SlotId{static_cast<u32>(textures.images.size())};
    }
    VideoCore::Image& Get(Common::SlotId id) { return textures.images[id.index - 1]; }

    // Copies between an image's level 0 (one aspect) and the bytes, through
    // the runtime's own layout tracking.
    void Transfer(Common::SlotId id, std::vector<u8>& bytes, bool to_image) {
        // One routine serves both directions. The bytes must be the tightly packed texels of the
        // whole level, 4 bytes each for the aspect copied. The staging buffer is local, so the
        // wait for the GPU has to come before the function returns.
        VideoCore::Image& image = Get(id);
        kwtest::HostBuffer staging(instance.GetAllocator(), bytes.size(),
                                   vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst);
        if (to_image) {
            std::memcpy(staging.mapped, bytes.data(), bytes.size());
        }
        // The transition goes through the runtime so that the layout it tracks matches the real
        // one when the overlay uses the image next. The barrier is only queued until the flush,
        // which must come before the copy is recorded.
        runtime.Transit(&image, to_image ? vk::ImageLayout::eTransferDstOptimal : vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eCopy,
                        to_image ? vk::AccessFlagBits2::eTransferWrite : vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        vk::BufferImageCopy region{};
        const bool depth = image.info.props.is_depth;
        // A copy region names a single aspect, so for a format with stencil just the depth is
        // moved.
        region.imageSubresource = {depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{image.info.width, image.info.height, 1};
        if (to_image) {
            cmd.copyBufferToImage(staging.buffer, image.backing->image.image, vk::ImageLayout::eTransferDstOptimal,
                                  region);
        } else {
            cmd.copyImageToBuffer(image.backing->image.image, vk::ImageLayout::eTransferSrcOptimal, staging.buffer,
                                  region);
            // Makes the copied bytes visible to the host. Waiting for the queue to finish does not
            // do that by itself.
            const vk::MemoryBarrier2 host{vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                                          vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, host});
        }
        scheduler.Finish();
        if (!to_image) {
            // Needed where the memory is not host coherent: without it the CPU could read stale
            // cache lines.
            vmaInvalidateAllocation(instance.GetAllocator(), staging.memory, 0, VK_WHOLE_SIZE);
            std::memcpy(bytes.data(), staging.mapped, bytes.size());
        }
    }
    void Upload(Common::SlotId id, std::vector<u8> bytes) { Transfer(id, bytes, true); }
    std::vector<u8> Read(Common::SlotId id) {
        std::vector<u8> bytes(std::size_t{Get(id).info.width} * Get(id).info.height * 4);
        Transfer(id, bytes, false);
        return bytes;
    }
    // The first bytes of a saved frame.
    std::vector<u8> Saved(u32 index, std::size_t size) {
        kwtest::HostBuffer staging(instance.GetAllocator(), size, vk::BufferUsageFlagBits::eTransferDst);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        const vk::MemoryBarrier2 before{vk::PipelineStageFlagBits2::eComputeShader,
                                        vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eCopy,
                                        vk::AccessFlagBits2::eTransferRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, before});
        cmd.copyBuffer(motion.overlay_buffers[index]->Handle(), staging.buffer, vk::BufferCopy{0, 0, size});
        const vk::MemoryBarrier2 host{vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                                      vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, host});
        scheduler.Finish();
        vmaInvalidateAllocation(instance.GetAllocator(), staging.memory, 0, VK_WHOLE_SIZE);
        std::vector<u8> bytes(size);
        std::memcpy(bytes.data(), staging.mapped, size);
        return bytes;
    }

    // One frame's end: the cameras, the G-buffer depth, the display pass
    // and the flip of the display, whose texels are stored as `stored`.
    void Frame(Common::SlotId depth, Common::SlotId display, u32 toggles,
               vk::Format stored = vk::Format::eR8G8B8A8Unorm) {
        // Both cameras are written by hand instead of through OnConstants, so a frame does not
        // depend on what the ones before it left. The view of a camera at x = 1 moves the world by
        // -1, and its inverse moves it back by +1; the two must be kept in step.
        motion.previous.view = Translation(0, 0, 0);
        motion.previous.inverse_view = Translation(0, 0, 0);
        motion.previous.proj = {1, 1, 1, -0.1f};
        motion.previous.valid = true;
        motion.current.view = Translation(-1, 0, 0);
        motion.current.inverse_view = Translation(1, 0, 0);
        motion.current.proj = {1, 1, 1, -0.1f};
        motion.current.valid = true;
        motion.jitter[0] = {0.25f, -0.5f};
        motion.jitter[1] = {0.25f, 0.5f};
        // Marks the frame as having received its camera block, which these scenarios do not send.
        motion.captured = true;
        motion.OnGBufferPass(depth);
        // The toggles sit from bit 20 upward, so 0x4 becomes 0x400000. They are set before the
        // display pass and cleared after the flip, so both calls see them and the next scenario
        // starts without any.
        runtime_disabled_optimizations = u64{toggles} << 20;
        motion.OnDisplayPass(display);
        motion.OnFlip(display, stored);
        runtime_disabled_optimizations = 0;
        scheduler.Finish();
    }
};

// Rows 0 to 3 are at the far plane and the rest at one surface depth, so a picture shows both
// kinds of pixel.
std::vector<u8> DepthBytes(u32 side) {
    std::vector<float> depth(side * side);
    for (u32 y = 0; y < side; ++y) {
        for (u32 x = 0; x < side; ++x) {
            depth[y * side + x] = y < kSkyRows ? 1.0f : kSurfaceDepth;
        }
    }
    return Bytes(depth);
}

// A picture that differs from frame to frame (`seed`).
std::vector<u8> Picture(u32 width, u32 height, u32 seed) {
    std::vector<u8> bytes(width * height * 4);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            u8* t = &bytes[(y * width + x) * 4];
            t[0] = static_cast<u8>(x * 16 + seed * 7);
            t[1] = static_cast<u8>(y * 16 + seed * 3);
            t[2] = static_cast<u8>(40 + seed * 50);
            t[3] = static_cast<u8>(200 + seed);
        }
    }
    return bytes;
}

void Dump(const char* name, const std::vector<u8>& bytes) {
    std::string text;
    for (const u8 b : bytes) {
        text += " " + std::to_string(b);
    }
    std::printf("%s%s\n", name, text.c_str());
}

// Per view: the picture before the pass and the image after it, as lines
// the test compares with its own expectation.
// Whole-buffer fills with zero, counted on their way to the driver.
u32 zero_fills = 0;
// The driver's own function, kept so that the counting replacement can pass the calls on. It and
// the counter are globals because the replacement must be a plain function pointer and can capture
// nothing.
PFN_vkCmdFillBuffer fwd_fill = nullptr;

// Replaces vkCmdFillBuffer in the dispatcher. It must run after the instance has loaded the table
// and before the rig whose fills are to be counted. It must run once: a second call would store
// the replacement as the function to forward to, and the next fill would call itself without end.
void CountZeroFills() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    fwd_fill = d.vkCmdFillBuffer;
    d.vkCmdFillBuffer = [](VkCommandBuffer c, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, uint32_t data) {
        zero_fills += offset == 0 && size == VK_WHOLE_SIZE && data == 0;
        fwd_fill(c, buffer, offset, size, data);
    };
}

// With `first4` only one frame, in mode 4, on the zero-filled buffers.
int OverlayViews(const Vulkan::Instance& instance, bool first4) {
    // Comes before the rig, so fills recorded while it is built are counted.
    CountZeroFills();
    OverlayRig rig(instance);
    std::printf("zero_fills %u\n", zero_fills);
    const Common::SlotId depth = rig.Add(vk::Format::eD32Sfloat, kSide, kSide);
    const Common::SlotId display = rig.Add(vk::Format::eR8G8B8A8Unorm, kSide, kSide);
    rig.Upload(depth, DepthBytes(kSide));
    // Runs one frame and prints the picture before, the image after, the buffer index on both
    // sides of the frame, and whether the buffer at the old index now holds the untouched picture.
    // The index is read before Frame because the pass may change it. The seeds differ between
    // frames, so a picture left from an earlier one cannot pass for this one.
    const auto frame = [&](const char* name, u32 toggles, u32 seed) {
        const std::vector<u8> before = Picture(kSide, kSide, seed);
        rig.Upload(display, before);
        const u32 index = rig.motion.overlay_index;
        rig.Frame(depth, display, toggles);
        Dump((std::string(name) + "_before").c_str(), before);
        Dump((std::string(name) + "_after").c_str(), rig.Read(display));
        std::printf("%s_index %u %u saved %d\n", name, index, rig.motion.overlay_index,
                    rig.Saved(index, before.size()) == before ? 1 : 0);
    };
    // A process of its own for mode 4, since any frame run before it would already have filled a
    // buffer.
    if (first4) {
        frame("first4", 0x8, 2);
        return 0;
    }
    // The first reprojection reads a zero-filled buffer.
    frame("first3", 0x4, 1);
    frame("mode0", 0x0, 3);
    frame("mode1", 0x1, 4);
    frame("mode2", 0x2, 5);
    frame("mode3", 0x4, 6);
    frame("mode4", 0x8, 7);
    // Without the previous camera the pass does not run and the index stays.
    const u32 index = rig.motion.overlay_index;
    // Done by hand, as Frame would mark the previous camera valid again. The rest is set up as for
    // a normal frame, so the missing previous camera is the one reason not to draw.
    rig.Upload(display, Picture(kSide, kSide, 8));
    rig.motion.captured = true;
    rig.motion.current.valid = true;
    rig.motion.previous.valid = false;
    rig.motion.OnGBufferPass(depth);
    rig.motion.OnDisplayPass(display);
    rig.motion.OnFlip(display, vk::Format::eR8G8B8A8Unorm);
    rig.scheduler.Finish();
    std::printf("no_overlay index %u %u untouched %d\n", index, rig.motion.overlay_index,
                rig.Read(display) == Picture(kSide, kSide, 8) ? 1 : 0);
    std::printf("touches %u\n", rig.textures.touches);
    return 0;
}

// The raw-depth view over displays of every layout video out shows: the
// words of a surface texel and a sky texel after the pass, as stored.
int OverlayLayouts(const Vulkan::Instance& instance) {
    OverlayRig rig(instance);
    const Common::SlotId depth = rig.Add(vk::Format::eD32Sfloat, kSide, kSide);
    rig.Upload(depth, DepthBytes(kSide));
    struct Case {
        const char* name;
        vk::Format image;
        vk::Format stored;
    };
    // The image format and the stored format are given apart: bgra_srgb is an R8G8B8A8 image whose
    // texels are laid out as B8G8R8A8, which is known only from the format handed to the flip.
    const Case cases[] = {
        {"rgba_srgb", vk::Format::eR8G8B8A8Srgb, vk::Format::eR8G8B8A8Srgb},
        {"bgra_srgb", vk::Format::eR8G8B8A8Srgb, vk::Format::eB8G8R8A8Srgb},
        {"a2rgb10", vk::Format::eA2R10G10B10UnormPack32, vk::Format::eA2R10G10B10UnormPack32},
        {"a2bgr10", vk::Format::eA2B10G10R10UnormPack32, vk::Format::eA2B10G10R10UnormPack32},
    };
    for (const Case& c : cases) {
        const Common::SlotId display = rig.Add(c.image, kSide, kSide);
        rig.Upload(display, Picture(kSide, kSide, 1));
        rig.Frame(depth, display, 0x1, c.stored);
        const std::vector<u8> after = rig.Read(display);
        u32 surface = 0;
        u32 sky = 0;
        // Texel (8, 8) lies below the four sky rows and texel (8, 1) within them. With 4 bytes a
        // texel they start at bytes 544 and 96.
        std::memcpy(&surface, &after[(8 * kSide + 8) * 4], 4);
        std::memcpy(&sky, &after[(1 * kSide + 8) * 4], 4);
        std::printf("%s surface %08x sky %08x\n", c.name, surface, sky);
    }
    return 0;
}

// Frames that must be skipped: the line once, the image untouched, the
// index unchanged.
int OverlaySkip(const Vulkan::Instance& instance, bool large) {
    OverlayRig rig(instance);
    // Runs a frame between a marker and a result line, so a message from the pass can be matched
    // to its case. Where read is false the picture is neither filled nor compared and the last
    // figure is 1 regardless; such cases are judged by the index and the messages.
    const auto check = [&](const char* name, Common::SlotId depth, Common::SlotId display, bool read) {
        std::printf("-- %s\n", name);
        std::vector<u8> before;
        if (read) {
            before = Picture(rig.Get(display).info.width, rig.Get(display).info.height, 1);
            rig.Upload(display, before);
        }
        rig.Frame(depth, display, 0);
        std::printf("%s index %u untouched %d\n", name, rig.motion.overlay_index,
                    !read || rig.Read(display) == before ? 1 : 0);
    };
    if (large) {
        // One row more than 3840x2160. It is run alone, in a command of its own.
        const Common::SlotId depth = rig.Add(vk::Format::eD32Sfloat, 3840, 2161);
        const Common::SlotId display = rig.Add(vk::Format::eR8G8B8A8Unorm, 3840, 2161);
        check("large", depth, display, false);
        return 0;
    }
    const Common::SlotId d24 = rig.Add(vk::Format::eD24UnormS8Uint, 1920, 1080);
    const Common::SlotId wide = rig.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080);
    const Common::SlotId depth = rig.Add(vk::Format::eD32SfloatS8Uint, kSide, kSide);
    const Common::SlotId display = rig.Add(vk::Format::eR8G8B8A8Unorm, kSide, kSide);
    const Common::SlotId other_size = rig.Add(vk::Format::eR8G8B8A8Unorm, kSide, kSide * 2);
    check("d24", d24, wide, false);
    // Changes just the recorded usage, not the Vulkan image, so the same image can serve the later
    // cases once the flag is put back.
    rig.Get(display).usage_flags &= ~vk::ImageUsageFlags{vk::ImageUsageFlagBits::eStorage};
    check("no_storage", depth, display, true);
    rig.Get(display).usage_flags |= vk::ImageUsageFlagBits::eStorage;
    check("other_size", depth, other_size, true);
    VideoCore::ImageInfo four = Describe(vk::Format::eD32Sfloat, kSide, kSide);
    four.num_samples = 4;
    four.num_fragments = 4;
    // Added directly, because Add has no sample count. The backing's count is printed to show that
    // the image really is multisampled and the case tests what it says.
    rig.textures.images.emplace_back(instance, &rig.runtime, rig.textures.views, four);
    const Common::SlotId multisampled{static_cast<u32>(rig.textures.images.size())};
    std::printf("multisampled backing %u\n", rig.Get(multisampled).backing->num_samples);
    check("multisampled", multisampled, display, true);
    // The same images drawn at last: a D32 depth with stencil is taken.
    rig.Upload(depth, DepthBytes(kSide));
    check("drawn", depth, display, false);
    return 0;
}

// 200 overlays at 8x8; the camera block printed at the 200th only.
int OverlayPrint(const Vulkan::Instance& instance) {
    OverlayRig rig(instance);
    const Common::SlotId depth = rig.Add(vk::Format::eD32Sfloat, 8, 8);
    const Common::SlotId display = rig.Add(vk::Format::eR8G8B8A8Unorm, 8, 8);
    rig.Upload(depth, std::vector<u8>(8 * 8 * 4, 0));
    for (u32 i = 1; i <= 200; ++i) {
        if (i == 200) {
            std::printf("-- 200\n");
        }
        CameraMotion& m = rig.motion;
        m.previous.view = Translation(0, 0, -2);
        m.previous.inverse_view = Translation(0, 0, 2);
        m.previous.proj = {1.5f, 2.5f, 1.0f, -0.2f};
        m.previous.valid = true;
        // A quarter turn about z with a translation, so that a matrix printed transposed or
        // inverted would look different. The inverse has the transposed rotation, and its last
        // column is minus that rotation applied to (-1, 0.5, 0), which is (0.5, 1, 0), the
        // camera's position.
        m.current.view = {{{0, 1, 0, -1}, {-1, 0, 0, 0.5f}, {0, 0, 1, 0}}};
        m.current.inverse_view = {{{0, -1, 0, 0.5f}, {1, 0, 0, 1}, {0, 0, 1, 0}}};
        m.current.proj = {1.25f, 2.0f, 1.0f, -0.1f};
        m.current.valid = true;
        m.captured = true;
        m.OnGBufferPass(depth);
        m.OnDisplayPass(display);
        m.OnFlip(display, vk::Format::eR8G8B8A8Unorm);
        rig.scheduler.Finish();
    }
    std::printf("-- end index %u\n", rig.motion.overlay_index);
    return 0;
}

} // namespace

// Runs one command per process, so no state carries over between them. The instance is made before
// the name is looked at, so even a wrong name needs a working device. An unknown or absent command
// returns 2, while the commands themselves return 0 whatever they print.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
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
    } else if (command == "overlay_layouts") {
        status = OverlayLayouts(instance);
    } else if (command == "overlay") {
        status = OverlayViews(instance, false);
    } else if (command == "overlay_first4") {
        status = OverlayViews(instance, true);
    } else if (command == "skip") {
        status = OverlaySkip(instance, false);
    } else if (command == "skip_large") {
        status = OverlaySkip(instance, true);
    } else if (command == "print") {
        status = OverlayPrint(instance);
    } else {
        std::fprintf(stderr, "usage: vk_camera_motion_probe construct|capture|pure|motion|merge|overlay|overlay_first4|skip|skip_large|print\n");
    }
    std::fflush(stdout);
    return status;
}
