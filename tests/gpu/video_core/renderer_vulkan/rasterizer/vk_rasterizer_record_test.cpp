// Draw and dispatch recording: the binding rules and small decisions as
// tables, and on the device the recorded command calls, bindings and
// frame bookkeeping, each scenario in a fresh process with the validation
// layer on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "vk_probe_run.h"

namespace {

// The shared bindings object carries the next free slot from call to call. Registers 1 and 3 of
// the first stage give 12 and 14 in slots 0 and 1, the stage with an empty mask takes none, and
// registers 0 and 4 of the last give 21 and 25 in slots 2 and 3. Slot 4 stays 0.
TEST(RecordRules, PushUdFillsConsecutiveSlotsAcrossStages) {
    const std::array<u32, 16> fs_ud{11, 12, 13, 14};
    const std::array<u32, 16> vs_ud{21, 22, 23, 24, 25};
    Shader::Info fs;
    fs.ud_mask = 0b1010; // registers 1 and 3
    Shader::Info none;
    Shader::Info vs;
    vs.ud_mask = 0b10001; // registers 0 and 4
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    EXPECT_TRUE(Vulkan::PushUd(fs, fs_ud, bindings, push));
    EXPECT_TRUE(Vulkan::PushUd(none, {}, bindings, push));
    EXPECT_EQ(bindings.user_data, 2u);
    EXPECT_TRUE(Vulkan::PushUd(vs, vs_ud, bindings, push));
    EXPECT_EQ(bindings.user_data, 4u);
    EXPECT_EQ((std::vector<u32>{push.ud_regs[0], push.ud_regs[1], push.ud_regs[2], push.ud_regs[3], push.ud_regs[4]}),
              (std::vector<u32>{12, 14, 21, 25, 0}));

    // A register past 15 is refused; slots from the seventeenth on count and
    // are not written (those registers come from the flat buffer).
    Shader::Info high;
    high.ud_mask = 1u << 16;
    Shader::Backend::Bindings fresh{};
    EXPECT_FALSE(Vulkan::PushUd(high, {}, fresh, push));
    // Starts with slot 15 as the next free one. Register 0, value 21, takes it; register 4 raises
    // the count to 17 but has no slot to go to.
    Shader::Backend::Bindings full{0, 0, 15};
    Shader::PushData expected = push;
    expected.ud_regs[15] = 21;
    EXPECT_TRUE(Vulkan::PushUd(vs, vs_ud, full, push));
    EXPECT_EQ(full.user_data, 17u);
    // The whole block is compared, not just the register array, so a write past slot 15 into the
    // members behind it would be noticed.
    EXPECT_EQ(std::memcmp(&expected, &push, sizeof(push)), 0) << "only slot 15 written";
}

// Buffers are added up over the stages and 40 is the most that fits, whether split 20 and 20 or
// all in one stage; 41 does not. User-data registers never make a load too large, as the rows with
// 16 and 24 show.
TEST(RecordRules, StageLoadFitsTheFixedCapacities) {
    struct Case {
        u32 buffers_a;
        u32 buffers_b;
        u32 ud_a;
        u32 ud_b;
        bool fits;
    };
    const Case cases[] = {
        {20, 20, 0xFF, 0xFF, true},
        {21, 20, 0, 0, false},
        {0, 0, 0xFFFF, 0xFF, true}, // 24 user-data slots: the rest come from flat buffers
        {40, 0, 0xFFFF, 0, true},
    };
    for (const Case& c : cases) {
        Shader::Info a;
        Shader::Info b;
        for (u32 i = 0; i < c.buffers_a; ++i) {
            a.buffers.push_back({});
        }
        for (u32 i = 0; i < c.buffers_b; ++i) {
            b.buffers.push_back({});
        }
        a.ud_mask = c.ud_a;
        b.ud_mask = c.ud_b;
        // The null entry stands for an unused stage and must be skipped.
        const std::array<const Shader::Info*, 3> stages{&a, nullptr, &b};
        EXPECT_EQ(Vulkan::CountStageLoad(stages).Fits(), c.fits) << c.buffers_a << " " << c.buffers_b;
    }
}

// Stencil counts by itself, even with no depth target. Depth counts only if test (2) and write (4)
// are both set, hence 6, and the target has both an address and a valid format.
TEST(RecordRules, DepthOrStencilWritesAndFullFrame) {
    struct Case {
        u32 depth_control;
        u32 z_read_base;
        u32 z_info;
        bool writes;
    };
    const Case cases[] = {
        {1, 0, 0, true},        // stencil on
        {6, 0x800, 3, true},    // depth test and write on a target
        {6, 0, 3, false},       // no depth target
        {6, 0x800, 0, false},   // invalid format
        {2, 0x800, 3, false},   // test without write
        {0, 0x800, 3, false},
    };
    for (const Case& c : cases) {
        // The register array reaches beyond index 0xA200, well over 100 KiB, so it is kept off the
        // stack.
        auto regs = std::make_unique<AmdGpu::Regs>();
        regs->reg_array[0xA200] = c.depth_control;
        regs->reg_array[0xA012] = c.z_read_base;
        regs->reg_array[0xA010] = c.z_info;
        EXPECT_EQ(Vulkan::DrawWritesDepthOrStencil(*regs), c.writes) << c.depth_control;
    }
    // The arguments are half the viewport's width and height. The sign is ignored, since a flipped
    // viewport covers the same area, and a small shortfall is tolerated: 959.8 passes for 960,
    // 959.7 does not. Both axes have to pass.
    EXPECT_TRUE(Vulkan::FullFrameViewport(959.8f, 540.0f));
    EXPECT_TRUE(Vulkan::FullFrameViewport(-959.8f, -540.0f));
    EXPECT_FALSE(Vulkan::FullFrameViewport(959.7f, 540.0f));
    EXPECT_FALSE(Vulkan::FullFrameViewport(959.8f, 539.7f));
}

TEST(RecordRules, LagLineListsNonZeroLagsInOrder) {
    // The index is the lag in frames and the value is how often it was seen. Index 1 has a count
    // of 0 and is therefore left out of the line.
    std::array<u64, 17> histogram{};
    histogram[0] = 590;
    histogram[2] = 10;
    EXPECT_EQ(Vulkan::FormatLagLine(histogram), "GPU lag at frame start (frames not finished: count): 0:590 2:10\n");
}

// Each entry of lines must match up to the end of a printed line, while err_texts are fragments
// looked for in both output streams.
struct Scenario {
    std::string command;
    std::vector<std::string> env;
    std::vector<std::string> lines;
    std::vector<std::string> err_texts;
};

void Expect(const Scenario& s) {
    const kwtest::Result r = RunProbe({s.command}, s.env);
    // A failed ASSERT leaves only this helper, so a test that calls it twice still runs its second
    // scenario.
    ASSERT_EQ(r.status, 0) << s.command << "\n" << r.out << r.err;
    // Compared with an empty list rather than tested for emptiness, so a failure prints the
    // layer's messages.
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << s.command;
    for (const std::string& line : s.lines) {
        // The newline keeps a longer number from matching: "same_buffer_frames 1" is not found in
        // "same_buffer_frames 10".
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << s.command << ": " << line << "\n" << r.out;
    }
    for (const std::string& text : s.err_texts) {
        EXPECT_NE((r.out + r.err).find(text), std::string::npos) << s.command << ": " << text;
    }
}

// Returns the count as text so that it can be compared directly with a string literal.
std::string Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return std::to_string(n);
}

