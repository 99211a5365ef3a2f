// Typed buffer accesses become raw loads and stores of 8, 16 or 32-bit
// elements with the descriptor's data format unpacked or packed in the
// shader, its number conversion applied and its destination selects
// honoured; the back end sees only raw buffer accesses.
#include <bit>

#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/resources/lower_buffer_format_pass.h"
#include "shader_recompiler/ir/passes/resources/resource_format.h"

namespace Shader::Optimization {

namespace {

using namespace IR;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// The format as the shader code handles it: layout and number format are already those used for
// packing and unpacking, and `conversion` makes up for the difference to the guest's number
// format.
struct FormatInfo {
    DataFormat data_format;
    NumberFormat number_format;
    Selects swizzle;
    AmdGpu::NumberConversion conversion;
    u32 num_components;
};

// A format given in the instruction's flags wins over the one in the descriptor.
FormatInfo FormatOf(const Inst& inst, const Info& info) {
    const u64 flags = inst.Flags();
    // Bits 17-20 hold the data format and bits 21-23 the number format; a data format of 0 means
    // that the instruction names none. Flags of 0x860000, for example, give data format 3 and
    // number format 4.
    const u32 own_data = static_cast<u32>((flags >> 17) & 0xF);
    DataFormat data;
    NumberFormat number;
    Selects swizzle{4, 5, 6, 7};
    if (own_data != 0) {
        data = static_cast<DataFormat>(own_data);
        number = static_cast<NumberFormat>((flags >> 21) & 0x7);
        // A one-channel format repeats its channel in W.
        if (data == DataFormat::Format8 || data == DataFormat::Format16 || data == DataFormat::Format32) {
            swizzle[3] = 4;
        }
    } else {
        // The handle must be an immediate index into info.buffers by now, so the buffers have to
        // be bound before this pass runs.
        const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).GetU32()].GetSharp(info);
        data = static_cast<DataFormat>(buffer.data_format);
        number = static_cast<NumberFormat>(buffer.num_format);
        swizzle = {buffer.dst_sel_x, buffer.dst_sel_y, buffer.dst_sel_z, buffer.dst_sel_w};
    }
    FormatInfo format{data, AmdGpu::RemapNumberFormat(number, data), swizzle,
                      AmdGpu::MapNumberConversion(number, data), 0};
    // The two layouts the host has only in the opposite channel order.
    if (data == DataFormat::Format11_11_10) {
        format.data_format = DataFormat::Format10_11_11;
        format.swizzle = {swizzle[2], swizzle[1], swizzle[0], swizzle[3]};
    } else if (data == DataFormat::Format10_10_10_2) {
        format.data_format = DataFormat::Format2_10_10_10;
        format.swizzle = {swizzle[3], swizzle[2], swizzle[1], swizzle[0]};
    }
    // Counted after the change of layout, so that it fits the format that the loads and stores
    // switch on.
    format.num_components = AmdGpu::NumComponents(format.data_format);
    return format;
}

// Channels of 32 bits are moved as they are, with no unpacking step that could normalise or scale
// them, so only number formats that need no such step are accepted.
bool IsRawNumberFormat(NumberFormat format) {
    return format == NumberFormat::Uint || format == NumberFormat::Sint || format == NumberFormat::Float;
}

