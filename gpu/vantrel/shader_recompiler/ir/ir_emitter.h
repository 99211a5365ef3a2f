// The builder through which the front end and the passes create IR: one
// method per operation (or per family differing only in width or
// signedness). Every builder checks its operands, picks the opcode and links
// the new instruction in front of the emitter's insertion point, so calls
// land in the block in call order. A failed check stops before anything is
// created.
#pragma once

#include <cstring>
#include <source_location>
#include <span>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// Creates IR instructions at a fixed place in one block. A constructor sets the block and the
// position; builders then go through Inst to Create, which has the block make the instruction in
// front of that position and wraps a reference to it as the typed result, ready to be an operand
// of the next call. The emitter's own state is the block, the position and lane_source, which
// applies to wave operations created after it is set. Width and signedness are settled while the
// IR is built, from operand types and plain arguments, not by the running shader.
class IREmitter {
public:
    // Without a block: nothing can be emitted until one is assigned.
    IREmitter() = default;
    // Appends at the end of `block`.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // Inserts in front of `inst` in its block.
    explicit IREmitter(IR::Inst& inst)
        : block{inst.GetParent()}, insertion_point{Block::InstructionList::s_iterator_to(inst)} {}
    // `point` must be a position in `block_`, end() included; the pair is not checked. The other
    // two constructors are the common cases of this one, at the end of a block and in front of a
    // known instruction.
    IREmitter(Block& block_, Block::iterator point) : block{&block_}, insertion_point{point} {}

    // Null for an emitter made without a block.
    [[nodiscard]] Block* TargetBlock() const noexcept { return block; }

    // The guest instruction that the wave-wide operations created from here
    // on come from (their flags).
    LaneOpSource lane_source{};
    // Emitting does not move this position: each new instruction goes directly in front of it,
    // behind those emitted earlier. After A and then B are emitted, the block reads A, B, point,
    // so the element just before the point is the latest instruction.
    [[nodiscard]] Block::iterator InsertionPoint() const noexcept { return insertion_point; }

    // An info word (any trivially copyable record of at most 64 bits) that
    // becomes the new instruction's flags.
    struct Flags {
        // The constructor is explicit, so a plain number passed to Inst is taken as an operand and
        // becomes flags only when the caller writes Flags{...}. A record larger than 64 bits, or
        // one that cannot be copied bytewise, is rejected at compile time.
        template <typename T>
            requires(sizeof(T) <= sizeof(u64) && std::is_trivially_copyable_v<T>)
        explicit Flags(T value) noexcept {
            // Copies the object's bytes, so the fields keep their memory layout. On a
            // little-endian host a LaneOpSource with offset_plus_one 0x11 (instruction at offset
            // 0x10) and opcode 3 becomes 0x0000000300000011.
            std::memcpy(&raw, &value, sizeof(T));
        }
        // Zeroed before the constructor body runs, so a record shorter than 64 bits leaves the
        // remaining bytes 0 and equal records give equal flags words.
        u64 raw = 0;
    };

    // For operations without flags: the flags word is 0. T is the type the result is wrapped in;
    // callers that need no result leave it as Value and drop it.
    template <typename T = Value, typename... Args>
        requires(std::is_convertible_v<Args, Value> && ...)
    T Inst(Opcode op, Args... args) {
        // Each argument becomes a Value here, so typed operands such as U32 and U1 reach Create as
        // one type and can form a single initializer list.
        return Create<T>(op, 0, Value{args}...);
    }
    // Chosen when the first argument after the opcode is a Flags. Flags must come there, ahead of
    // the operands, and does not count as an operand itself.
    template <typename T = Value, typename... Args>
        requires(std::is_convertible_v<Args, Value> && ...)
    T Inst(Opcode op, Flags flags, Args... args) {
        return Create<T>(op, flags.raw, Value{args}...);
    }

    // Immediates create nothing.
    [[nodiscard]] U1 Imm1(bool value) const { return U1{Value{value}}; }
    [[nodiscard]] U8 Imm8(u8 value) const { return U8{Value{value}}; }
    [[nodiscard]] U16 Imm16(u16 value) const { return U16{Value{value}}; }
    [[nodiscard]] U32 Imm32(u32 value) const { return U32{Value{value}}; }
    // The IR has no signed integer type: the bits are kept and the sign is a matter of the opcode
    // that reads them. Imm32(-1) is the U32 0xFFFFFFFF.
    [[nodiscard]] U32 Imm32(s32 value) const { return U32{Value{static_cast<u32>(value)}}; }
    [[nodiscard]] F32 Imm32(f32 value) const { return F32{Value{value}}; }
    [[nodiscard]] U64 Imm64(u64 value) const { return U64{Value{value}}; }
    // Keeps the two's complement bits, as the 32-bit form does: s64 -1 becomes 0xFFFFFFFFFFFFFFFF.
    [[nodiscard]] U64 Imm64(s64 value) const { return U64{Value{static_cast<u64>(value)}}; }
    [[nodiscard]] F64 Imm64(f64 value) const { return F64{Value{value}}; }