TEST(RecordDevice, BindingOrderOffsetsNullAndHostBuffers) {
    // 18446744073709551615 is VK_WHOLE_SIZE, the range Vulkan requires with a null buffer. It
    // appears for the buffer without records and for the clip planes while none is enabled. The
    // written offset 1024 is guest offset 0x400.
    Expect({"binding",
            {},
            {"writes 4",
             // Fragment first from binding 0: the misaligned buffer at the
             // aligned offset with range 16 + 2, the empty one null.
             "write0 0 1 18", "write1 1 0 18446744073709551615", "write2 2 0 18446744073709551615",
             "write3 3 1 32", "written_offset 1024", "ud 11 12 21 0", "buf_offsets 2 0 0 0", "aligned_offset 1", "gpu_writes 1",
             "graphics_stage 1", "gpu_write_range 1", "clip_planes 1 96", "overfull_recorded 2", "overfull_marks 0"},
            {"Buffer binding in shader 0xf5 isn't dword aligned"}});
}

TEST(RecordDevice, DrawCommandsFramesSquaringAndStrides) {
    // Indirect calls list the command offset, the count offset, the largest draw count and the
    // stride: 2048 and 2304 are guest offsets 0x800 and 0x900.
    Expect({"draws",
            {},
            {"no_instances draw 3 1 0 0", "fetch_offsets draw 3 2 7 5", "register_offset draw 3 2 9 5",
             "same_buffer_frames 1", "other_buffer_frames 2", "camera_frames 4", "display_pass_ended 1",
             "squared_draws 4", "stencil_draws 8", "stride_32 draw_indirect 2048 0 4 32", "stride_32_span 112",
             "stride_18_recorded 0", "indexed_count draw_indexed_indirect_count 2048 2304 2 20"},
            {"Scaled MIN/MAX blend not squared: the draw writes depth or stencil", "stride 18 dropped"}});
}