// The unpacked components of one raw load, in channel order.
Value LoadUnpacked(IREmitter& ir, const Inst& inst, const FormatInfo& format) {
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const BufferInstInfo flags{.raw = inst.Flags()};
    const NumberFormat number = format.number_format;
    switch (format.data_format) {
    case DataFormat::Format8:
        // Widened because the unpack takes 32 bits; the upper three bytes are zero and their
        // components are not used.
        return ir.Unpack4x8(number, U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))});
    case DataFormat::Format16:
        return ir.Unpack2x16(number, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))});
    case DataFormat::Format8_8:
        return ir.Unpack4x8(number, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))});
    case DataFormat::Format16_16:
        return ir.Unpack2x16(number, U32{ir.LoadBufferU32(1, handle, address, flags)});
    case DataFormat::Format10_11_11:
        return ir.Unpack10_11_11(number, U32{ir.LoadBufferU32(1, handle, address, flags)});
    case DataFormat::Format2_10_10_10:
        return ir.Unpack2_10_10_10(number, U32{ir.LoadBufferU32(1, handle, address, flags)});
    case DataFormat::Format8_8_8_8:
        return ir.Unpack4x8(number, U32{ir.LoadBufferU32(1, handle, address, flags)});
    case DataFormat::Format16_16_16_16: {
        // The first dword holds channels 0 and 1, the second channels 2 and 3.
        const Value dwords = ir.LoadBufferU32(2, handle, address, flags);
        const Value low = ir.Unpack2x16(number, U32{ir.CompositeExtract(dwords, 0)});
        const Value high = ir.Unpack2x16(number, U32{ir.CompositeExtract(dwords, 1)});
        return ir.CompositeConstruct(ir.CompositeExtract(low, 0), ir.CompositeExtract(low, 1),
                                     ir.CompositeExtract(high, 0), ir.CompositeExtract(high, 1));
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        ASSERT(IsRawNumberFormat(number));
        return ir.LoadBufferF32(static_cast<int>(format.num_components), handle, address, flags);
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", format.data_format);
    }
}

// Works in a fixed order: unpack, convert the numbers of the channels present, fill in the others,
// then apply the selects. A select may therefore pick a filled channel: with plain selects,
// Format8_8 reads as (x, y, 0, 1).
void LowerLoad(Inst& inst, const FormatInfo& format) {
    IREmitter ir{inst};
    const Value unpacked = LoadUnpacked(ir, inst, format);
    // Channels the format does not have read as the hardware fills them:
    // 0, 0, 0 and 1, the one an integer where the result is one.
    const bool integer = (format.number_format == NumberFormat::Uint || format.number_format == NumberFormat::Sint) &&
                         format.conversion == AmdGpu::NumberConversion::NoConversion;
    // The result is passed around as F32 even for integers, so an integer one is the float with
    // the bit pattern 0x00000001. An integer format with a conversion gets 1.0f instead, like the
    // float formats.
    const F32 one = integer ? ir.Imm32(std::bit_cast<f32>(1u)) : ir.Imm32(1.0f);
    std::array<F32, 4> c;
    for (u32 i = 0; i < 4; ++i) {
        if (i >= format.num_components) {
            c[i] = i == 3 ? one : ir.Imm32(0.0f);
            continue;
        }
        // One component does not imply a scalar: Format32 loads a single F32, while Format8 and
        // Format16 come out of the unpack as vectors and need the extraction.
        const Value component = format.num_components == 1 && unpacked.Type() == Type::F32
                                    ? unpacked
                                    : ir.CompositeExtract(unpacked, i);
        c[i] = Gcn::ApplyReadNumberConversion(ir, F32{component}, format.conversion);
    }
    inst.ReplaceUsesWith(ApplySwizzle(ir, ir.CompositeConstruct(c[0], c[1], c[2], c[3]), format.swizzle));
}