    // Control flow and machine state
    void Prologue();
    void Epilogue();
    void Discard();
    void Discard(const U1& cond);
    void Barrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void EmitVertex();
    void EmitPrimitive();
    U1 ConditionRef(const U1& value);
    U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);
    U1 GetScc();
    void SetScc(const U1& value);
    U1 GetExec();
    void SetExec(const U1& value);
    U32 GetVccLo();
    U32 GetVccHi();
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    U32 GetM0();
    void SetM0(const U32& value);
    U32 GetPcLo(const U32& value);
    U64 Memtime();
    // The parameter is spelled IR::Condition because inside the class the plain name means this
    // method; the constructor above writes IR::Inst for the same reason.
    U1 Condition(IR::Condition cond);
    // At most four arguments; `format` must outlive the program (it is not
    // copied).
    void DebugPrint(const char* format, boost::container::small_vector<Value, 5> format_args);

    // Registers and user data
    template <typename T = U32>
    T GetScalarReg(ScalarReg reg);
    // T selects how the bits are viewed, not which register is read. Without a template argument
    // the result is U32; only U32 and F32 have definitions.
    template <typename T = U32>
    T GetVectorReg(VectorReg reg);
    void SetScalarReg(ScalarReg reg, const U32F32& value);
    void SetVectorReg(VectorReg reg, const U32F32& value);
    U32 GetUserData(ScalarReg reg);
    Value GetVirtualReg(VirtualReg reg);
    void SetVirtualReg(VirtualReg reg, const Value& value);

    // Attributes, patches and tessellation data
    F32 GetAttribute(Attribute attribute, u32 comp = 0, u32 index = 0);
    // The component is a plain number that ends up as an immediate, so it cannot be chosen at run
    // time. This form and the U1 form also have no `index` parameter, unlike the F32 getter.
    U32 GetAttributeU32(Attribute attribute, u32 comp = 0);
    U1 GetAttributeU1(Attribute attribute, u32 comp = 0);
    void SetAttribute(Attribute attribute, const F32& value, u32 comp = 0);
    F32 GetPatch(Patch patch);
    void SetPatch(Patch patch, const F32& value);
    F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index, const U32& comp_index);
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index, const U32& comp_index);

    // Constant reads
    U32 ReadConst(const Value& base, const U32& offset);
    U32 ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info);

    // Buffer loads and stores
    U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // `num_dwords` is a plain number fixed when the IR is built. The result is an untyped Value
    // because its type depends on that number, so the caller has to know what it asked for before
    // extracting components.
    Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info);
    U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info);
    Value LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data, BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data, BufferInstInfo info);
    // `data` is untyped here, so the compiler does not check that it matches `num_dwords`; the U8,
    // U16 and U64 stores take a typed operand instead.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                        BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data, BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                        BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data, BufferInstInfo info);

    // Buffer atomics
    Value BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    Value BufferAtomicISub(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    // The operand types carry no sign, so the caller has to state it. For 0xFFFFFFFF and 1 the
    // signed minimum is 0xFFFFFFFF (-1) and the unsigned one is 1.
    Value BufferAtomicIMin(const Value& handle, const Value& address, const Value& value, bool is_signed,
                           BufferInstInfo info);
    Value BufferAtomicIMax(const Value& handle, const Value& address, const Value& value, bool is_signed,
                           BufferInstInfo info);
    Value BufferAtomicFMin(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    Value BufferAtomicFMax(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    // Inc and Dec have no value operand, unlike their image counterparts ImageAtomicInc and
    // ImageAtomicDec, which take one.
    Value BufferAtomicInc(const Value& handle, const Value& address, BufferInstInfo info);
    Value BufferAtomicDec(const Value& handle, const Value& address, BufferInstInfo info);
    Value BufferAtomicAnd(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    Value BufferAtomicOr(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    Value BufferAtomicXor(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    Value BufferAtomicSwap(const Value& handle, const Value& address, const Value& value, BufferInstInfo info);
    // The new value comes before the value to compare with. Both are plain Values, so swapping
    // them compiles without a complaint; the shared-memory and image forms use the same order.
    Value BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value, const Value& cmp_value,
                              BufferInstInfo info);
    Value BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                               const Value& cmp_value, BufferInstInfo info);

    // Shared memory; the last bool marks the global data share and becomes
    // the flags word.
    Value LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds = false);
    // The value comes before the offset, whereas the shared atomics take the address first. A bool
    // can only give SharedLds (0) or SharedGds (1); an access to the exchange area, flags word 2,
    // has to be created through Inst with Flags{SharedWaveExchange}.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    // `is_gds` has no default on the atomics, so each caller states which memory it means;
    // LoadShared and WriteShared fall back to the local share.
    U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds);
    U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed, bool is_gds);
    U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& cmp_value, bool is_gds);
    // There is no data operand whose type could give the width, so the caller names it as T. Only
    // U32 and U64 are declared below the class; another type has no definition to link against.
    template <typename T = U32>
    T SharedAtomicInc(const U32& address, bool is_gds);
    template <typename T = U32>
    T SharedAtomicDec(const U32& address, bool is_gds);

    // Images; the texture info word becomes the flags word.
    Value ImageHandle(const Value& handle, const Value& sampler);
    Value ImageSampleRaw(const Value& handle, const Value& address1, const Value& address2, const Value& address3,
                         const Value& address4, const Value& inline_sampler, TextureInstInfo info);
    Value ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias, const Value& offset,
                                 TextureInstInfo info);
    Value ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod, const Value& offset,
                                 TextureInstInfo info);
    // `dref` comes before `bias`, and both are F32, so the compiler cannot catch a swap. In
    // ImageGatherDref the reference comes after the offset instead.
    Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords, const F32& dref, const F32& bias,
                                     const Value& offset, TextureInstInfo info);
    Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords, const F32& dref, const F32& lod,
                                     const Value& offset, TextureInstInfo info);
    Value ImageGather(const Value& handle, const Value& coords, const Value& offset, TextureInstInfo info);
    Value ImageGatherDref(const Value& handle, const Value& coords, const Value& offset, const F32& dref,
                          TextureInstInfo info);
    Value ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips, TextureInstInfo info);
    Value ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info);
    Value ImageGradient(const Value& handle, const Value& coords, const Value& derivatives_dx,
                        const Value& derivatives_dy, const Value& offset, const F32& lod_clamp,
                        TextureInstInfo info);
    // `lod` and `multisampling` are both U32 and sit next to each other, here and in ImageWrite,
    // so their order has to be checked by eye.
    Value ImageRead(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                    TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                    const Value& color, TextureInstInfo info);
    F32 CubeFaceIndex(const Value& cube_coords);
    Value ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicSMin(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicUMin(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    // Takes the sign as an argument, for callers that hold it as data; SMin and UMin above have it
    // in the name.
    Value ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                          TextureInstInfo info);
    Value ImageAtomicSMax(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicUMax(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                          TextureInstInfo info);
    Value ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info);
    Value ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value, const Value& cmp_value,
                             TextureInstInfo info);

    // Wave and lane operations
    U32 LaneId();
    U32 WarpId();
    U32 QuadBroadcast(const U32& value, const U32& index);
    U32 Shuffle(const U32& value, const U32& index);
    U32 ShuffleXor(const U32& value, const U32& mask);
    U32 ReadFirstLane(const U32& value);
    U32 ReadLane(const U32& value, const U32& lane);
    U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    U64 Ballot(const U1& bit);
    U32 BallotFindLsb(const U64& mask);
    U1 InverseBallot(const U64& mask);
    U1 GroupAny(const U1& bit);
    U32 DataAppend(const U32& counter);
    U32 DataConsume(const U32& counter);

    // Floating point
    F32F64 FPAdd(const F32F64& a, const F32F64& b);
    F32 FPSub(const F32F64& a, const F32F64& b);
    F32F64 FPMul(const F32F64& a, const F32F64& b);
    F32F64 FPDiv(const F32F64& a, const F32F64& b);
    F32F64 FPMax(const F32F64& a, const F32F64& b);
    F32F64 FPMin(const F32F64& a, const F32F64& b);
    F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    F32F64 FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value);
    F32F64 FPAbs(const F32F64& value);
    F32F64 FPNeg(const F32F64& value);
    F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    F32F64 FPRecip(const F32F64& value);
    F32F64 FPRecipSqrt(const F32F64& value);
    F32F64 FPSaturate(const F32F64& value);
    F32F64 FPRoundEven(const F32F64& value);
    F32F64 FPFloor(const F32F64& value);
    F32F64 FPCeil(const F32F64& value);
    F32F64 FPTrunc(const F32F64& value);
    F32F64 FPFract(const F32F64& value);
    F32F64 FPFrexpSig(const F32F64& value);
    U32 FPFrexpExp(const F32F64& value);
    U1 FPIsNan(const F32F64& value);
    U1 FPIsInf(const F32F64& value);
    // From here to FPCmpClass32 the float operands are F32 only, so an F64 has to be converted
    // with FPConvert before the call.
    F32 FPSqrt(const F32& value);
    F32 FPSin(const F32& value);
    F32 FPCos(const F32& value);
    F32 FPExp2(const F32& value);
    F32 FPLog2(const F32& value);
    F32 FPPow(const F32& x, const F32& y);
    F32 FPLdexp(const F32& value, const U32& exp);
    U1 FPCmpClass32(const F32& value, const U32& op);
    F32 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    F32 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    F32 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);

    // Floating-point comparisons; `ordered` picks the ordered form.
    U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // An ordered comparison is false when either operand is NaN, an unordered one true. With the
    // default, comparing NaN with 1.0 for inequality therefore gives false, where != in C++ gives
    // true; pass ordered = false to get that result.
    U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // With NaN in play this is not the negation of FPGreaterThan: both are false in their ordered
    // form. The negation of an ordered comparison is the opposite comparison in its unordered
    // form.
    U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Integer arithmetic and bit operations
    U32U64 IAdd(const U32U64& a, const U32U64& b);
    // Returns an untyped Value because sum and carry do not fit one U32: 0xFFFFFFFF + 2 is 1 with
    // a carry of 1.
    Value IAddCarry(const U32& a, const U32& b);
    U32U64 ISub(const U32U64& a, const U32U64& b);
    U32U64 IMul(const U32U64& a, const U32U64& b);
    // The sign matters for the high half, though not for the low half that IMul gives. For
    // 0xFFFFFFFF times 2 the high half is 1 unsigned and 0xFFFFFFFF signed.
    U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    U32U64 INeg(const U32U64& value);
    U32 IAbs(const U32& value);
    U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Fills with the sign bit where the logical shift fills with zeros: 0x80000000 shifted by 4
    // gives 0xF8000000 here and 0x08000000 there. The shift amount is U32 even when the base is
    // U64.
    U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    U32U64 BitwiseNot(const U32U64& value);
    U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset, const U32& count);
    // Offset and count are IR values and may be computed by the shader. From 0xABCD, offset 4 and
    // count 8 give 0xBC; the signed form copies the field's top bit upward and gives 0xFFFFFFBC.
    U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count, bool is_signed = false);
    U32 BitReverse(const U32& value);
    U32 BitCount(const U32U64& value);
    U32 MaskedBitCount(const U32& value, const U32& mask, bool inclusive);
    U32 FindSMsb(const U32& value);
    U32 FindUMsb(const U32U64& value);
    U32 FindILsb(const U32U64& value);
    U32 SMin(const U32& a, const U32& b);
    U32 UMin(const U32& a, const U32& b);
    // `is_signed` has no default here or on the other I-prefixed min, max and median methods,
    // whereas IDiv, IMod and IMulHi default to unsigned.
    U32 IMin(const U32& a, const U32& b, bool is_signed);
    U32 SMax(const U32& a, const U32& b);
    U32 UMax(const U32& a, const U32& b);
    U32 IMax(const U32& a, const U32& b, bool is_signed);
    U32 SMinTri(const U32& a, const U32& b, const U32& c);
    U32 UMinTri(const U32& a, const U32& b, const U32& c);
    U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    // The median is the middle of the three values whatever their order: 7, 2 and 5 give 5.
    U32 SMedTri(const U32& a, const U32& b, const U32& c);
    U32 UMedTri(const U32& a, const U32& b, const U32& c);
    U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    U32 SClamp(const U32& value, const U32& min, const U32& max);
    U32 UClamp(const U32& value, const U32& min, const U32& max);

    // Integer comparisons; `is_signed` picks the signed form.
    U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    // Equality needs no sign, because two integers are equal exactly when their bits are; the
    // less-than and greater-than forms do need it.
    U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    // Logic
    U1 LogicalOr(const U1& a, const U1& b);
    U1 LogicalAnd(const U1& a, const U1& b);
    U1 LogicalXor(const U1& a, const U1& b);
    U1 LogicalNot(const U1& value);

    // Conversions; widths are in bits.
    U32 ConvertFToS(size_t bitsize, const F32F64& value);
    U32 ConvertFToU(size_t bitsize, const F32F64& value);
    U32 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // The destination width comes first. Both widths are size_t, so a swap compiles: (32, 16,
    // value) means a 16-bit integer to F32. The source width is passed because `value` is untyped.
    F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    F32F64 ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed, const Value& value);
    U8U16U32U64 UConvert(size_t result_bitsize, const U8U16U32U64& value);
    // Widening copies the sign bit, where UConvert fills with zeros: the U8 0x80 widened to 32
    // bits is 0xFFFFFF80 here and 0x80 there. Only the result width is passed; the operand's type
    // gives the source width.
    U8U16U32U64 SConvert(size_t result_bitsize, const U8U16U32U64& value);
    F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Composites and selection
    Value CompositeConstruct(const Value& e1, const Value& e2);
    Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3, const Value& e4);
    Value CompositeConstruct(std::span<const Value> values);
    // `element` is a plain number, so the component is fixed when the IR is built; a component
    // chosen by the shader needs another construction, such as a chain of Selects.
    Value CompositeExtract(const Value& vector, size_t element);
    Value CompositeInsert(const Value& vector, const Value& object, size_t element);
    Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b);
    Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b, size_t c);
    Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b, size_t c, size_t d);
    // Not a branch: both values are operands, so the instructions computing them come earlier and
    // are present whichever value is picked. Do not use it to guard an operation with side
    // effects.
    Value Select(const U1& condition, const Value& true_value, const Value& false_value);

    // Packing by number format
    U64 PackUint2x32(const Value& vector);
    // Component 0 is the low half: 0x0000000200000001 unpacks to (1, 2), the order in which
    // Condition packs VCC.
    Value UnpackUint2x32(const U64& value);
    F64 PackDouble2x32(const Value& vector);
    Value UnpackDouble2x32(const F64& value);
    U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    // The unpack methods return an untyped Value, since the component type follows from
    // `number_format`. That format is a plain argument, so it has to be known when the IR is
    // built.
    Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Bit casts: U16 from F16, U32 from F32, F16 from U16, F32 from U32, and
    // U32 from U1 (0 or 1).
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    // Logs "Invalid type" with the calling builder's signature and line.
    [[noreturn]] static void ThrowInvalidType(Type type,
                                              std::source_location loc = std::source_location::current());