TEST(RecordDevice, SquarePassSwitch) {
    struct Case {
        std::vector<std::string> env;
        const char* squared;
    };
    // Squaring is on by default, and a value beginning with 0 turns it off, "0ff" included. The
    // word "off" does not, so it still gives the four trace lines of two passes.
    for (const Case& c : {Case{{}, "squared_draws 4"}, Case{{"KW_SQUARE_PASS=1"}, "squared_draws 4"},
                          Case{{"KW_SQUARE_PASS=off"}, "squared_draws 4"}, Case{{"KW_SQUARE_PASS=0"}, "squared_draws 2"},
                          Case{{"KW_SQUARE_PASS=0ff"}, "squared_draws 2"}}) {
        const kwtest::Result r = RunProbe({"draws"}, c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(c.squared) + "\n"), std::string::npos) << r.out;
    }
    // The warning is logged once however many stencil draws are squared.
    const kwtest::Result r = RunProbe({"draws"});
    // The scenario makes two stencil draws with the squaring variant set, so a warning for each
    // draw would count 2.
    EXPECT_EQ(Count(r.out + r.err, "Scaled MIN/MAX blend not squared"), "1");
}

TEST(RecordDevice, JitterAndFullFrame) {
    Expect({"jitter",
            {},
            {"six 0", "seven 1", "two_instances 1", "indirect 1", "after_upscale 0", "full_frame_1 1",
             "full_frame_0 0"},
            {}});
}

TEST(RecordDevice, DispatchStoresIndicesWithBarriersAndLabels) {
    // With full barriers on, each dispatch is enclosed by a barrier before and after, so the last
    // call of the indirect one is a barrier as well.
    Expect({"dispatches",
            {"KW_FULL_BARRIERS=1"},
            {"dispatch_calls barrier,bind compute,dispatch 2 1 1,barrier", "stored_indices 1",
             "label dispatch cs 00000000000000c5 (2x1x1 groups)", "timestamps 2", "compute_stage 1", "copy_shader_recorded 0",
             "pass_open_after_indirect 0", "indirect_calls barrier"},
            {}});
    // Without the variable the barriers are gone. The calls follow the fact's name directly, so a
    // barrier ahead of the bind would break the match. 8192 is guest offset 0x2000, where the
    // group counts lie.
    Expect({"dispatches", {}, {"dispatch_calls bind compute,dispatch 2 1 1", "indirect_calls dispatch_indirect 8192"}, {}});
}

TEST(RecordDevice, LagLinesAtFrames600And1200) {
    // The probe runs to frame 1200, which takes in both reporting points, so exactly two lines are
    // expected. Without the variable no line appears, but frames must still be counted to 1200.
    const kwtest::Result on = RunProbe({"lag"}, {"KW_BUFFER_STATS=1"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(Count(on.out, "GPU lag at frame start (frames not finished: count):"), "2") << on.out;
    EXPECT_NE(on.out.find("frames 1200\n"), std::string::npos);
    const kwtest::Result off = RunProbe({"lag"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(Count(off.out, "GPU lag"), "0");
    EXPECT_NE(off.out.find("frames 1200\n"), std::string::npos);
}

} // namespace
