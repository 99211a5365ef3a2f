/*
 * Drives the translation of one shader and sets up the registers it starts with. The constructor
 * records which barycentric input each fragment VGPR holds; Translate then walks one block's
 * instructions, hands each to its family's handler and turns the block's ending into a branch
 * condition. EmitPrologue writes user data and system values into the registers where the guest
 * code looks for them, by stage. The methods share the emitter, which Translate and EmitPrologue
 * each point at the start of their block, and `pc`, which is advanced before a handler runs. Fetch
 * data has to be set before a vertex prologue is emitted, since it decides how the indices are
 * adjusted.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/exception.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;

// The barycentric inputs of bits 0..6 of the fragment input-address word, in
// the order and with the VGPR counts the hardware loads them.
struct BaryInput {
    Attribute attribute;
    // Consecutive VGPRs the input takes, and so also the number of components the prologue reads.
    u32 num_vgprs;
};
// The position in the table is the bit number, so entries must not be reordered. The constructor
// and EmitFragmentPrologue both walk it and must agree on the layout. All seven inputs together
// take 15 VGPRs, which fits the 16 recorded attributes.
constexpr std::array<BaryInput, 7> BaryInputs{{
    {Attribute::BaryCoordSmoothSample, 2},
    {Attribute::BaryCoordSmooth, 2},
    {Attribute::BaryCoordSmoothCentroid, 2},
    {Attribute::BaryCoordPullModel, 3},
    {Attribute::BaryCoordNoPerspSample, 2},
    {Attribute::BaryCoordNoPersp, 2},
    {Attribute::BaryCoordNoPerspCentroid, 2},
}};

// The low 16 bits of an SPI_PS_INPUT_ENA or SPI_PS_INPUT_ADDR layout.
u32 InputWord(const std::array<u8, 2>& bytes) { return bytes[0] | (u32{bytes[1]} << 8); }

bool Bit(u32 word, u32 bit) { return (word >> bit) & 1; }

} // namespace

std::string_view NameOf(InstCategory category) {
    static constexpr std::array<std::string_view, 10> Names{
        "Undefined",    "ScalarALU", "ScalarMemory",        "VectorALU", "VectorMemory",
        "FlowControl", "DataShare", "VectorInterpolation", "Export",    "DebugProfile",
    };
    // The value indexes the table directly, so the names must stay in the order of the enum.
    const u32 value = static_cast<u32>(category);
    return value < Names.size() ? Names[value] : std::string_view{};
}

u8 UdRegFromShOffset(u32 sh_offset, HwStage stage) {
    // 0xFF cannot be mistaken for a register, as the assertion below limits real results to 15.
    if (sh_offset == 0) {
        return 0xFF;
    }
    // A stage without a case keeps base 0, so only offsets 1 to 15 pass for it.
    u32 base = 0;
    switch (stage) {
    case HwStage::Vertex:
        base = 0x4C;
        break;
    case HwStage::Export:
        base = 0xCC;
        break;
    case HwStage::Local:
        base = 0x14C;
        break;
    default:
        break;
    }
    // Unsigned: an offset below the base is out of bounds as well.
    const u32 reg = sh_offset - base;
    // In the vertex stage, offset 0x4E gives register 2, while 0x4B wraps round to 0xFFFFFFFF and
    // fails here.
    ASSERT_MSG(reg <= 15, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_scratch_vgpr{runtime_info_.num_allocated_vgprs} {
    if (runtime_info.stage != HwStage::Fragment) {
        return;
    }
    // One entry is recorded per VGPR, not per input. With bits 1 and 3 set, entries 0 and 1 become
    // BaryCoordSmooth and 2 to 4 BaryCoordPullModel; the rest keep their initial value.
    const u32 addr = InputWord(runtime_info.fs_info.input_addr);
    std::size_t next = 0;
    for (u32 bit = 0; bit < BaryInputs.size(); ++bit) {
        if (!Bit(addr, bit)) {
            continue;
        }
        for (u32 k = 0; k < BaryInputs[bit].num_vgprs && next < fragment_input_attributes.size(); ++k) {
            fragment_input_attributes[next++] = BaryInputs[bit].attribute;
        }
    }
}

void Translator::Translate(IR::Block* block, u32 start_pc, IR::Condition condition,
                           std::span<const GcnInst> insts) {
    pc = start_pc;
    emitter = IR::IREmitter{*block, block->begin()};
    for (const GcnInst& inst : insts) {
        // The offset is kept because `pc` moves on before the handler runs. For an 8-byte
        // instruction at 0x10 the handler sees 0x18, while an error names 0x10.
        const u32 offset = pc;
        pc += inst.length;
        // The offset is stored plus one, so the instruction at offset 0 is recorded as 1.
        emitter.lane_source = {offset + 1, static_cast<u32>(inst.opcode)};
        // A check the guest's words fail names the instruction and its
        // offset in the compile's error.
        try {
            // Taken out before the dispatch by category, because the call is replaced by the
            // translated vertex fetch.
            if (inst.opcode == Opcode::S_SWAPPC_B64) {
                // The fetch subroutine is called only by the stages that read
                // vertex buffers.
                ASSERT(info.stage == HwStage::Vertex || info.stage == HwStage::Export ||
                       info.stage == HwStage::Local);
                EmitFetch(inst);
            } else {
                TranslateInstruction(inst);
            }
        } catch (const CompileError& error) {
            throw CompileError(fmt::format("{}\n{} at {:#x}", error.what(), GetOpcodeName(inst.opcode), offset));
        }
    }
    // An unconditional ending needs no value, so the block's condition is left unset.
    if (condition == IR::Condition::False || condition == IR::Condition::True) {
        return;
    }
    // A block split off ahead of masked vector work (it may hold no
    // instruction at all) branches on the lane's own EXEC bit; a branch
    // instruction takes the wave's view: the whole wave goes one way.
    const Opcode last = insts.empty() ? Opcode{} : insts.back().opcode;
    IR::U1 value;
    if (last == Opcode::S_CBRANCH_EXECZ || last == Opcode::S_CBRANCH_EXECNZ) {
        // GetExec gives the current lane's bit, and GroupAny combines it over the lanes. EXECZ is
        // therefore taken only when no lane is active.
        const IR::U1 any = emitter.GroupAny(emitter.GetExec());
        value = last == Opcode::S_CBRANCH_EXECZ ? emitter.LogicalNot(any) : any;
    } else if (last == Opcode::S_CBRANCH_VCCZ || last == Opcode::S_CBRANCH_VCCNZ) {
        const IR::U32 hi = emitter.GetVccHi();
        const IR::U32 lo = emitter.GetVccLo();
        // Both halves are joined before the test, so a bit set only in the high half still counts
        // as nonzero.
        const IR::U64 vcc = emitter.PackUint2x32(emitter.CompositeConstruct(lo, hi));
        value = last == Opcode::S_CBRANCH_VCCZ ? emitter.IEqual(vcc, emitter.Imm64(u64{0}))
                                              : emitter.INotEqual(vcc, emitter.Imm64(u64{0}));
    } else {
        // Covers the SCC branches as well as blocks that end without a branch instruction.
        value = emitter.Condition(condition);
    }
    block->SetCond(emitter.ConditionRef(value));
}

// Debug and profiling instructions are accepted and emit nothing. An undefined category leaves the
// switch and hits UNREACHABLE, unlike an unknown opcode, which a handler reports through
// LogMissingOpcode.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        EmitScalarAlu(inst);
        return;
    case InstCategory::ScalarMemory:
        EmitScalarMemory(inst);
        return;
    case InstCategory::VectorALU:
        EmitVectorAlu(inst);
        return;
    case InstCategory::VectorMemory:
        EmitVectorMemory(inst);
        return;
    case InstCategory::FlowControl:
        EmitFlowControl(inst);
        return;
    case InstCategory::DataShare:
        EmitDataShare(inst);
        return;
    case InstCategory::VectorInterpolation:
        EmitVectorInterpolation(inst);
        return;
    case InstCategory::Export:
        EmitExport(inst);
        return;
    case InstCategory::DebugProfile:
        return;
    case InstCategory::Undefined:
        break;
    }
    UNREACHABLE();
}

void Translator::LogMissingOpcode(const GcnInst& inst) {
    LOG_ERROR("Render.Recompiler", "Unknown opcode {} ({}, category = {})", GetOpcodeName(inst.opcode),
              static_cast<u32>(inst.opcode), NameOf(inst.category));
    info.translation_failed = true;
    // Only the first failure is kept for the compile's error; later ones are just logged.
    if (first_missing.empty()) {
        // `pc` already points past the instruction, so its length is taken off again. This holds
        // only while called under Translate's loop.
        first_missing = fmt::format("{} at {:#x}", GetOpcodeName(inst.opcode), pc - inst.length);
    }
}

void Translator::EmitPrologue(IR::Block* first_block) {
    // Inserting at the beginning puts the prologue ahead of code the block already holds.
    emitter = IR::IREmitter{*first_block, first_block->begin()};
    emitter.Prologue();
    emitter.SetExec(emitter.Imm1(true));

    // Scalar system values follow the user data.
    u32 sgpr = 0;
    // User data fills s0 upwards. The counter is left at the first free register, where set_sgpr
    // goes on.
    for (; sgpr < runtime_info.num_user_data; ++sgpr) {
        emitter.SetScalarReg(Sgpr(sgpr), emitter.GetUserData(Sgpr(sgpr)));
    }

    u32 vgpr = 0;
    const auto set_vgpr = [&](u32 reg, const IR::U32F32& value) { emitter.SetVectorReg(Vgpr(reg), value); };
    // Each call takes the next register, so the order of the calls below is the register layout.
    const auto set_sgpr = [&](const IR::U32F32& value) { emitter.SetScalarReg(Sgpr(sgpr++), value); };

    switch (info.l_stage) {
    case SwStage::Fragment:
        EmitFragmentPrologue(vgpr);
        return;
    case SwStage::TessellationControl:
        set_vgpr(0, emitter.GetAttributeU32(Attribute::PrimitiveId));
        set_vgpr(1, emitter.GetAttributeU32(Attribute::PackedHullInvocationInfo));
        // The optional value moves the next one. With 8 user registers, the tessellation factor
        // base lands in s9 when off-chip LDS is enabled and in s8 otherwise.
        if (runtime_info.hs_info.offchip_lds_enable) {
            set_sgpr(emitter.GetAttributeU32(Attribute::OffChipLdsBase));
        }
        set_sgpr(emitter.GetAttributeU32(Attribute::TessFactorsBufferBase));
        return;
    case SwStage::TessellationEval:
        set_vgpr(0, emitter.GetAttribute(Attribute::TessellationEvaluationPointU));
        set_vgpr(1, emitter.GetAttribute(Attribute::TessellationEvaluationPointV));
        set_vgpr(2, emitter.Imm32(0u));
        set_vgpr(3, emitter.GetAttributeU32(Attribute::PrimitiveId));
        return;
    case SwStage::Vertex:
        EmitVertexPrologue();
        return;
    case SwStage::Geometry:
        EmitGeometryPrologue();
        return;
    case SwStage::Compute:
        for (u32 k = 0; k < 3; ++k) {
            set_vgpr(k, emitter.GetAttributeU32(Attribute::LocalInvocationId, k));
        }
        for (u32 dim = 0; dim < 3; ++dim) {
            // A disabled dimension takes no register: with only x and z enabled, z directly
            // follows x.
            if (runtime_info.cs_info.tgid_enable[dim]) {
                set_sgpr(emitter.GetAttributeU32(Attribute::WorkgroupId, dim));
            }
        }
        return;
    }
    UNREACHABLE_MSG("Unknown shader stage");
}

// The address word decides which inputs occupy registers, and the enable word whether inputs 8 to
// 14 get a real value or zero. With address bits 1, 8 and 9 set, v0 and v1 hold barycentrics, v2
// the x and v3 the y position; if enable bit 9 is clear, v3 is 0.0.
void Translator::EmitFragmentPrologue(u32& vgpr) {
    const auto& fs = runtime_info.fs_info;
    const u32 addr = InputWord(fs.input_addr);
    const u32 enable = InputWord(fs.input_enable);
    if (runtime_info.stage == HwStage::Fragment) {
        // Without a way to read the barycentrics the registers stay
        // unwritten; interpolation then reads the attributes directly.
        const bool has_barycentrics =
            profile.supports_amd_shader_explicit_vertex_parameter || profile.supports_fragment_shader_barycentric;
        for (u32 bit = 0; bit < BaryInputs.size(); ++bit) {
            if (!Bit(addr, bit)) {
                continue;
            }
            // The counter advances even when nothing is written, since the inputs that follow must
            // keep their register numbers.
            for (u32 k = 0; k < BaryInputs[bit].num_vgprs; ++k, ++vgpr) {
                if (has_barycentrics) {
                    emitter.SetVectorReg(Vgpr(vgpr), emitter.GetAttribute(BaryInputs[bit].attribute, k));
                }
            }
        }
        // Line stipple: reserved, never written.
        if (Bit(addr, 7)) {
            ++vgpr;
        }
    }
    for (u32 bit = 8; bit <= 14; ++bit) {
        if (!Bit(addr, bit)) {
            continue;
        }
        const bool enabled = Bit(enable, bit);
        IR::U32F32 value;
        switch (bit) {
        case 8:
        case 9:
        case 10:
            value = enabled ? IR::U32F32{emitter.GetAttribute(Attribute::FragCoord, bit - 8)}
                            : IR::U32F32{emitter.Imm32(0.0f)};
            break;
        case 11:
            // FragCoord's fourth component is 1/w, so the reciprocal gives back w.
            value = enabled ? IR::U32F32{emitter.FPRecip(emitter.GetAttribute(Attribute::FragCoord, 3))}
                            : IR::U32F32{emitter.Imm32(0.0f)};
            break;
        case 12:
            if (!enabled) {
                value = emitter.Imm32(0u);
            } else {
                const IR::U1 front = emitter.GetAttributeU1(Attribute::IsFrontFace);
                // The guest expects either 1 and 0 or 1.0 and -1.0 for front and back faces,
                // depending on the setting.
                value = fs.int_front_face
                            ? IR::U32F32{emitter.Select(front, emitter.Imm32(1u), emitter.Imm32(0u))}
                            : IR::U32F32{emitter.Select(front, emitter.Imm32(1.0f), emitter.Imm32(-1.0f))};
            }
            break;
        case 13:
            value = enabled ? emitter.GetAttributeU32(Attribute::PackedAncillary) : emitter.Imm32(0u);
            break;
        // Only bit 14 gets here, the sample coverage.
        default: {
            if (!enabled) {
                value = emitter.Imm32(0u);
                break;
            }
            IR::U32 mask = emitter.Imm32(1u);
            if (fs.num_samples > 1) {
                // Four samples give the mask 0xF. The cap at 16 keeps the mask within 16 bits and
                // the shift in range.
                const u32 samples = std::min<u32>(fs.num_samples, 16);
                mask = IR::U32{emitter.BitwiseAnd(emitter.Imm32((1u << samples) - 1),
                                                  emitter.GetAttributeU32(Attribute::SampleMask))};
            }
            // Helper invocations cover no sample, so they see an empty mask.
            value = IR::U32F32{emitter.Select(emitter.GetAttributeU1(Attribute::IsHelperInvocation),
                                              emitter.Imm32(0u), mask)};
            break;
        }
        }
        emitter.SetVectorReg(Vgpr(vgpr++), value);
    }
}

// Decides who accounts for the base of an indirect draw. Without a base register the index is
// returned as it is. If there is a base register but no fetch register, the base is subtracted:
// index 103 with base 100 gives 3, and the guest code adds the 100 itself.
IR::U32 Translator::AdjustedIndex(IR::Attribute index_attr, IR::Attribute base, u8 base_reg, u8 fetch_reg,
                                  const char* mismatch) {
    const IR::U32 index = emitter.GetAttributeU32(index_attr);
    if (base_reg == 0xFF) {
        return index;
    }
    if (!fetch_data || fetch_reg == 0xFF) {
        return IR::U32{emitter.ISub(index, emitter.GetAttributeU32(base))};
    }
    // The fetch subroutine adds the base itself, from the register the
    // indirect draw fills.
    ASSERT_MSG(fetch_reg == base_reg, "{}", mismatch);
    return index;
}

void Translator::EmitVertexPrologue() {
    const auto& vs = runtime_info.vertex_info;
    // The base registers are user-data SGPRs, so these writes must come after the user data was
    // copied, or the copy would overwrite them.
    const u8 rv = UdRegFromShOffset(vs.vertex_offset_sh, info.stage);
    if (rv != 0xFF) {
        emitter.SetScalarReg(Sgpr(rv), emitter.GetAttributeU32(Attribute::BaseVertex));
    }
    const u8 ri = UdRegFromShOffset(vs.instance_offset_sh, info.stage);
    if (ri != 0xFF) {
        emitter.SetScalarReg(Sgpr(ri), emitter.GetAttributeU32(Attribute::BaseInstance));
    }
    // Missing fetch data reads as no fetch register, which makes AdjustedIndex subtract the base
    // whenever a base register exists.
    const u8 fetch_vertex = fetch_data ? fetch_data->vertex_offset_sgpr : 0xFF;
    const u8 fetch_instance = fetch_data ? fetch_data->instance_offset_sgpr : 0xFF;
    emitter.SetVectorReg(Vgpr(0), AdjustedIndex(Attribute::VertexId, Attribute::BaseVertex, rv, fetch_vertex,
                                                "Fetch shader in indirect draw uses wrong base vertex"));
    const IR::U32 instance = AdjustedIndex(Attribute::InstanceId, Attribute::BaseInstance, ri, fetch_instance,
                                           "Fetch shader in indirect draw uses wrong base instance");

    // The count is the highest input VGPR loaded, not their number: 0 means v0 alone.
    const u32 count = runtime_info.vgpr_comp_cnt;
    // The local stage has its own layout: v1 is zero, v3 the instance index, and v2 is left
    // unwritten.
    if (info.stage == HwStage::Local) {
        if (count >= 1) {
            emitter.SetVectorReg(Vgpr(1), emitter.Imm32(0u));
        }
        if (count >= 3) {
            emitter.SetVectorReg(Vgpr(3), instance);
        }
        return;
    }
    // The step-rate quotients divide the instance id without the base.
    const auto step = [&](u32 rate) -> IR::U32 {
        // Rate 0 gives 0 and so avoids a division by zero. Otherwise instance 7 at rate 2 gives 3.
        if (rate == 0) {
            return emitter.Imm32(0u);
        }
        return emitter.IDiv(emitter.GetAttributeU32(Attribute::InstanceId), emitter.Imm32(rate));
    };
    if (count >= 1) {
        emitter.SetVectorReg(Vgpr(1), step(vs.step_rate_0));
    }
    if (count >= 2) {
        emitter.SetVectorReg(Vgpr(2), step(vs.step_rate_1));
    }
    if (count >= 3) {
        emitter.SetVectorReg(Vgpr(3), instance);
    }
}

// The cases run from the most vertices to the fewest and fall through, so each one adds the
// offsets of the smaller primitives. A triangle list writes 2 to v3 and 1 to v1, and shares the
// writes of v0 and v2 after the switch.
void Translator::EmitGeometryPrologue() {
    // Input vertex offsets 0..5 in VGPRs 0, 1, 3, 4, 5, 6; VGPR 2 holds the
    // primitive id.
    switch (runtime_info.gs_info.in_primitive) {
    case 12: // triangle list with adjacency
    case 13: // triangle strip with adjacency
        emitter.SetVectorReg(Vgpr(6), emitter.Imm32(5u));
        emitter.SetVectorReg(Vgpr(5), emitter.Imm32(4u));
        [[fallthrough]];
    case 10: // line list with adjacency
    case 11: // line strip with adjacency
        emitter.SetVectorReg(Vgpr(4), emitter.Imm32(3u));
        [[fallthrough]];
    case 4:  // triangle list
    case 6:  // triangle strip
    case 17: // rect list
        emitter.SetVectorReg(Vgpr(3), emitter.Imm32(2u));
        [[fallthrough]];
    case 2: // line list
    case 3: // line strip
        emitter.SetVectorReg(Vgpr(1), emitter.Imm32(1u));
        break;
    // Other primitive types get only vertex offset 0 and the primitive id.
    default:
        break;
    }
    emitter.SetVectorReg(Vgpr(0), emitter.Imm32(0u));
    emitter.SetVectorReg(Vgpr(2), emitter.GetAttributeU32(Attribute::PrimitiveId));
}

} // namespace Shader::Gcn
