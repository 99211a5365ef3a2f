// Vector interpolation. The host interpolates fragment inputs itself, so the
// usual translation reads the interpolated input and records per attribute
// how it is to be interpolated; with manual interpolation, or for per-vertex
// reads, the attribute is declared per vertex and the arithmetic is emitted
// here.
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;
using IR::F32;

// By default-value selector and channel.
constexpr std::array<std::array<f32, 4>, 4> DefaultValues{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// Smooth to Flat are qualifiers, stored in element 0 of an attribute's record; Centre, Centroid
// and Sample are sampling values, stored in element 1.
constexpr u8 Smooth = 1;
constexpr u8 NoPerspective = 2;
constexpr u8 PerVertex = 3;
constexpr u8 Flat = 4;
constexpr u8 Centre = 0;
constexpr u8 Centroid = 5;
constexpr u8 Sample = 6;

struct InterpFields {
    u32 attr;
    u32 chan;
    Attribute attribute;
};

// The control word holds the channel in bits 8 and 9 and the attribute number in bits 10 to 15:
// 0x1600 gives channel 2 of attribute 5, read as Param0 + 5.
InterpFields InterpFieldsOf(const GcnInst& inst) {
    const u32 attr = static_cast<u32>((inst.control >> 10) & 0x3F);
    return {attr, static_cast<u32>((inst.control >> 8) & 0x3), Attribute::Param0 + static_cast<int>(attr)};
}

} // namespace

// The record the back end declares the input from.
static void Record(Info& info, u32 attr, u8 qualifier, u8 sampling) {
    // There is one record per attribute, not per channel, so a later instruction on the same
    // attribute replaces both elements.
    info.fs_interpolation[attr] = {qualifier, sampling};
}

// Leaves the sampling element as it was, for the per-vertex and flat cases, which choose no
// sampling position.
static void RecordQualifier(Info& info, u32 attr, u8 qualifier) {
    info.fs_interpolation[attr][0] = qualifier;
}

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        V_INTERP_P1_F32(inst);
        return;
    case Opcode::V_INTERP_P2_F32:
        V_INTERP_P2_F32(inst);
        return;
    case Opcode::V_INTERP_MOV_F32:
        V_INTERP_MOV_F32(inst);
        return;
    default:
        LogMissingOpcode(inst);
        return;
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    if (!profile.needs_manual_interpolation) {
        // The second step reads the host's interpolated value whole.
        return;
    }
    const InterpFields f = InterpFieldsOf(inst);
    const auto& input = runtime_info.fs_info.inputs[f.attr];
    // The second step writes a constant for such an input and does not read the partial sum.
    if (input.is_default && !input.is_flat) {
        return;
    }
    const F32 p0 = emitter.GetAttribute(f.attribute, f.chan, 0);
    const F32 p1 = emitter.GetAttribute(f.attribute, f.chan, 1);
    const F32 i = GetSrc<F32>(inst.src[0]);
    SetDst(inst.dst[0], F32{emitter.FPFma(emitter.FPSub(p1, p0), i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const InterpFields f = InterpFieldsOf(inst);
    const auto& input = runtime_info.fs_info.inputs[f.attr];
    if (input.is_default || input.is_flat) {
        ASSERT_MSG(!input.is_flat, "V_INTERP_P2_F32 of input {}, which the input controls make flat", f.attr);
        // The mask keeps the selector within the table's four rows; selector 1 gives 0 in channels
        // 0 to 2 and 1 in channel 3.
        SetDst(inst.dst[0], emitter.Imm32(DefaultValues[input.default_value & 3][f.chan]));
        return;
    }
    if (profile.needs_manual_interpolation) {
        const F32 p0 = emitter.GetAttribute(f.attribute, f.chan, 0);
        const F32 p2 = emitter.GetAttribute(f.attribute, f.chan, 2);
        const F32 j = GetSrc<F32>(inst.src[0]);
        // The destination is also an input here: it must still hold what the first step left.
        const F32 acc = GetSrc<F32>(inst.dst[0]);
        // The first step reads vertices 0 and 1 without recording anything, so the per-vertex
        // declaration for the pair is requested here.
        RecordQualifier(info, f.attr, PerVertex);
        SetDst(inst.dst[0], F32{emitter.FPFma(emitter.FPSub(p2, p0), j, acc)});
        return;
    }
    // A register past the preloaded ones has no barycentric attribute.
    const u32 reg = inst.src[0].code;
    // Only the number of the source register matters on this path. It tells which barycentric was
    // preloaded there, and so the qualifier and sampling to record; its value is not read.
    const Attribute bary = reg < fragment_input_attributes.size() ? fragment_input_attributes[reg] : Attribute{};
    switch (bary) {
    case Attribute::BaryCoordSmooth:
    // The pull model is recorded like plain smooth interpolation at the centre.
    case Attribute::BaryCoordPullModel:
        Record(info, f.attr, Smooth, Centre);
        break;
    case Attribute::BaryCoordSmoothCentroid:
        Record(info, f.attr, Smooth, Centroid);
        break;
    case Attribute::BaryCoordSmoothSample:
        Record(info, f.attr, Smooth, Sample);
        break;
    case Attribute::BaryCoordNoPersp:
        Record(info, f.attr, NoPerspective, Centre);
        break;
    case Attribute::BaryCoordNoPerspCentroid:
        Record(info, f.attr, NoPerspective, Centroid);
        break;
    case Attribute::BaryCoordNoPerspSample:
        Record(info, f.attr, NoPerspective, Sample);
        break;
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", bary);
    }
    // The host has already applied both barycentrics, so this is the final value and the
    // destination's old content plays no part.
    SetDst(inst.dst[0], emitter.GetAttribute(f.attribute, f.chan, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const InterpFields f = InterpFieldsOf(inst);
    const u32 s = inst.src[0].code;
    ASSERT_MSG(s <= 2, "Invalid V_INTERP_MOV_F32 selector {}", s);
    const auto& input = runtime_info.fs_info.inputs[f.attr];
    // Either capability is enough to read single vertices; this does not depend on
    // needs_manual_interpolation, which steers the other two instructions.
    const bool per_vertex =
        profile.supports_amd_shader_explicit_vertex_parameter || profile.supports_fragment_shader_barycentric;
    // Without per-vertex reads, a flat input stands in for the vertex value. The qualifier covers
    // the whole attribute, not just this channel.
    if ((input.is_flat || s == 2) && !per_vertex) {
        RecordQualifier(info, f.attr, Flat);
        SetDst(inst.dst[0], emitter.GetAttribute(f.attribute, f.chan, 0));
        return;
    }
    ASSERT_MSG(per_vertex, "A vertex value of input {}, which is neither flat nor read per vertex", f.attr);
    RecordQualifier(info, f.attr, PerVertex);
    // Selectors 0, 1 and 2 map to vertices 1, 2 and 0.
    F32 v = emitter.GetAttribute(f.attribute, f.chan, (s + 1) % 3);
    // Selectors 0 and 1 ask for the differences p1 - p0 and p2 - p0, selector 2 for p0 itself:
    // vertex values 2, 4 and 10 give 2, 8 and 2. An input both default and flat keeps the plain
    // vertex value for each selector.
    if (s != 2 && !(input.is_default && input.is_flat)) {
        v = F32{emitter.FPSub(v, emitter.GetAttribute(f.attribute, f.chan, 0))};
    }
    SetDst(inst.dst[0], v);
}

} // namespace Shader::Gcn
