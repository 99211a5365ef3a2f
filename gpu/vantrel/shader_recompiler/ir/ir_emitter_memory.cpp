// Buffer, shared-memory and image builders, with their atomics.
#include <array>

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {
namespace {

// A macro, so that a bad count is reported from the builder.
#define KW_IR_CHECK_DWORDS(num_dwords)                                   \
    do {                                                                 \
        if ((num_dwords) < 1 || (num_dwords) > 4) [[unlikely]] {         \
            UNREACHABLE_MSG("Invalid number of dwords {}", (num_dwords)); \
        }                                                                \
    } while (0)

// This table and the three below are read at num_dwords - 1, so the order of the entries is the
// mapping itself: a count of 3 reads index 2, LoadBufferU32x3. An entry out of place would still
// compile and would build an access of another width.
constexpr std::array kLoadU32{Opcode::LoadBufferU32, Opcode::LoadBufferU32x2, Opcode::LoadBufferU32x3,
                              Opcode::LoadBufferU32x4};
constexpr std::array kLoadF32{Opcode::LoadBufferF32, Opcode::LoadBufferF32x2, Opcode::LoadBufferF32x3,
                              Opcode::LoadBufferF32x4};
constexpr std::array kStoreU32{Opcode::StoreBufferU32, Opcode::StoreBufferU32x2, Opcode::StoreBufferU32x3,
                               Opcode::StoreBufferU32x4};
// The store opcodes listed here also appear in HasSideEffects in microinstruction.cpp. A store
// opcode added to this table needs a case there too, because that switch answers false by default.
constexpr std::array kStoreF32{Opcode::StoreBufferF32, Opcode::StoreBufferF32x2, Opcode::StoreBufferF32x3,
                               Opcode::StoreBufferF32x4};

} // namespace

// info travels in the instruction's flags and not as an operand, so handle stays operand 0 and
// address operand 1, the layout the other buffer builders share.
U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U8>(Opcode::LoadBufferU8, Flags{info}, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U16>(Opcode::LoadBufferU16, Flags{info}, handle, address);
}

// The result is an untyped Value because its shape depends on num_dwords, from one dword to four.
// The fixed-width loads can return U8, U16 or U64 instead.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info) {
    // The check has to come before the table is read: a count of 0 would index below the first
    // entry and a count of 5 one past the last.
    KW_IR_CHECK_DWORDS(num_dwords);
    return Inst(kLoadU32[num_dwords - 1], Flags{info}, handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst<U64>(Opcode::LoadBufferU64, Flags{info}, handle, address);
}

// Works as LoadBufferU32 does, with the float table: a count of 1 gives LoadBufferF32 and a count
// of 4 gives LoadBufferF32x4. Any other count ends in the report.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info) {
    KW_IR_CHECK_DWORDS(num_dwords);
    return Inst(kLoadF32[num_dwords - 1], Flags{info}, handle, address);
}

// There is one opcode for formatted loads, so no dword count is taken or checked, and the result
// stays an untyped Value.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::LoadBufferFormatF32, Flags{info}, handle, address);
}

// Stores return nothing to the caller. The data goes last, as operand 2, after the handle and
// address that a load has in the same places.
void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data, BufferInstInfo info) {
    Inst(Opcode::StoreBufferU8, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data, BufferInstInfo info) {
    Inst(Opcode::StoreBufferU16, Flags{info}, handle, address, data);
}

// num_dwords alone selects the opcode and is not compared with the type of data, so the caller
// must pass data that holds exactly that many dwords.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                               BufferInstInfo info) {
    KW_IR_CHECK_DWORDS(num_dwords);
    Inst(kStoreU32[num_dwords - 1], Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data, BufferInstInfo info) {
    Inst(Opcode::StoreBufferU64, Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                               BufferInstInfo info) {
    KW_IR_CHECK_DWORDS(num_dwords);
    // For num_dwords 2 this reads kStoreF32[1], which is StoreBufferF32x2.
    Inst(kStoreF32[num_dwords - 1], Flags{info}, handle, address, data);
}

void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    Inst(Opcode::StoreBufferFormatF32, Flags{info}, handle, address, data);
}

Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // The width comes from the operand's type and not from a parameter: 32-bit data gives
    // BufferAtomicIAdd32, 64-bit data BufferAtomicIAdd64.
    const Opcode op = ByWidth(value.Type(), Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicIAdd64);
    return Inst(op, Flags{info}, handle, address, value);
}