private:
    template <typename T, typename... V>
    T Create(Opcode op, u64 flags, const V&... args) {
        // The block creates the instruction in its pool and links it, so the emitter owns nothing.
        // There is no null check: `block` must be set. The result holds a pointer to the
        // instruction, which stays usable because the pool does not free instructions one by one.
        const Block::iterator it = block->PrependNewInst(insertion_point, op, {args...}, flags);
        return T{Value{&*it}};
    }

    // Chooses between the 32-bit and the 64-bit opcode: U32 or U64 for the
    // integer form, F32 or F64 for the float form.
    static Opcode ByWidth(Type type, Opcode op32, Opcode op64,
                          std::source_location loc = std::source_location::current());
    // The default for `loc` is evaluated where the helper is called, so an error names the builder
    // and not the helper.
    static Opcode ByFloatWidth(Type type, Opcode op32, Opcode op64,
                               std::source_location loc = std::source_location::current());

    // Must be the block that `insertion_point` belongs to; the constructors set both together, and
    // assigning a whole emitter keeps them paired.
    Block* block = nullptr;
    // Refers to a list node and not to an index, so instructions added elsewhere in the block do
    // not shift it. If the instruction it points at is unlinked, the emitter must not be used
    // again until it is assigned a new position.
    Block::iterator insertion_point{};
};

// The instances that exist; they are defined with the builders.
template <>
U32 IREmitter::GetScalarReg(ScalarReg reg);
// A specialization has to be declared before its first use in every source file that uses it,
// which is why these stand in the header. A new instance needs both a declaration here and a
// definition.
template <>
F32 IREmitter::GetScalarReg(ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg(VectorReg reg);
template <>
F32 IREmitter::GetVectorReg(VectorReg reg);
template <>
U32 IREmitter::SharedAtomicInc(const U32& address, bool is_gds);
template <>
U64 IREmitter::SharedAtomicInc(const U32& address, bool is_gds);
template <>
U32 IREmitter::SharedAtomicDec(const U32& address, bool is_gds);
template <>
U64 IREmitter::SharedAtomicDec(const U32& address, bool is_gds);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
// The one cast here that changes size, and it has no reverse instance: to get a U1 from a U32,
// compare it, for example INotEqual(value, Imm32(0u)).
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);

} // namespace Shader::IR
