// The draw filter: its decision from the registers as a table, and on the
// device the filters' agreement, the traces and labels, the fix-up passes
// read back and the compute host replacements, each scenario in a fresh
// process with the validation layer on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sanitizer.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_filter.h"
#include "vk_probe_run.h"

namespace {

using Vulkan::FilterAction;
using AmdGpu::Reg;
using namespace Vulkan::TargetRegs;
using namespace Vulkan::FilterRegs;

// Needs no device: DecideFilter works from a register block filled in by hand. The table fixes the
// precedence as well as the single cases, for example that eliminate wins over primitive type 0
// and that the override bits count in mode 0 but not in mode 1.
TEST(DrawFilter, DecisionFromTheRegisters) {
    // A copy of an aspect needs its dirty and its valid bit together: depth pairs 27 with 29,
    // stencil 28 with 30.
    constexpr u32 kZDirty = 1u << 27;
    constexpr u32 kStencilDirty = 1u << 28;
    constexpr u32 kZValid = 1u << 29;
    constexpr u32 kStencilValid = 1u << 30;
    struct Case {
        const char* what;
        u32 mode;
        u32 primitive;
        u32 override_bits;
        // Makes the write bases equal to the read bases. A copy onto itself is pointless, so even
        // with all four bits set the draw goes through.
        bool equal_bases;
        FilterAction action;
        bool depth;
        bool stencil;
    };
    const Case cases[] = {
        {"ordinary", 1, 4, 0, false, FilterAction::Draw, false, false},
        {"eliminate", 2, 4, 0, false, FilterAction::EliminateFastClear, false, false},
        {"eliminate before primitive none", 2, 0, 0, false, FilterAction::EliminateFastClear, false, false},
        {"fmask", 5, 4, 0, false, FilterAction::FmaskDecompress, false, false},
        {"resolve", 3, 4, 0, false, FilterAction::Resolve, false, false},
        {"primitive none", 1, 0, 0, false, FilterAction::PrimitiveNone, false, false},
        {"mode 6 draws", 6, 4, 0, false, FilterAction::Draw, false, false},
        {"depth copy", 0, 4, kZDirty | kZValid, false, FilterAction::OverrideCopy, true, false},
        {"stencil copy", 0, 4, kStencilDirty | kStencilValid, false, FilterAction::OverrideCopy, false, true},
        {"both", 0, 4, kZDirty | kZValid | kStencilDirty | kStencilValid, false, FilterAction::OverrideCopy, true,
         true},
        {"valid without dirty", 0, 4, kZValid, false, FilterAction::Draw, false, false},
        {"equal bases", 0, 4, kZDirty | kZValid | kStencilDirty | kStencilValid, true, FilterAction::Draw, false,
         false},
        {"override with normal output", 1, 4, kZDirty | kZValid, false, FilterAction::Draw, false, false},
    };
    for (const Case& c : cases) {
        // A fresh block for each row, so no register carries over from the row before. It is
        // large, hence on the heap.
        auto regs = std::make_unique<AmdGpu::Regs>();
        regs->reg_array[RegNumber(Reg::CB_COLOR_CONTROL)] = c.mode << 4;
        regs->reg_array[RegNumber(Reg::VGT_PRIMITIVE_TYPE)] = c.primitive;
        regs->reg_array[RegNumber(Reg::DB_RENDER_OVERRIDE)] = c.override_bits;
        // Depth and stencil are both present in each row, so the override bits and the bases alone
        // decide whether there is a copy.
        regs->reg_array[RegNumber(Reg::DB_Z_INFO)] = 3;
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_info)] = 1;
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] = 0x5000;
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base)] = 0x5800;
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base)] = c.equal_bases ? 0x5000 : 0x6000;
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base)] = c.equal_bases ? 0x5800 : 0x6800;
        const Vulkan::FilterDecision d = Vulkan::DecideFilter(*regs);
        // EXPECT keeps the loop going after a mismatch, and the row's name tells which case
        // failed.
        EXPECT_EQ(d.action, c.action) << c.what;
        EXPECT_EQ(d.depth, c.depth) << c.what;
        EXPECT_EQ(d.stencil, c.stencil) << c.what;
    }
}

// 0x1234 shifted left by 8 gives 0x123400. The view's low byte, 0xAB, is ignored until bit 7 of
// the info word is set; then it fills the low address byte and gives 0x1234AB. The first check
// relies on a new register block having that bit clear.
TEST(DrawFilter, LinearGeneralTargetsAddTheViewByte) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->reg_array[RegNumber(Reg::CB_COLOR_BASE)] = 0x1234;
    regs->reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorViewOffset] = 0xAB;
    EXPECT_EQ(Vulkan::ColorTargetAddress(*regs, 0), 0x123400u);
    regs->reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorInfoOffset] = 1u << 7;
    EXPECT_EQ(Vulkan::ColorTargetAddress(*regs, 0), 0x1234ABu);
}