// These builders have one fixed 32-bit opcode each and do not look at the type of value, unlike
// BufferAtomicIAdd. The caller has to supply 32-bit data.
#define KW_IR_BUFFER_ATOMIC(name, opcode)                                                          \
    Value IREmitter::name(const Value& handle, const Value& address, const Value& value,          \
                          BufferInstInfo info) {                                                  \
        return Inst(Opcode::opcode, Flags{info}, handle, address, value);                         \
    }
// The first name is the method and the second its opcode. They are given apart because the opcode
// carries the width suffix and the method does not.
KW_IR_BUFFER_ATOMIC(BufferAtomicISub, BufferAtomicISub32)
KW_IR_BUFFER_ATOMIC(BufferAtomicFMin, BufferAtomicFMin32)
KW_IR_BUFFER_ATOMIC(BufferAtomicFMax, BufferAtomicFMax32)
KW_IR_BUFFER_ATOMIC(BufferAtomicAnd, BufferAtomicAnd32)
KW_IR_BUFFER_ATOMIC(BufferAtomicOr, BufferAtomicOr32)
KW_IR_BUFFER_ATOMIC(BufferAtomicXor, BufferAtomicXor32)
KW_IR_BUFFER_ATOMIC(BufferAtomicSwap, BufferAtomicSwap32)
#undef KW_IR_BUFFER_ATOMIC

Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value, bool is_signed,
                                  BufferInstInfo info) {
    // ByWidth settles only the width, so signedness has to come from the caller. It changes the
    // answer: between 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF, which is -1, while the
    // unsigned minimum is 1.
    const Opcode op = is_signed ? ByWidth(value.Type(), Opcode::BufferAtomicSMin32, Opcode::BufferAtomicSMin64)
                                : ByWidth(value.Type(), Opcode::BufferAtomicUMin32, Opcode::BufferAtomicUMin64);
    return Inst(op, Flags{info}, handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value, bool is_signed,
                                  BufferInstInfo info) {
    // The same pair goes the other way for a maximum: between 0xFFFFFFFF and 1, signed gives 1 and
    // unsigned gives 0xFFFFFFFF.
    const Opcode op = is_signed ? ByWidth(value.Type(), Opcode::BufferAtomicSMax32, Opcode::BufferAtomicSMax64)
                                : ByWidth(value.Type(), Opcode::BufferAtomicUMax32, Opcode::BufferAtomicUMax64);
    return Inst(op, Flags{info}, handle, address, value);
}

// The instruction has only the handle and address as operands. With no data there is no type to
// take a width from, and the 32-bit opcode is fixed.
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicInc32, Flags{info}, handle, address);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicDec32, Flags{info}, handle, address);
}

// The new value is operand 2 and the value to compare with is operand 3. Both are plain Values, so
// swapping them at a call or here would compile without complaint.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value,
                                     const Value& cmp_value, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicCmpSwap32, Flags{info}, handle, address, value, cmp_value);
}

// Kept apart from the integer form because equality differs: 0.0 and -0.0 are equal as floats, yet
// their bits, 0x00000000 and 0x80000000, are not. The operand order is that of
// BufferAtomicCmpSwap.
Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                                      const Value& cmp_value, BufferInstInfo info) {
    return Inst(Opcode::BufferAtomicFCmpSwap32, Flags{info}, handle, address, value, cmp_value);
}