// The reverse of LowerLoad: the selects are undone first, which puts the values in channel order,
// then the numbers are converted and packed. Components past num_components are left unconverted,
// and none of the cases below writes them.
void LowerStore(Inst& inst, const FormatInfo& format) {
    IREmitter ir{inst};
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const BufferInstInfo flags{.raw = inst.Flags()};
    const NumberFormat number = format.number_format;
    const Value value = ApplyInverseSwizzle(ir, inst.Arg(2), format.swizzle);
    std::array<F32, 4> c;
    for (u32 i = 0; i < 4; ++i) {
        c[i] = ComponentOf(ir, value, i);
        if (i < format.num_components) {
            c[i] = Gcn::ApplyWriteNumberConversion(ir, c[i], static_cast<u32>(format.conversion));
        }
    }
    const F32 zero = ir.Imm32(0.0f);
    switch (format.data_format) {
    case DataFormat::Format8:
        // The pack gives 32 bits with c[0] in the lowest byte; narrowing to 8 bits keeps just
        // that, and the zeros merely fill the vector.
        ir.StoreBufferU8(handle, address, U8{ir.UConvert(8, ir.Pack4x8(number, ir.CompositeConstruct(c[0], zero, zero, zero)))},
                         flags);
        break;
    case DataFormat::Format16:
        ir.StoreBufferU16(handle, address, U16{ir.UConvert(16, ir.Pack2x16(number, ir.CompositeConstruct(c[0], zero)))},
                          flags);
        break;
    case DataFormat::Format8_8:
        ir.StoreBufferU16(handle, address,
                          U16{ir.UConvert(16, ir.Pack4x8(number, ir.CompositeConstruct(c[0], c[1], zero, zero)))},
                          flags);
        break;
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(number, ir.CompositeConstruct(c[0], c[1])), flags);
        break;
    case DataFormat::Format10_11_11:
        ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(number, ir.CompositeConstruct(c[0], c[1], c[2])),
                          flags);
        break;
    case DataFormat::Format2_10_10_10:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack2_10_10_10(number, ir.CompositeConstruct(c[0], c[1], c[2], c[3])), flags);
        break;
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(number, ir.CompositeConstruct(c[0], c[1], c[2], c[3])),
                          flags);
        break;
    case DataFormat::Format16_16_16_16: {
        // Split as in the load: channels 0 and 1 go to the first dword, 2 and 3 to the second.
        const U32 low = ir.Pack2x16(number, ir.CompositeConstruct(c[0], c[1]));
        const U32 high = ir.Pack2x16(number, ir.CompositeConstruct(c[2], c[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), flags);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        ASSERT(IsRawNumberFormat(number));
        const u32 n = format.num_components;
        const std::array<Value, 4> values{c[0], c[1], c[2], c[3]};
        // A single channel is passed as a scalar, matching the scalar that the load returns for
        // Format32. For Format32_32_32 the span covers c[0] to c[2] and leaves c[3] out.
        const Value data = n == 1 ? values[0] : ir.CompositeConstruct(std::span<const Value>{values.data(), n});
        ir.StoreBufferF32(static_cast<int>(n), handle, address, data, flags);
        break;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", format.data_format);
    }
    // The raw store has taken over, and a store has no result whose readers would need a
    // replacement.
    inst.Invalidate();
}

} // namespace

// The lowered accesses have other opcodes than the two looked for, so running over a block again
// would not lower them twice.
void LowerBufferFormatToRaw(IR::Program& program) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        if (!block->MayHold({IR::Opcode::LoadBufferFormatF32, IR::Opcode::StoreBufferFormatF32})) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if (op != IR::Opcode::LoadBufferFormatF32 && op != IR::Opcode::StoreBufferFormatF32) {
                continue;
            }
            const FormatInfo format = FormatOf(inst, info);
            const bool is_load = op == IR::Opcode::LoadBufferFormatF32;
            // Has to come before the lowering, whose switches have no case for this format. A load
            // gives zero in all four components, W included, unlike a missing channel of a valid
            // format, which reads as one there; a store is dropped.
            if (format.data_format == DataFormat::FormatInvalid) {
                LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
                if (is_load) {
                    IR::IREmitter ir{inst};
                    const IR::F32 zero = ir.Imm32(0.0f);
                    inst.ReplaceUsesWith(ir.CompositeConstruct(zero, zero, zero, zero));
                } else {
                    inst.Invalidate();
                }
                continue;
            }
            if (is_load) {
                LowerLoad(inst, format);
            } else {
                LowerStore(inst, format);
            }
        }
    }
}

} // namespace Shader::Optimization