// The extras go after the defaults, so a variable named twice, such as KW_VK_MARKERS set to 0 and
// then 1, relies on the later entry winning.
std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"KW_SCENE_SIZE=", "KW_ASPECT=", "KW_NULL_GPU=0", "KW_VK_MARKERS=0", "KW_DRAW_PIPE=0",
                                    kwtest::kDriverLeaksEnv};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The layer's messages of a run whose log threshold is trace: its verbose
// chatter is no fault.
std::vector<std::string> Faults(const std::string& err) {
    std::vector<std::string> found;
    for (const std::string& line : LayerMessages(err)) {
        // Only these three levels are dropped. A message with any other tag, or with none, counts
        // as a fault.
        if (line.find("<Trace>") == std::string::npos && line.find("<Debug>") == std::string::npos &&
            line.find("<Info>") == std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The sweep covers 384 register states in one process. The probe also prints how many were
// ordinary draws, but that number is not checked here.
TEST(DrawFilter, PassesFilterAgreesWithoutSideEffects) {
    // 6 modes x 2 types x 16 override combinations x 2 base choices: modes 1
    // and 6 with a primitive draw unless the override copies (mode 0 only).
    ExpectProbe({"agree", Env(), {"mismatches 0", "side_effects 0"}});
}

// Run by hand rather than through ExpectProbe, because the probe logs at trace level: the layer's
// messages have to be filtered, and the traces looked up in stderr.
TEST(DrawFilter, TracesAndLabels) {
    const kwtest::Result r = RunProbe({"labels"}, Env({"KW_VK_MARKERS=1"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Faults(r.err), std::vector<std::string>{});
    for (const char* trace : {"FMask decompression pass skipped", "Resolve pass", "Primitive type 'None' skipped",
                              "Performing depth-stencil override copy"}) {
        EXPECT_NE(r.err.find(trace), std::string::npos) << trace << "\n" << r.err;
    }
    // Labels are matched as whole lines and carry full addresses, the register bases times 256:
    // colour base 0x1000 appears as 0x100000 and depth read base 0x5000 as 0x500000. Markers must
    // be on in the environment for them to be emitted.
    for (const char* label : {"label FmaskDecompress", "label EliminateFastClear:MRT=0x100000:M=0x20000",
                              "label Resolve:MRT0=0x100000:MRT1=0x200000", "label PrimitiveTypeNone",
                              "label DepthStencilCopy:DR=0x500000:SR=0x580000:DW=0x600000:SW=0x680000"}) {
        EXPECT_TRUE(HasLine(r.out, label)) << label << "\n" << r.out;
    }
}

// mask_after 3 is 0b1111 less slices 2 and 3 of the view, and 4278255360 is 0xFF00FF00, the clear
// word in the register. The later facts check that a slice is cleared once and that slice numbers
// wrap at 32.
TEST(DrawFilter, EliminateClearsThePendingSlicesOnce) {
    ExpectProbe({"eliminate",
                 Env(),
                 {"no_pending_draws 0", "no_pending_clears 0", "mask_after 3", "layers_ok 1",
                  "cleared_texel 4278255360", "second_pass_clears 0", "bit1_clear_untouched 1", "bit1_set_consumed 0",
                  "reversed_range_mask 8"}});
}

// 4294902015 is 0xFFFF00FF, the magenta of the four-sample source. In the copy, aspect 4 is
// stencil alone; the second copy takes depth, so the stencil stays 7 although the source then
// holds 3.
TEST(DrawFilter, ResolveAndStencilOnlyOverrideCopy) {
    ExpectProbe({"resolve", Env(), {"resolve_draws 0", "resolved_texel 4294902015"}});
    ExpectProbe({"override-copy",
                 Env(),
                 {"copy_draws 0", "copied_aspects 4", "dest_depth_kept 1", "dest_stencil 7", "depth_copy_draws 0",
                  "depth_copied 1", "stencil_kept 7"}});
}

TEST(DrawFilter, ComputeHostReplacements) {
    const kwtest::Result r = RunProbe({"compute"}, Env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Faults(r.err), std::vector<std::string>{});
    // The dispatch counts are running totals: 0 after the copy, 1 for the wrong size, still 1
    // after the real clear, 2 for the unmapped value, still 2 after the metadata update and 3 for
    // the xor. The texels are green, 0xFF00FF00, and then red, 0xFF0000FF.
    for (const char* line : {"copy_dispatches 0", "copied_texel 4278255360", "clear_wrong_size_dispatches 1",
                             "clear_dispatches 1", "cleared_texel 4278190335", "unmapped_value_dispatches 2",
                             "meta_dispatches 2", "meta_mask 4294967295", "xor_dispatches 3", "xor_mask 5"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_NE(r.err.find("Metadata update skipped"), std::string::npos) << r.err;
}

} // namespace