// Signed and unsigned loads build the same instruction. A 16-bit load comes back as a U16 with no
// extension, so a caller that needs 32 bits must widen it and choose how.
Value IREmitter::LoadShared(int bit_size, bool /*is_signed*/, const U32& offset, bool is_gds) {
    // is_gds becomes a flags word of 0 or 1, not an operand. The opcode is the same either way, so
    // code that handles these instructions has to read the flags to tell the two cases apart.
    const Flags gds{static_cast<u32>(is_gds)};
    switch (bit_size) {
    case 16:
        return Inst<U16>(Opcode::LoadSharedU16, gds, offset);
    case 32:
        return Inst<U32>(Opcode::LoadSharedU32, gds, offset);
    case 64:
        return Inst<U64>(Opcode::LoadSharedU64, gds, offset);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// bit_size picks the opcode and is not compared with the type of value, so the two must agree at
// the call. The accepted sizes are those of LoadShared: 16, 32 and 64.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    const Flags gds{static_cast<u32>(is_gds)};
    switch (bit_size) {
    case 16:
        // The parameters come as value then offset, but the operands are stored as offset then
        // value. That keeps the offset at operand 0, where the LoadShared instructions have it.
        Inst(Opcode::WriteSharedU16, gds, offset, value);
        break;
    case 32:
        Inst(Opcode::WriteSharedU32, gds, offset, value);
        break;
    case 64:
        Inst(Opcode::WriteSharedU64, gds, offset, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The shared atomics that choose only by the data's width.
#define KW_IR_SHARED_ATOMIC(name)                                                                  \
    U32U64 IREmitter::SharedAtomic##name(const U32& address, const U32U64& data, bool is_gds) {    \
        const Opcode op = ByWidth(data.Type(), Opcode::SharedAtomic##name##32, Opcode::SharedAtomic##name##64); \
        return Inst<U32U64>(op, Flags{static_cast<u32>(is_gds)}, address, data);                   \
    }
// Each name is pasted into the method and into two opcodes: IAdd yields SharedAtomicIAdd, choosing
// between SharedAtomicIAdd32 and SharedAtomicIAdd64. A name works here only if both opcodes exist.
KW_IR_SHARED_ATOMIC(IAdd)
KW_IR_SHARED_ATOMIC(ISub)
KW_IR_SHARED_ATOMIC(And)
KW_IR_SHARED_ATOMIC(Or)
KW_IR_SHARED_ATOMIC(Xor)
#undef KW_IR_SHARED_ATOMIC

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds) {
    // Two choices give four opcodes: is_signed picks the pair and the type of data picks within
    // it. For example, U64 data with is_signed false gives SharedAtomicUMin64.
    const Opcode op = is_signed ? ByWidth(data.Type(), Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64)
                                : ByWidth(data.Type(), Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64);
    return Inst<U32U64>(op, Flags{static_cast<u32>(is_gds)}, address, data);
}

// Chooses as SharedAtomicIMin does, so U32 data with is_signed true gives SharedAtomicSMax32. The
// U32U64 result leaves room for either width.
U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed, bool is_gds) {
    const Opcode op = is_signed ? ByWidth(data.Type(), Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64)
                                : ByWidth(data.Type(), Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64);
    return Inst<U32U64>(op, Flags{static_cast<u32>(is_gds)}, address, data);
}

U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& cmp_value,
                                      bool is_gds) {
    // Only data is asked for its width, so cmp_value must have the same one. The order is address,
    // new value, compared value.
    const Opcode op = ByWidth(data.Type(), Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64);
    return Inst<U32U64>(op, Flags{static_cast<u32>(is_gds)}, address, data, cmp_value);
}

// With no data operand to give a width, the caller names it through the return type, which C++
// cannot deduce: SharedAtomicInc<U32>(address, is_gds) ends here.
template <>
U32 IREmitter::SharedAtomicInc(const U32& address, bool is_gds) {
    return Inst<U32>(Opcode::SharedAtomicInc32, Flags{static_cast<u32>(is_gds)}, address);
}

// Only the result and the opcode become 64-bit. The address stays a U32, as in the 32-bit form.
template <>
U64 IREmitter::SharedAtomicInc(const U32& address, bool is_gds) {
    return Inst<U64>(Opcode::SharedAtomicInc64, Flags{static_cast<u32>(is_gds)}, address);
}

// Selected by return type in the same way as SharedAtomicInc. U32 and U64 are the two widths
// defined here.
template <>
U32 IREmitter::SharedAtomicDec(const U32& address, bool is_gds) {
    return Inst<U32>(Opcode::SharedAtomicDec32, Flags{static_cast<u32>(is_gds)}, address);
}

template <>
U64 IREmitter::SharedAtomicDec(const U32& address, bool is_gds) {
    return Inst<U64>(Opcode::SharedAtomicDec64, Flags{static_cast<u32>(is_gds)}, address);
}

// Joins the two values in one instruction, so both can be reached from a single Value as its
// operands 0 and 1. It carries no flags.
Value IREmitter::ImageHandle(const Value& handle, const Value& sampler) {
    return Inst(Opcode::ImageHandle, handle, sampler);
}

// The four address values are passed on as given, with no sorting into coordinates, bias or level.
// The other sampling builders take those parts as separate, named operands.
Value IREmitter::ImageSampleRaw(const Value& handle, const Value& address1, const Value& address2,
                                const Value& address3, const Value& address4, const Value& inline_sampler,
                                TextureInstInfo info) {
    return Inst(Opcode::ImageSampleRaw, Flags{info}, handle, address1, address2, address3, address4,
                inline_sampler);
}

// Operand 2 is a bias, added to the level worked out from the coordinates' derivatives.
// ImageSampleExplicitLod has the level itself in that slot, also as F32, so only the opcode tells
// them apart.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleImplicitLod, Flags{info}, handle, coords, bias, offset);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleExplicitLod, Flags{info}, handle, coords, lod, offset);
}

