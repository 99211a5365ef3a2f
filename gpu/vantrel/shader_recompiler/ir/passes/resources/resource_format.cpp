/*
 * Reorders and converts four-component values between a guest format and its host view.
 * AdjustStorageSelects works on plain numbers and emits nothing; its result keeps the select
 * coding that ApplySwizzle and ApplyInverseSwizzle take. Those two and the conversions build a new
 * composite through the caller's emitter and leave their input as it is. No state is shared
 * between the functions.
 */
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/resources/resource_format.h"

namespace Shader::Optimization {

using AmdGpu::DataFormat;

Selects AdjustStorageSelects(DataFormat format, const Selects& selects) {
    Selects s = selects;
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // One channel: a select of the fourth reads the first.
        for (u32& select : s) {
            select = select == 7 ? 4 : select;
        }
        return s;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // X and Z trade places: selects 4, 5, 6, 7 become 6, 5, 4, 7.
        return {s[2], s[1], s[0], s[3]};
    case DataFormat::Format10_10_10_2:
        return {s[3], s[2], s[1], s[0]};
    case DataFormat::Format4_4_4_4:
        // A rotation, not a reversal: 4, 5, 6, 7 become 5, 6, 7, 4.
        return {s[1], s[2], s[3], s[0]};
    default:
        return s;
    }
}

IR::F32 ComponentOf(IR::IREmitter& ir, const IR::Value& value, u32 i) {
    return IR::F32{ir.CompositeExtract(value, i)};
}

IR::Value ApplySwizzle(IR::IREmitter& ir, const IR::Value& value, const Selects& selects) {
    // The constants come first in the shuffle, so indices 0 to 3 pick from them and 4 to 7 from
    // the value. Selects thus serve directly as indices: 6, 5, 4, 1 gives B, G, R and 1.0.
    const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    return ir.CompositeShuffle(constants, value, selects[0], selects[1], selects[2], selects[3]);
}

IR::Value ApplyInverseSwizzle(IR::IREmitter& ir, const IR::Value& value, const Selects& selects) {
    std::array<IR::F32, 4> channels;
    for (u32 c = 0; c < 4; ++c) {
        channels[c] = ir.Imm32(0.0f);
        for (u32 i = 0; i < 4; ++i) {
            // With selects 4, 4, 4, 1, channel R takes component 0 and the other three channels
            // stay 0.0.
            if (selects[i] == 4 + c) {
                channels[c] = ComponentOf(ir, value, i);
                break;
            }
        }
    }
    return ir.CompositeConstruct(channels[0], channels[1], channels[2], channels[3]);
}

IR::Value ApplyReadConversion(IR::IREmitter& ir, const IR::Value& value, AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::NoConversion) {
        return value;
    }
    std::array<IR::F32, 4> c;
    for (u32 i = 0; i < 4; ++i) {
        c[i] = Gcn::ApplyReadNumberConversion(ir, ComponentOf(ir, value, i), conversion);
    }
    return ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
}

IR::Value ApplyWriteConversion(IR::IREmitter& ir, const IR::Value& value, AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::NoConversion) {
        return value;
    }
    std::array<IR::F32, 4> c;
    for (u32 i = 0; i < 4; ++i) {
        c[i] = Gcn::ApplyWriteNumberConversion(ir, ComponentOf(ir, value, i), static_cast<u32>(conversion));
    }
    return ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
}

} // namespace Shader::Optimization
