// Exports: colours to the render targets (undoing the guest's packing and
// number formats for the host target), depth, stencil and sample mask,
// vertex positions, and parameters for the next stage, all as writes of IR
// output attributes.
#include <array>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/position.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;
using IR::Attribute;
using IR::F32;

// Decoded control bits of an export. `en` has one bit per component; in a compressed export each
// source register holds two 16-bit components instead of one 32-bit component.
struct ExportFields {
    u32 en;
    u32 target;
    bool compressed;
    // When set on a fragment export, EmitExport discards the lanes whose EXEC bit is clear.
    bool valid_mask;
};

ExportFields ExportFieldsOf(const GcnInst& inst) {
    const u64 c = inst.control;
    return {static_cast<u32>(c & 0xF), static_cast<u32>((c >> 4) & 0x3F), ((c >> 10) & 1) != 0, ((c >> 12) & 1) != 0};
}

} // namespace

// Converts one colour component for the host target. The integer results are returned as raw bits
// inside an F32, so every case has one return type; such a value must be stored as it is, with no
// further float arithmetic.
F32 ApplyWriteNumberConversion(IR::IREmitter& ir, const F32& v, u32 conversion) {
    const auto bits = [&](const IR::U32& u) { return ir.BitCast<F32, IR::U32>(u); };
    // Maps -1 to 1 onto the full signed range, which has no exact zero. With scale 255, 1 gives
    // (255 - 1) / 2 = 127 and -1 gives (-255 - 1) / 2 = -128.
    const auto snorm_nz = [&](f32 scale) {
        const F32 clamped{ir.FPClamp(v, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPDiv(ir.FPSub(ir.FPMul(clamped, ir.Imm32(scale)), ir.Imm32(1.0f)), ir.Imm32(2.0f))};
        return bits(ir.ConvertFToS(32, scaled));
    };
    switch (conversion) {
    case 0:
        return v;
    case 1:
        return bits(ir.ConvertFToU(32, v));
    case 2:
        return bits(ir.ConvertFToS(32, v));
    case 3:
        // Moves the range -1 to 1 onto 0 to 1, so 0 becomes 0.5.
        return F32{ir.FPDiv(ir.FPAdd(v, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case 4:
        return snorm_nz(255.0f);
    case 5:
        return snorm_nz(65535.0f);
    case 6: {
        const F32 clamped{ir.FPClamp(v, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        return bits(ir.ConvertFToU(32, F32{ir.FPMul(clamped, ir.Imm32(4294967296.0f))}));
    }
    default:
        UNREACHABLE();
    }
}

// Gives the layout of the two 16-bit halves in each compressed source. Other export formats stop
// here, so callers must deal with a zero format first if it can occur.
AmdGpu::NumberFormat NumberFormatCompressed(u32 export_format) {
    switch (export_format) {
    case 4:
        return NumberFormat::Float;
    case 5:
        return NumberFormat::Unorm;
    case 6:
        return NumberFormat::Snorm;
    case 7:
        return NumberFormat::Uint;
    case 8:
        return NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", export_format);
    }
}

// Narrows the enable bits to the components the 32-bit export format carries. Format 3 keeps the
// first and the last, so 0xF becomes 0x9; format 9 keeps all four.
u32 MaskFromExportFormat(u32 mask, u32 export_format) {
    switch (export_format) {
    case 1:
        return mask & 0x1;
    case 2:
        return mask & 0x3;
    case 3:
        return mask & 0x9;
    case 9:
        return mask & 0xFF;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", export_format);
    }
}

// Routes an export by target number: 0 to 7 are colours, 8 is depth, and the rest are written
// straight to the attribute with the same number.
void Translator::EmitExport(const GcnInst& inst) {
    const ExportFields f = ExportFieldsOf(inst);
    if (info.stage == HwStage::Fragment && f.valid_mask) {
        emitter.Discard(emitter.LogicalNot(emitter.GetExec()));
    }
    if (f.target <= 7) {
        ExportRenderTarget(inst);
        return;
    }
    if (f.target == 8) {
        ExportDepth(inst);
        return;
    }
    // The loop below reads one full register per component, which would misread packed halves.
    ASSERT_MSG(!f.compressed, "Compressed exports only supported for render targets");
    const Attribute target = static_cast<Attribute>(f.target);
    const bool is_position = f.target >= 12 && f.target <= 15;
    const bool emulate = info.l_stage == SwStage::Vertex && runtime_info.vertex_info.rect_or_quad_list;
    for (u32 i = 0; i < 4; ++i) {
        if (!((f.en >> i) & 1)) {
            continue;
        }
        const F32 v = emitter.GetVectorReg<F32>(Vgpr(inst.src[i].code));
        if (is_position) {
            // Positions take a separate path because they depend on the vertex state and on
            // whether rectangle or quad lists are being emulated.
            IR::ExportPosition(emitter, runtime_info.vs_info, emulate, target, i, v);
        } else {
            emitter.SetAttribute(target, v, i);
        }
    }
}

void Translator::ExportRenderTarget(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const ExportFields f = ExportFieldsOf(inst);
    // Set before the early return below, so the target is recorded even if nothing is written.
    info.mrt_mask |= static_cast<u8>(1u << f.target);
    const auto& fs = runtime_info.fs_info;
    // With dual-source blending, target 1 is the second source for colour buffer 0, so it uses
    // that buffer's formats and swizzle. The attribute written at the end still follows the
    // export's own target.
    const u32 record = fs.dual_source_blend && f.target == 1 ? 0 : f.target;
    const auto& cb = fs.color_buffers[record];
    const u32 export_format = cb.export_format;
    if (export_format == 0 || f.en == 0) {
        return;
    }
    std::array<F32, 4> values{};
    // Tracks which components were really exported; a disabled one has no IR value and must not
    // reach the conversion.
    std::array<bool, 4> present{};
    if (f.compressed) {
        const NumberFormat format = NumberFormatCompressed(export_format);
        for (const u32 pair : {0u, 1u}) {
            // EN bits 0 and 2 enable a source's two halves.
            if (!((f.en >> (2 * pair)) & 1)) {
                continue;
            }
            const IR::Value halves = ir.Unpack2x16(format, ir.GetVectorReg(Vgpr(inst.src[pair].code)));
            for (u32 k = 0; k < 2; ++k) {
                values[2 * pair + k] = F32{ir.CompositeExtract(halves, k)};
                present[2 * pair + k] = true;
            }
        }
    } else {
        // Registers outside the mask are not read, even if the instruction enables them.
        const u32 mask = MaskFromExportFormat(f.en, export_format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask >> i) & 1) {
                values[i] = ir.GetVectorReg<F32>(Vgpr(inst.src[i].code));
                present[i] = true;
            }
        }
    }
    const auto num_format = static_cast<NumberFormat>(cb.num_format);
    const auto data_format = static_cast<AmdGpu::DataFormat>(cb.data_format);
    const bool fix = cb.needs_unorm_fixup &&
                     (num_format == NumberFormat::Unorm || num_format == NumberFormat::Snorm ||
                      num_format == NumberFormat::Srgb) &&
                     (data_format == AmdGpu::DataFormat::Format8 || data_format == AmdGpu::DataFormat::Format8_8 ||
                      data_format == AmdGpu::DataFormat::Format8_8_8_8);
    const std::array<u32, 4> selectors{cb.swizzle_r, cb.swizzle_g, cb.swizzle_b, cb.swizzle_a};
    for (u32 i = 0; i < 4; ++i) {
        const u32 s = selectors[i];
        // Selectors 0 and 1 (constant zero and one) keep the channel's own value.
        const u32 from = s <= 3 ? i : s - 4;
        // The range test must come first, as it keeps a selector above 7 from indexing past the
        // array.
        if (from > 3 || !present[from]) {
            continue;
        }
        F32 v = ApplyWriteNumberConversion(ir, values[from], cb.num_conversion);
        if (fix) {
            // The host rounds 8-bit unorm writes up where the guest truncates.
            v = F32{ir.FPSub(v, ir.Imm32(std::bit_cast<f32>(0x37039605u)))};
        }
        ir.SetAttribute(Attribute::RenderTarget0 + static_cast<int>(f.target), v, i);
    }
}

// One export can carry depth, stencil and sample mask, held in components 0, 1 and 2. The values
// are collected first and then written by position through the Targets table.
void Translator::ExportDepth(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const ExportFields f = ExportFieldsOf(inst);
    if (f.en == 0) {
        return;
    }
    const u32 format = runtime_info.fs_info.z_export_format;
    std::array<F32, 4> values{};
    std::array<bool, 4> present{};
    if (f.compressed) {
        const NumberFormat unpack = NumberFormatCompressed(format);
        // The first source packs depth in its low half and stencil in its high half, and one
        // enable bit covers both.
        if (f.en & 0x1) {
            const IR::Value halves = ir.Unpack2x16(unpack, ir.GetVectorReg(Vgpr(inst.src[0].code)));
            values[0] = F32{ir.CompositeExtract(halves, 0)};
            values[1] = F32{ir.CompositeExtract(halves, 1)};
            present[0] = present[1] = true;
        }
        if (f.en & 0x4) {
            const IR::Value halves = ir.Unpack2x16(unpack, ir.GetVectorReg(Vgpr(inst.src[1].code)));
            values[2] = F32{ir.CompositeExtract(halves, 0)};
            // Only the low half of the second source is used; the fourth component has no meaning
            // for depth.
            present[2] = true;
        }
    } else {
        // A component must be enabled by the instruction, by the pipeline's export flags and by
        // the format before its register is read.
        const u32 mask = MaskFromExportFormat(f.en & runtime_info.fs_info.export_flags, format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask >> i) & 1) {
                values[i] = ir.GetVectorReg<F32>(Vgpr(inst.src[i].code));
                present[i] = true;
            }
        }
    }
    static constexpr std::array<Attribute, 4> Targets{Attribute::Depth, Attribute::StencilRef, Attribute::SampleMask,
                                                      Attribute::Null};
    for (u32 i = 0; i < 4; ++i) {
        if (present[i]) {
            // Each target is a scalar attribute, so the component index is 0 whatever the position
            // in the export.
            ir.SetAttribute(Targets[i], values[i], 0);
        }
    }
}

} // namespace Shader::Gcn