// The reference value takes operand 2, which moves the bias to 3 and the offset to 4. Code that
// reads operands by index cannot treat this like the form without a reference.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords, const F32& dref,
                                            const F32& bias, const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefImplicitLod, Flags{info}, handle, coords, dref, bias, offset);
}

// dref and lod are neighbours of the same type, F32, so the compiler will not notice if they are
// exchanged.
Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords, const F32& dref,
                                            const F32& lod, const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefExplicitLod, Flags{info}, handle, coords, dref, lod, offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageGather, Flags{info}, handle, coords, offset);
}

// Here dref comes after the offset, unlike in the sampling builders. The offset is therefore
// operand 2 in both gather instructions, and dref is operand 3.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset, const F32& dref,
                                 TextureInstInfo info) {
    return Inst(Opcode::ImageGatherDref, Flags{info}, handle, coords, offset, dref);
}

// skip_mips is an operand and not a flag, so it may be a value computed by the shader as well as a
// constant.
Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return Inst(Opcode::ImageQueryDimensions, Flags{info}, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return Inst(Opcode::ImageQueryLod, Flags{info}, handle, coords);
}

// The caller supplies the derivatives, so the level does not depend on implicit ones from
// neighbouring pixels. There are six operands, with lod_clamp last.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords, const Value& derivatives_dx,
                               const Value& derivatives_dy, const Value& offset, const F32& lod_clamp,
                               TextureInstInfo info) {
    return Inst(Opcode::ImageGradient, Flags{info}, handle, coords, derivatives_dx, derivatives_dy, offset,
                lod_clamp);
}

Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                           TextureInstInfo info) {
    return Inst(Opcode::ImageRead, Flags{info}, handle, coords, lod, multisampling);
}

// The color goes last, as operand 4, so that operands 0 to 3 mean the same as in ImageRead.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                           const Value& color, TextureInstInfo info) {
    Inst(Opcode::ImageWrite, Flags{info}, handle, coords, lod, multisampling, color);
}

// The face index is returned as an F32 and not as an integer, so a caller that wants an integer
// must convert it.
F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return Inst<F32>(Opcode::CubeFaceIndex, cube_coords);
}

// Every one of these takes a value operand, Inc and Dec included, which differs from
// BufferAtomicInc and BufferAtomicDec. The opcodes are all 32-bit.
#define KW_IMAGE_ATOMIC(name, opcode)                                                                   \
    Value IREmitter::name(const Value& handle, const Value& coords, const Value& value,               \
                          TextureInstInfo info) {                                                     \
        return Inst(Opcode::opcode, Flags{info}, handle, coords, value);                              \
    }
KW_IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
KW_IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
KW_IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
KW_IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
KW_IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
KW_IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
KW_IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
KW_IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
KW_IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
KW_IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
KW_IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
KW_IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
KW_IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef KW_IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                                 TextureInstInfo info) {
    // Passes the work to the two macro-built methods, so each opcode is named in one place. No
    // width is chosen, as the image atomics here have only 32-bit opcodes.
    return is_signed ? ImageAtomicSMin(handle, coords, value, info) : ImageAtomicUMin(handle, coords, value, info);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                                 TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info) : ImageAtomicUMax(handle, coords, value, info);
}

// Follows BufferAtomicCmpSwap in its order: the new value is operand 2, the compared value operand
// 3.
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp_value, TextureInstInfo info) {
    return Inst(Opcode::ImageAtomicCmpSwap32, Flags{info}, handle, coords, value, cmp_value);
}

} // namespace Shader::IR
