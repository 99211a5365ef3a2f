/*
 * Binds shader stages by turning a game's register block into register packets in the game's
 * command buffer. Each exported function passes through GNM_WRITER_ENTRY to a writer here, which
 * checks the buffer and its size, then the block through AcceptBlock, and stores only after all
 * checks pass. Vertex and pixel packets come from EmitVs and EmitPs; the other stages are written
 * out here. Set and Update forms share one template, whose carry flag picks real context-register
 * packets or NOPs of the same length. The two primitive-group writers take no block and ask
 * NeoMode which register to write.
 */
#include "core/libraries/gnmdriver/shader_writers.h"

#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/pm4_writers.h"
#include "core/libraries/gnmdriver/shader_writers_internal.h"
#include "core/libraries/gnmdriver/writer_mode.h"

namespace Libraries::GnmDriver {

namespace {

// The bits a modifier may set, and the bits of w2 it keeps.
struct ModifierRule {
    u32 allowed;
    // Clears the modifier's field in w2 before the new bits are ORed in; in the three rules below
    // it is the exact complement of `allowed`.
    u32 mask;
    u32 narrow_mask; // when the modifier has no bit outside 0x3C0; 0: none
    const char* message;
};
constexpr ModifierRule kVsModifier{0x030003C0, 0xFCFFFC3F, 0, "Invalid modifier mask"};
// A modifier of 0x40 stays inside 0x3C0, so the narrow mask keeps bits 24 and 25: w2 0x03000080
// becomes 0x03000040. Under kVsModifier the same call gives 0x40.
constexpr ModifierRule kLsModifier{0x030003C0, 0xFCFFFC3F, 0xFFFFFC3F, "Invalid modifier mask"};
constexpr ModifierRule kCsModifier{0x3C0, 0xFFFFFC3F, 0, "Invalid modifier mask."};

// Only picks the wording of RefuseBlock's messages; no check and no packet depends on it.
enum class Family { Graphics, Pixel, Compute };

// The message of a refused block, in the order the checks are made: the
// block, the modifier, the program address's high word.
[[gnu::cold, gnu::noinline]] bool RefuseBlock(const u32* regs, Family family, const ModifierRule* rule, u32 modifier) {
    // Tests again what AcceptBlock tested in one condition, in the same order, to find which
    // message applies. The last branch needs no test: only a non-zero w1 is left.
    if (!regs) {
        LOG_ERROR(kLogClass, "{}",
                  family == Family::Compute ? "Null pointer in shader registers." : "Null pointer passed as argument");
    } else if (rule && (modifier & ~rule->allowed)) {
        LOG_ERROR(kLogClass, "{}", rule->message);
    } else {
        LOG_ERROR(kLogClass, "{}", family == Family::Graphics ? "Invalid shader address" : "Invalid shader address.");
    }
    return false;
}

// The setters' checks after the buffer's: the block, the modifier and the
// program address's high word. False (after its message) when refused; `w2`
// gets the resource word with the modifier applied. Inline: every setter
// runs it.
[[gnu::always_inline]] inline bool AcceptBlock(const u32* regs, Family family, const ModifierRule* rule, u32 modifier,
                                               u32& w2) {
    // The null test must come first, since the last test reads the block. A null rule means the
    // stage takes no modifier, so `modifier` is then ignored.
    if (!regs || (rule && (modifier & ~rule->allowed)) || regs[1] != 0) [[unlikely]] {
        return RefuseBlock(regs, family, rule, modifier);
    }
    w2 = regs[2];
    // A zero modifier leaves w2 as the game gave it; it does not clear the field.
    if (rule && modifier != 0) {
        const u32 mask = rule->narrow_mask != 0 && (modifier & ~0x3C0u) == 0 ? rule->narrow_mask : rule->mask;
        w2 = (w2 & mask) | modifier;
    }
    return true;
}

// Whole slot sizes: a register packet is 2 dwords plus its values, and the closing NOP is 12. For
// ES that is 4 + 4 + 12 = 20, for HS 4 + 4 + 4 + 3 + 3 + 12 = 30. Adding or dropping a packet
// means changing the size here too.
constexpr u32 kEsDwords = 20, kLsDwords = 23, kGsDwords = 29, kHsDwords = 30, kVsDwords = 29, kPsDwords = 40,
              kCsDwords = 25;

[[gnu::always_inline]] inline s32 WriteEs(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    u32 w2 = 0;
    if (!cmdbuf || size < kEsDwords || !AcceptBlock(regs, Family::Graphics, &kVsModifier, modifier, w2)) {
        return kRefused;
    }
    // The high address word is written as a constant 0 because AcceptBlock has already refused a
    // block whose w1 is not 0.
    u32* out = Pm4::Sh(cmdbuf, 0x0C8, {regs[0], 0});
    out = Pm4::Sh(out, 0x0CA, {w2, regs[3]});
    Pm4::Fill(out, kShaderTail);
    return 0;
}

[[gnu::always_inline]] inline s32 WriteLs(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    u32 w2 = 0;
    if (!cmdbuf || size < kLsDwords || !AcceptBlock(regs, Family::Graphics, &kLsModifier, modifier, w2)) {
        return kRefused;
    }
    u32* out = Pm4::Sh(cmdbuf, 0x148, {regs[0], 0});
    // The next packet writes 0x14B again with the same value, as the second of its pair. These 3
    // extra dwords are why the LS slot is 23 and not 20.
    out = Pm4::Sh(out, 0x14B, {regs[3]});
    out = Pm4::Sh(out, 0x14A, {w2, regs[3]});
    Pm4::Fill(out, kShaderTail);
    return 0;
}

// `carry` changes only the three context registers; the shader registers are set for real in both
// forms, and the slot stays 29 dwords.
template <bool carry>
[[gnu::always_inline]] inline s32 WriteGs(u32* cmdbuf, u32 size, const u32* regs) {
    u32 w2 = 0;
    if (!cmdbuf || size < kGsDwords || !AcceptBlock(regs, Family::Graphics, nullptr, 0, w2)) {
        return kRefused;
    }
    u32* out = Pm4::Sh(cmdbuf, 0x088, {regs[0], 0});
    out = Pm4::Sh(out, 0x08A, {w2, regs[3]});
    out = Pm4::CtxOrCarry(carry, out, 0x2E5, {regs[4]});
    out = Pm4::CtxOrCarry(carry, out, 0x29B, {regs[5]});
    out = Pm4::CtxOrCarry(carry, out, 0x2E4, {regs[6]});
    Pm4::Fill(out, kShaderTail);
    return 0;
}

template <bool carry>
[[gnu::always_inline]] inline s32 WriteHs(u32* cmdbuf, u32 size, const u32* regs, u32 vgt_tf_param) {
    u32 w2 = 0;
    if (!cmdbuf || size < kHsDwords || !AcceptBlock(regs, Family::Graphics, nullptr, 0, w2)) {
        return kRefused;
    }
    u32* out = Pm4::Sh(cmdbuf, 0x108, {regs[0], 0});
    out = Pm4::Sh(out, 0x10A, {w2, regs[3]});
    // The block's order is not the packet order: w5 and w6 go out as a pair before w4, and the
    // last value comes from the caller, not from the block.
    out = Pm4::CtxOrCarry(carry, out, 0x286, {regs[5], regs[6]});
    out = Pm4::CtxOrCarry(carry, out, 0x2DB, {regs[4]});
    out = Pm4::CtxOrCarry(carry, out, 0x2D6, {vgt_tf_param});
    Pm4::Fill(out, kShaderTail);
    return 0;
}

template <bool carry>
[[gnu::always_inline]] inline s32 WriteVs(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    u32 w2 = 0;
    if (!cmdbuf || size < kVsDwords || !AcceptBlock(regs, Family::Graphics, &kVsModifier, modifier, w2)) {
        return kRefused;
    }
    // Passes the modified w2 separately, because EmitVs takes the resource word from its argument
    // and not from the block.
    EmitVs(cmdbuf, regs, 0, w2, carry);
    return 0;
}

// The pixel-shader setters: a null block unbinds the stage.
template <bool carry, bool sdk350>
[[gnu::always_inline]] inline s32 WritePs(u32* cmdbuf, u32 size, const u32* regs) {
    // The buffer is checked before the block, so even an unbind needs the full 40-dword slot.
    if (!cmdbuf || size < kPsDwords) {
        return kRefused;
    }
    if (!regs) {
        u32* out = Pm4::Sh(cmdbuf, 0x008, {0, 0});
        out = Pm4::CtxOrCarry(carry, out, 0x203, {0});
        if (sdk350) {
            // A real context packet in the carry form too, unlike the one before it.
            out = Pm4::Ctx(out, 0x08F, {0xF});
        }
        // The unbind packets take 7 dwords, or 10 with the extra register, so the NOP gets a body
        // of 32 or 29 to end exactly at dword 40.
        Pm4::FillTo(out, cmdbuf + kPsDwords);
        return 0;
    }
    u32 w2 = 0;
    if (!AcceptBlock(regs, Family::Pixel, nullptr, 0, w2)) {
        return kRefused;
    }
    // EmitPs reads the resource word from the block itself; with no modifier rule, `w2` would hold
    // the same value.
    EmitPs(cmdbuf, regs, 0, carry);
    return 0;
}

// The rule is a template argument, so the plain setter (null rule) and the modifier setter each
// get their own inlined copy of the checks.
template <const ModifierRule* rule>
[[gnu::always_inline]] inline s32 WriteCs(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    u32 w2 = 0;
    if (!cmdbuf || size < kCsDwords || !AcceptBlock(regs, Family::Compute, rule, modifier, w2)) {
        return kRefused;
    }
    u32* out = Pm4::Sh(cmdbuf, 0x20C, {regs[0], 0});
    out = Pm4::Sh(out, 0x212, {w2, regs[3]});
    out = Pm4::Sh(out, 0x207, {regs[4], regs[5], regs[6]});
    Pm4::Fill(out, kShaderTail);
    return 0;
}


// The primitive-group register: a context register on the base console, a
// user-config register (only the offset's low 16 bits name it) on a Neo.
constexpr u32 kVgtControlNeo = 0x40000258;
// Header, offset and one value. No NOP pads this slot, so the size must match exactly, where the
// shader setters accept a larger one.
constexpr u32 kVgtControlDwords = 3;

s32 SetVgtControl(u32* cmdbuf, u32 size, u32 group, u32 partial_vs_wave, u32 switch_on_eop) {
    if (!cmdbuf || size != kVgtControlDwords || group >= 256 || partial_vs_wave > 1 || switch_on_eop > 1) {
        return kRefused;
    }
    if (!NeoMode()) {
        // A group of 63 with the partial-wave flag gives 0x1003F.
        Pm4::Ctx(cmdbuf, 0x2AA, {group | partial_vs_wave << 16});
    } else if (switch_on_eop == 0) {
        // The partial-wave flag only counts with the switch flag.
        Pm4::Uconfig(cmdbuf, kVgtControlNeo, {group | 0x6D0000});
    } else {
        // A group of 127 with the partial-wave flag gives 0x75007F.
        Pm4::Uconfig(cmdbuf, kVgtControlNeo, {group | partial_vs_wave << 16 | 0x740000});
    }
    return 0;
}

s32 ResetVgtControl(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size != kVgtControlDwords) {
        return kRefused;
    }
    if (NeoMode()) {
        // The same value SetVgtControl writes for group 127 without the switch flag; the base
        // console's 0xFF below matches group 255 without partial waves.
        Pm4::Uconfig(cmdbuf, kVgtControlNeo, {0x6D007F});
    } else {
        Pm4::Ctx(cmdbuf, 0x2AA, {0xFF});
    }
    return 0;
}

} // namespace

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier) {
    return GNM_WRITER_ENTRY(WriteEs, cmdbuf, size, es_regs, modifier);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier) {
    return GNM_WRITER_ENTRY(WriteLs, cmdbuf, size, ls_regs, modifier);
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GNM_WRITER_ENTRY(WriteGs<false>, cmdbuf, size, gs_regs);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GNM_WRITER_ENTRY(WriteGs<true>, cmdbuf, size, gs_regs);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 vgt_tf_param) {
    return GNM_WRITER_ENTRY(WriteHs<false>, cmdbuf, size, hs_regs, vgt_tf_param);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 vgt_tf_param) {
    return GNM_WRITER_ENTRY(WriteHs<true>, cmdbuf, size, hs_regs, vgt_tf_param);
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    return GNM_WRITER_ENTRY(WriteVs<false>, cmdbuf, size, vs_regs, modifier);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    return GNM_WRITER_ENTRY(WriteVs<true>, cmdbuf, size, vs_regs, modifier);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    return GNM_WRITER_ENTRY((WritePs<false, false>), cmdbuf, size, ps_regs);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return GNM_WRITER_ENTRY((WritePs<false, true>), cmdbuf, size, ps_regs);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return GNM_WRITER_ENTRY((WritePs<true, false>), cmdbuf, size, ps_regs);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return GNM_WRITER_ENTRY((WritePs<true, true>), cmdbuf, size, ps_regs);
}

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    // The 0 only fills the parameter: with a null rule the modifier is never looked at.
    return GNM_WRITER_ENTRY(WriteCs<nullptr>, cmdbuf, size, cs_regs, 0u);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    return GNM_WRITER_ENTRY(WriteCs<&kCsModifier>, cmdbuf, size, cs_regs, modifier);
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 group, u32 partial_vs_wave, u32 switch_on_eop) {
    return GNM_WRITER_ENTRY(SetVgtControl, cmdbuf, size, group, partial_vs_wave, switch_on_eop);
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    return GNM_WRITER_ENTRY(ResetVgtControl, cmdbuf, size);
}

} // namespace Libraries::GnmDriver
