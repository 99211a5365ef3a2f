/*
 * Interprets shader IR on the CPU for one wave of lanes, so a test can run instructions and look
 * at what each lane computed. One Run takes a flat instruction span under the exec mask; the other
 * walks a program's syntax list and narrows or restores a mask of live lanes at ifs, breaks,
 * repeats and returns. Both end in Execute, which fetches operands through Arg, computes the live
 * lanes and stores the outcome in results_ under the instruction's address. Registers, masks and
 * memory live in state_, while from_ remembers the block each lane ran last so that phis can
 * choose an operand. An instruction has to run after the ones it reads; otherwise Result throws.
 */
#include "wave_evaluator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace ShaderTest {

namespace IR = Shader::IR;
using IR::Opcode;

namespace {

u32 F2U(f32 f) { return std::bit_cast<u32>(f); }
f32 U2F(u32 u) { return std::bit_cast<f32>(u); }
// A 64-bit value sits in two components, low dword in c[0] and high dword in c[1]. The high half
// is widened before the shift because shifting a u32 by 32 is undefined. Of64 is the inverse.
u64 Lo64(const LaneValue& v) { return v.c[0] | (u64{v.c[1]} << 32); }
LaneValue Of64(u64 value) { return {{static_cast<u32>(value), static_cast<u32>(value >> 32), 0, 0}}; }
LaneValue Of32(u32 value) { return {{value, 0, 0, 0}}; }
f64 U2D(u64 u) { return std::bit_cast<f64>(u); }
u64 D2U(f64 d) { return std::bit_cast<u64>(d); }
// The bits pass through u16, so the upper half of the returned word is zero and callers can shift
// and OR two halves together without masking. For example, 1.0f gives 0x3C00.
u32 HalfBits(f32 value) { return std::bit_cast<u16>(static_cast<_Float16>(value)); }
f32 HalfValue(u32 bits) { return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits))); }
// Written with ordered tests so that a NaN fails x > 0 and comes out as 0. The pack operations
// depend on that before they convert the scaled value to an integer.
f32 Saturate(f32 x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
bool Lane(u64 mask, u32 lane) { return (mask >> lane) & 1; }
void SetLane(u64& mask, u32 lane, bool on) { mask = on ? mask | (u64{1} << lane) : mask & ~(u64{1} << lane); }

// Gives the single lane value that Arg copies to the whole wave. Floats are kept as raw bits, and
// registers as plain indices that the register opcodes use to look up state_. An attribute takes
// the 64-bit form because its readers fetch it with Lo64. A virtual register keeps only its index
// here and loses its type, which is why its opcodes go back to the IR operand for the key.
LaneValue Immediate(const IR::Value& value) {
    switch (value.Type()) {
    case IR::Type::U1:
        return Of32(value.GetU1() ? 1 : 0);
    case IR::Type::U32:
        return Of32(value.GetU32());
    case IR::Type::F32:
        return Of32(F2U(value.GetF32()));
    case IR::Type::U64:
        return Of64(value.GetU64());
    case IR::Type::F64:
        return Of64(std::bit_cast<u64>(value.GetF64()));
    case IR::Type::ScalarReg:
        return Of32(static_cast<u32>(value.GetScalarReg()));
    case IR::Type::VectorReg:
        return Of32(static_cast<u32>(value.GetVectorReg()));
    case IR::Type::Attribute:
        return Of64(static_cast<u64>(value.GetAttribute()));
    case IR::Type::VirtualReg:
        return Of32(value.GetVirtualReg().index);
    default:
        throw EvaluationError(fmt::format("no lane form for an immediate of type {}", value.Type()));
    }
}

} // namespace

// Finds what an earlier Execute or RunBlock stored for the instruction. A missing entry means the
// producer has not run yet, and that is reported instead of being read as zero.
const WaveValue& WaveEvaluator::Result(const IR::Inst* inst) const {
    const auto it = results_.find(inst);
    if (it == results_.end()) {
        throw EvaluationError(fmt::format("{} read before it ran", IR::NameOf(inst->GetOpcode())));
    }
    return it->second;
}

f32 WaveEvaluator::F32(const IR::Inst* inst, u32 lane) const { return U2F(U32(inst, lane)); }
u64 WaveEvaluator::U64(const IR::Inst* inst, u32 lane) const { return Lo64(Result(inst)[lane]); }

// Builds an operand for the whole wave. It returns a copy, so storing a new result later cannot
// change operands that were already fetched.
WaveValue WaveEvaluator::Arg(const IR::Inst& inst, std::size_t index) const {
    const IR::Value value = inst.Arg(index);
    // An operand left out (no LOD, no offset) reads as zero.
    if (value.IsEmpty()) {
        return WaveValue{};
    }
    if (!value.IsImmediate()) {
        return Result(value.InstRef());
    }
    WaveValue wave;
    // An immediate is the same in all lanes, dead ones included, so code that reads it from lane 0
    // works whichever lanes are live.
    wave.fill(Immediate(value));
    return wave;
}

// Returns a pointer to size bytes of LDS after a bounds check. The sum is formed in 64 bits:
// address 0xFFFFFFFC plus 8 would wrap to 4 in 32 bits and pass the test. The pointer refers into
// state_.lds, so it must not be kept across a resize.
u8* WaveEvaluator::Lds(u32 address, u32 size) {
    if (u64{address} + size > state_.lds.size()) {
        throw EvaluationError(fmt::format("LDS access of {} bytes at {:#x} outside {} bytes", size, address,
                                          state_.lds.size()));
    }
    return state_.lds.data() + address;
}

// Same contract as Lds, but for the wave exchange area: the end of the access is computed in 64
// bits and an access that passes the end throws.
u8* WaveEvaluator::WaveExchange(u32 address, u32 size) {
    if (u64{address} + size > state_.wave_exchange.size()) {
        throw EvaluationError(fmt::format("exchange-area access of {} bytes at {:#x} outside {} bytes", size,
                                          address, state_.wave_exchange.size()));
    }
    return state_.wave_exchange.data() + address;
}

// Constant memory is a set of regions ordered by start address, each holding dwords. upper_bound
// finds the first region that starts after the address, so the one before it is the only
// candidate. With four dwords at 0x1000, address 0x1008 has offset 8 and reads dword 2, while
// 0x1010 would be dword 4 and throws. An address that is not a multiple of 4 from the region start
// throws as well.
u32 WaveEvaluator::ReadConst(u64 address) {
    auto it = state_.constants.upper_bound(address);
    if (it != state_.constants.begin()) {
        --it;
        const u64 offset = address - it->first;
        if (offset % 4 == 0 && offset / 4 < it->second.size()) {
            return it->second[offset / 4];
        }
    }
    throw EvaluationError(fmt::format("constant read at {:#x} outside constant memory", address));
}

void WaveEvaluator::Run(std::span<IR::Inst* const> insts) {
    // The mask is sampled once. An instruction in the span that writes exec changes state_.exec,
    // but the rest of the span still runs with the lanes that were live at the start.
    const u64 live = state_.exec;
    for (const IR::Inst* inst : insts) {
        Execute(*inst, live);
    }
}

// Executes one instruction for the lanes set in live. Operands are fetched first, the switch fills
// out or changes state_, and the code after the switch merges out into results_. Instructions that
// only have side effects also get an entry, with zero lanes.
void WaveEvaluator::Execute(const IR::Inst& inst, u64 live) {
    const Opcode op = inst.GetOpcode();
    const std::size_t num_args = inst.NumArgs();
    // All operands are gathered for all lanes before anything is computed, so cross-lane
    // operations such as ReadLane or Shuffle can index any lane of a[0].
    std::array<WaveValue, IR::MaxArgs> a;
    for (std::size_t i = 0; i < num_args; ++i) {
        a[i] = Arg(inst, i);
    }
    // Starts at zero, so lanes skipped by per_lane hold zero the first time an instruction runs.
    WaveValue out{};
    // Lanes in order; `f` gives this lane's result.
    const auto per_lane = [&](auto&& f) {
        for (u32 l = 0; l < WaveSize; ++l) {
            if (Lane(live, l)) {
                out[l] = f(l);
            }
        }
    };
    // The binary helpers below read operands 0 and 1 and hide the bit casts. u32_op and f32_cmp
    // results are used as booleans too, held as 0 or 1 in c[0].
    const auto u32_op = [&](auto&& f) { per_lane([&](u32 l) { return Of32(f(a[0][l].c[0], a[1][l].c[0])); }); };
    const auto u64_op = [&](auto&& f) { per_lane([&](u32 l) { return Of64(f(Lo64(a[0][l]), Lo64(a[1][l]))); }); };
    const auto f32_op = [&](auto&& f) {
        per_lane([&](u32 l) { return Of32(F2U(f(U2F(a[0][l].c[0]), U2F(a[1][l].c[0])))); });
    };
    const auto f32_cmp = [&](auto&& f) {
        per_lane([&](u32 l) { return Of32(f(U2F(a[0][l].c[0]), U2F(a[1][l].c[0])) ? 1 : 0); });
    };
    const auto sgn = [](u32 v) { return static_cast<s32>(v); };
    // The first live lane; a lane operation in a wave without one has nothing to read.
    const auto first_live = [&]() -> u32 {
        if (live == 0) {
            throw EvaluationError("lane operation with no live lane");
        }
        return static_cast<u32>(std::countr_zero(live));
    };
    // Collects a per-lane condition into a mask with one bit per lane. Dead lanes contribute 0
    // whatever value they still hold.
    const auto ballot = [&](const WaveValue& cond) {
        u64 mask = 0;
        for (u32 l = 0; l < WaveSize; ++l) {
            SetLane(mask, l, Lane(live, l) && cond[l].c[0] != 0);
        }
        return mask;
    };

    // The host subgroup of a lane: its first lane and its lanes.
    const auto group_first = [&](u32 l) { return l / state_.subgroup_size * state_.subgroup_size; };
    // Lanes of the subgroup that contains l. With subgroup_size 32, lane 40 has group_first 32 and
    // the mask 0xFFFFFFFF << 32. A subgroup that covers the wave gets all ones directly, because
    // shifting a u64 by 64 is undefined.
    const auto group_mask = [&](u32 l) {
        const u64 lanes = state_.subgroup_size >= WaveSize ? ~u64{0} : (u64{1} << state_.subgroup_size) - 1;
        return lanes << group_first(l);
    };
    // Writes a variable or register slot only where lanes are live, so lanes on another path keep
    // the value they stored earlier.
    const auto store_lanes = [&](WaveValue& slot, const WaveValue& value) {
        for (u32 l = 0; l < WaveSize; ++l) {
            if (Lane(live, l)) {
                slot[l] = value[l];
            }
        }
    };
    // Index in the low dword, type in the high dword. Two virtual registers with the same index
    // but different types therefore get separate slots.
    const auto virtual_key = [](const IR::VirtualReg& reg) {
        return u64{reg.index} | (u64{static_cast<u32>(reg.type)} << 32);
    };

    switch (op) {
    case Opcode::Void:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Barrier:
        break;
    // RunBlock handles the phis at the head of a block itself and does not send them here. That
    // matters for loops: the operand fetch above reads all operands, including one from a back
    // edge that has not run yet, whereas PhiValue alone reads just the operand of the block each
    // lane came from.
    case Opcode::Phi:
        out = PhiValue(inst, live);
        break;
    case Opcode::UndefU1:
    case Opcode::UndefU32:
    case Opcode::UndefU32x2:
    case Opcode::UndefU32x3:
    case Opcode::UndefU32x4:
    case Opcode::UndefF32:
    case Opcode::UndefU64:
        break;
    case Opcode::ConditionRef:
        out = a[0];
        break;
    // The variable's id is taken from lane 0 even if that lane is dead, which relies on the id
    // being the same in all lanes, as an immediate is.
    case Opcode::GetGotoVariable:
        out = goto_vars_[a[0][0].c[0]];
        break;
    case Opcode::SetGotoVariable:
        store_lanes(goto_vars_[a[0][0].c[0]], a[1]);
        break;
    case Opcode::GetVirtualRegister:
        out = virtual_regs_[virtual_key(inst.Arg(0).GetVirtualReg())];
        break;
    case Opcode::SetVirtualRegister:
        store_lanes(virtual_regs_[virtual_key(inst.Arg(0).GetVirtualReg())], a[1]);
        break;
    case Opcode::UDiv32:
    case Opcode::UMod32:
        per_lane([&](u32 l) {
            const u32 x = a[0][l].c[0];
            const u32 y = a[1][l].c[0];
            // The host's result for a zero divisor: all ones.
            if (y == 0) {
                return Of32(~0u);
            }
            return Of32(op == Opcode::UDiv32 ? x / y : x % y);
        });
        break;
    case Opcode::GetUserData:
        per_lane([&](u32 l) { return Of32(state_.user_data.at(a[0][l].c[0])); });
        break;
    case Opcode::GetScalarRegister:
        per_lane([&](u32 l) { return Of32(state_.sgpr.at(a[0][l].c[0])); });
        break;
    case Opcode::SetScalarRegister:
        // A scalar register holds one value: the first live lane's.
        state_.sgpr.at(a[0][first_live()].c[0]) = a[1][first_live()].c[0];
        break;
    case Opcode::GetVectorRegister:
        per_lane([&](u32 l) { return Of32(state_.vgpr.at(a[0][l].c[0])[l]); });
        break;
    // The register index is read per lane, and each live lane writes its own slot of the register.
    // The returned LaneValue{} is a placeholder, since a write has no value to read back.
    case Opcode::SetVectorRegister:
        per_lane([&](u32 l) {
            state_.vgpr.at(a[0][l].c[0])[l] = a[1][l].c[0];
            return LaneValue{};
        });
        break;
    case Opcode::GetScc:
        per_lane([&](u32 l) { return Of32(Lane(state_.scc, l)); });
        break;
    case Opcode::GetExec:
        per_lane([&](u32 l) { return Of32(Lane(state_.exec, l)); });
        break;
    case Opcode::GetVcc:
        per_lane([&](u32 l) { return Of32(Lane(state_.vcc, l)); });
        break;
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVcc: {
        // One case serves three masks. Only the bits of live lanes change, and changing exec here
        // does not alter live for the instructions that follow in the same run.
        u64& mask = op == Opcode::SetScc ? state_.scc : op == Opcode::SetExec ? state_.exec : state_.vcc;
        per_lane([&](u32 l) {
            SetLane(mask, l, a[0][l].c[0] != 0);
            return LaneValue{};
        });
        break;
    }
    // The two halves of VCC are read as plain scalars, so each live lane receives the same 32 mask
    // bits rather than its own bit as in GetVcc.
    case Opcode::GetVccLo:
        per_lane([&](u32) { return Of32(static_cast<u32>(state_.vcc)); });
        break;
    case Opcode::GetVccHi:
        per_lane([&](u32) { return Of32(static_cast<u32>(state_.vcc >> 32)); });
        break;
    // A scalar write: the first live lane's value replaces all 32 bits, including bits that belong
    // to dead lanes. SetVcc differs in that it touches live lanes' bits only.
    case Opcode::SetVccLo:
        state_.vcc = (state_.vcc & ~u64{0xFFFFFFFF}) | a[0][first_live()].c[0];
        break;
    case Opcode::SetVccHi:
        state_.vcc = (state_.vcc & 0xFFFFFFFF) | (u64{a[0][first_live()].c[0]} << 32);
        break;
    case Opcode::GetM0:
        per_lane([&](u32) { return Of32(state_.m0); });
        break;
    case Opcode::SetM0:
        state_.m0 = a[0][first_live()].c[0];
        break;
    case Opcode::GetAttribute:
        per_lane([&](u32 l) {
            // The key is the attribute plus a slot number, which is the component plus four for
            // each step of the third operand. Component 2 at index 3 is slot 2 + 4 * 3 = 14; an
            // empty third operand reads as zero and leaves the component itself.
            const auto it = state_.attributes.find({Lo64(a[0][l]), a[1][l].c[0] + 4 * a[2][l].c[0]});
            if (it == state_.attributes.end()) {
                throw EvaluationError(fmt::format("attribute {} component {} has no values", Lo64(a[0][l]),
                                                  a[1][l].c[0]));
            }
            return Of32(F2U(it->second[l]));
        });
        break;
    case Opcode::GetAttributeU32:
        per_lane([&](u32 l) {
            const u64 attribute = Lo64(a[0][l]);
            const u32 comp = a[1][l].c[0];
            // This attribute is computed rather than looked up: the mask of lanes below this one
            // within its subgroup. With subgroup_size 32, lane 35 is number 3 of its group, so the
            // mask is (1 << 3) - 1 = 7. Component 0 gives the low dword, 7, and another component
            // the high dword, 0.
            if (attribute == static_cast<u64>(IR::Attribute::SubgroupLtMask)) {
                const u64 below = (u64{1} << (l - group_first(l))) - 1;
                return Of32(static_cast<u32>(comp == 0 ? below : below >> 32));
            }
            // Integer attributes keep their bits in the float lanes.
            const auto it = state_.attributes.find({attribute, comp});
            if (it == state_.attributes.end()) {
                throw EvaluationError(fmt::format("attribute {} component {} has no values", attribute, comp));
            }
            return Of32(F2U(it->second[l]));
        });
        break;
    // Counts the bits of a 32-bit half mask that belong to lanes below this one, then adds operand
    // 1. Operand 2 chooses the half. In lane 35, below is 2^35 - 1, so the low half keeps all 32
    // bits and the high half keeps bits 0 to 2. Passing the low count as the addend of the high
    // count gives the total over a 64-bit mask.
    case Opcode::MaskedBitCount32:
        per_lane([&](u32 l) {
            const u64 below = (u64{1} << l) - 1;
            const u32 half = static_cast<u32>(a[2][l].c[0] ? below >> 32 : below);
            return Of32(static_cast<u32>(std::popcount(a[0][l].c[0] & half)) + a[1][l].c[0]);
        });
        break;
    case Opcode::FPCmpClass32:
        // Mask bits: 0 signaling NaN, 1 quiet NaN, 2 -inf, 3 -normal,
        // 4 -denormal, 5 -0, 6 +0, 7 +denormal, 8 +normal, 9 +inf.
        per_lane([&](u32 l) {
            const u32 bits = a[0][l].c[0];
            const f32 x = U2F(bits);
            const bool neg = bits >> 31;
            u32 cls;
            if (std::isnan(x)) {
                // Bit 22 is the top mantissa bit, which separates quiet NaNs from signaling ones.
                // The class is read from the raw bits because the float value alone does not show
                // it.
                cls = (bits >> 22) & 1 ? 1 : 0;
            } else if (std::isinf(x)) {
                cls = neg ? 2 : 9;
            } else if (x == 0.0f) {
                cls = neg ? 5 : 6;
            } else if (std::fpclassify(x) == FP_SUBNORMAL) {
                cls = neg ? 4 : 7;
            } else {
                cls = neg ? 3 : 8;
            }
            // The class number selects a bit of the requested mask. For -0.0 the class is 5, so
            // mask 0x60 gives (0x60 >> 5) & 1 = 1.
            return Of32((a[1][l].c[0] >> cls) & 1);
        });
        break;
    case Opcode::SetAttribute:
        per_lane([&](u32 l) {
            // The operand order here is attribute, value, component, so the component is operand 2
            // and not operand 1 as in GetAttribute. Just the live lane's entry is replaced.
            state_.attributes[{Lo64(a[0][l]), a[2][l].c[0]}][l] = U2F(a[1][l].c[0]);
            return LaneValue{};
        });
        break;
    case Opcode::ReadConst:
        per_lane([&](u32 l) { return Of32(ReadConst(Lo64(a[0][l]) + u64{a[1][l].c[0]} * 4)); });
        break;
    case Opcode::CompositeConstructU32x2:
        per_lane([&](u32 l) { return LaneValue{{a[0][l].c[0], a[1][l].c[0], 0, 0}}; });
        break;
    case Opcode::CompositeConstructF32x2:
        per_lane([&](u32 l) { return LaneValue{{a[0][l].c[0], a[1][l].c[0], 0, 0}}; });
        break;
    // The component index is checked by at(), so an index above 3 throws instead of reading
    // another lane's data.
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractU32x2:
        per_lane([&](u32 l) { return Of32(a[0][l].c.at(a[1][l].c[0])); });
        break;
    // A 64-bit value and a pair of dwords have the same layout in a LaneValue, so packing and
    // unpacking are plain copies.
    case Opcode::PackUint2x32:
    case Opcode::UnpackUint2x32:
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        out = a[0];
        break;
    // The condition is c[0] alone, but the whole LaneValue is selected, so one case also covers
    // the 64-bit form.
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        per_lane([&](u32 l) { return a[0][l].c[0] ? a[1][l] : a[2][l]; });
        break;
    // Lanes hold raw bits whatever the IR type is, so a bit cast has nothing to convert.
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
    case Opcode::BitCastU16F16:
    case Opcode::ConvertU32U16:
        out = a[0];
        break;
    // The 16-bit halves of integer unpacks keep their bits in the F32 lanes.
    case Opcode::UnpackUint2x16:
        per_lane([&](u32 l) { return LaneValue{{a[0][l].c[0] & 0xFFFF, a[0][l].c[0] >> 16, 0, 0}}; });
        break;
    case Opcode::PackUint2x16:
        per_lane([&](u32 l) { return Of32((a[0][l].c[0] & 0xFFFF) | (a[0][l].c[1] << 16)); });
        break;
    // Bytes: integer unpacks keep their bits in the F32 lanes, normalised
    // ones hold the values.
    case Opcode::ImageSampleImplicitLod:
    case Opcode::ImageSampleExplicitLod:
        // Sampling is delegated to a callback supplied in state_. The handle must be an immediate,
        // and its low 16 bits are what the callback receives to tell textures apart.
        if (!state_.sample || !inst.Arg(0).IsImmediate()) {
            throw EvaluationError("sample without a texture or a patched handle");
        }
        per_lane([&](u32 l) {
            std::array<f32, 4> coords{};
            for (u32 c = 0; c < 4; ++c) {
                coords[c] = U2F(a[1][l].c[c]);
            }
            const std::array<f32, 4> texel = state_.sample(inst.Arg(0).GetU32() & 0xFFFF, coords);
            return LaneValue{{F2U(texel[0]), F2U(texel[1]), F2U(texel[2]), F2U(texel[3])}};
        });
        break;
    case Opcode::UnpackUint4x8:
    case Opcode::UnpackUnorm4x8:
        per_lane([&](u32 l) {
            LaneValue v{};
            for (u32 c = 0; c < 4; ++c) {
                const u32 byte = (a[0][l].c[0] >> (8 * c)) & 0xFF;
                v.c[c] = op == Opcode::UnpackUint4x8 ? byte : F2U(byte / 255.0f);
            }
            return v;
        });
        break;
    case Opcode::PackUint4x8:
    case Opcode::PackUnorm4x8:
        per_lane([&](u32 l) {
            u32 word = 0;
            for (u32 c = 0; c < 4; ++c) {
                // Normalised values are clamped to 0..1 before scaling, which keeps the integer
                // conversion within 0..255 and stops one byte spilling into the next. In the
                // default rounding mode ties go to even: 0.5 scales to 127.5 and becomes 128.
                const u32 byte = op == Opcode::PackUint4x8
                                     ? a[0][l].c[c] & 0xFF
                                     : static_cast<u32>(std::nearbyint(Saturate(U2F(a[0][l].c[c])) * 255.0f));
                word |= byte << (8 * c);
            }
            return Of32(word);
        });
        break;
    case Opcode::ConvertU8U32:
        per_lane([&](u32 l) { return Of32(a[0][l].c[0] & 0xFF); });
        break;
    case Opcode::ConvertU32U8:
        out = a[0];
        break;
    case Opcode::UnpackHalf2x16:
        per_lane([&](u32 l) {
            return LaneValue{{F2U(HalfValue(a[0][l].c[0] & 0xFFFF)), F2U(HalfValue(a[0][l].c[0] >> 16)), 0, 0}};
        });
        break;
    case Opcode::PackHalf2x16:
        per_lane([&](u32 l) { return Of32(HalfBits(U2F(a[0][l].c[0])) | (HalfBits(U2F(a[0][l].c[1])) << 16)); });
        break;
    case Opcode::ConvertF16F32:
        per_lane([&](u32 l) { return Of32(HalfBits(U2F(a[0][l].c[0]))); });
        break;
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
        // The hardware's field: offset modulo 32, count at most 32, and past
        // bit 31 zeros (the signed form: the sign).
        per_lane([&](u32 l) {
            const bool is_signed = op == Opcode::BitFieldSExtract;
            const u32 base = a[0][l].c[0];
            const u32 offset = a[1][l].c[0] & 31;
            const u32 count = std::min(a[2][l].c[0], 32u);
            // An empty field has to leave early, because the sign test below shifts by count - 1.
            if (count == 0) {
                return Of32(0);
            }
            const u32 shifted = is_signed ? static_cast<u32>(sgn(base) >> offset) : base >> offset;
            // A full-width field needs no mask, and 1u << 32 would be undefined.
            if (count == 32) {
                return Of32(shifted);
            }
            const u32 mask = (1u << count) - 1;
            u32 field = shifted & mask;
            // Extends the field's top bit over the bits above it. For base 0xF0, offset 4 and
            // count 4, the field is 0xF, its bit 3 is set, and the signed result is 0xFFFFFFFF;
            // the unsigned form returns 0xF.
            if (is_signed && ((field >> (count - 1)) & 1)) {
                field |= ~mask;
            }
            return Of32(field);
        });
        break;
    case Opcode::BitFieldInsert32:
        per_lane([&](u32 l) {
            const u32 offset = a[2][l].c[0];
            const u32 count = a[3][l].c[0];
            // The mask covers count bits from offset up; base bits outside it survive. Putting 5
            // into 0xFFFFFFFF at offset 8 with count 4 uses mask 0xF00 and gives 0xFFFFF5FF.
            // Unlike the extract, the offset is not reduced modulo 32, so it has to be below 32.
            const u32 mask = (count >= 32 ? ~0u : (1u << count) - 1) << offset;
            return Of32((a[0][l].c[0] & ~mask) | ((a[1][l].c[0] << offset) & mask));
        });
        break;
    case Opcode::UMin32:
        u32_op([](u32 x, u32 y) { return x < y ? x : y; });
        break;
    case Opcode::SClamp32:
        per_lane([&](u32 l) {
            const s32 x = sgn(a[0][l].c[0]);
            const s32 lo = sgn(a[1][l].c[0]);
            const s32 hi = sgn(a[2][l].c[0]);
            return Of32(static_cast<u32>(x < lo ? lo : x > hi ? hi : x));
        });
        break;
    case Opcode::UClamp32:
        per_lane([&](u32 l) { return Of32(std::clamp(a[0][l].c[0], a[1][l].c[0], a[2][l].c[0])); });
        break;
    // Unsigned subtraction wraps, so 0x80000000 maps to itself without signed overflow.
    case Opcode::INeg32:
        per_lane([&](u32 l) { return Of32(0u - a[0][l].c[0]); });
        break;
    // Clearing or flipping the sign bit, here and in the other abs and neg cases, also works for
    // zeros, infinities and NaNs without changing their other bits.
    case Opcode::FPAbs32:
        per_lane([&](u32 l) { return Of32(a[0][l].c[0] & 0x7FFFFFFFu); });
        break;
    case Opcode::FPNeg32:
        per_lane([&](u32 l) { return Of32(a[0][l].c[0] ^ 0x80000000u); });
        break;
    case Opcode::FPSaturate32:
        per_lane([&](u32 l) { return Of32(F2U(Saturate(U2F(a[0][l].c[0])))); });
        break;
    case Opcode::FPAbs64:
        per_lane([&](u32 l) { return Of64(Lo64(a[0][l]) & ~(u64{1} << 63)); });
        break;
    case Opcode::FPNeg64:
        per_lane([&](u32 l) { return Of64(Lo64(a[0][l]) ^ (u64{1} << 63)); });
        break;
    case Opcode::FPMul64:
        u64_op([](u64 x, u64 y) { return D2U(U2D(x) * U2D(y)); });
        break;
    case Opcode::FPAdd64:
        u64_op([](u64 x, u64 y) { return D2U(U2D(x) + U2D(y)); });
        break;
    case Opcode::ConvertF64F32:
        per_lane([&](u32 l) { return Of64(D2U(static_cast<f64>(U2F(a[0][l].c[0])))); });
        break;
    case Opcode::ConvertF32F64:
        per_lane([&](u32 l) { return Of32(F2U(static_cast<f32>(U2D(Lo64(a[0][l]))))); });
        break;
    // Spelled as less or greater because x != y would be true for a NaN operand, and the ordered
    // form must be false there.
    case Opcode::FPOrdNotEqual64:
        per_lane([&](u32 l) {
            const f64 x = U2D(Lo64(a[0][l]));
            const f64 y = U2D(Lo64(a[1][l]));
            return Of32(x < y || x > y ? 1u : 0u);
        });
        break;
    case Opcode::FPOrdGreaterThan64:
        per_lane([&](u32 l) { return Of32(U2D(Lo64(a[0][l])) > U2D(Lo64(a[1][l])) ? 1u : 0u); });
        break;
    case Opcode::IAdd32:
        u32_op([](u32 x, u32 y) { return x + y; });
        break;
    case Opcode::ISub32:
        u32_op([](u32 x, u32 y) { return x - y; });
        break;
    case Opcode::IMul32:
        u32_op([](u32 x, u32 y) { return x * y; });
        break;
    case Opcode::BitwiseAnd32:
        u32_op([](u32 x, u32 y) { return x & y; });
        break;
    case Opcode::BitwiseOr32:
        u32_op([](u32 x, u32 y) { return x | y; });
        break;
    case Opcode::BitwiseXor32:
        u32_op([](u32 x, u32 y) { return x ^ y; });
        break;
    // Shift counts are taken modulo 32, so a count of 33 shifts by 1. The mask also keeps the C++
    // shift defined. The 64-bit shifts do the same with 63.
    case Opcode::ShiftLeftLogical32:
        u32_op([](u32 x, u32 y) { return x << (y & 31); });
        break;
    case Opcode::ShiftRightLogical32:
        u32_op([](u32 x, u32 y) { return x >> (y & 31); });
        break;
    case Opcode::ShiftRightArithmetic32:
        u32_op([&](u32 x, u32 y) { return static_cast<u32>(sgn(x) >> (y & 31)); });
        break;
    case Opcode::BitwiseAnd64:
        u64_op([](u64 x, u64 y) { return x & y; });
        break;
    case Opcode::BitwiseOr64:
        u64_op([](u64 x, u64 y) { return x | y; });
        break;
    case Opcode::BitwiseXor64:
        u64_op([](u64 x, u64 y) { return x ^ y; });
        break;
    case Opcode::BitwiseNot32:
        per_lane([&](u32 l) { return Of32(~a[0][l].c[0]); });
        break;
    case Opcode::IEqual32:
        u32_op([](u32 x, u32 y) { return u32{x == y}; });
        break;
    case Opcode::INotEqual32:
        u32_op([](u32 x, u32 y) { return u32{x != y}; });
        break;
    case Opcode::ULessThan32:
        u32_op([](u32 x, u32 y) { return u32{x < y}; });
        break;
    case Opcode::UGreaterThan32:
        u32_op([](u32 x, u32 y) { return u32{x > y}; });
        break;
    case Opcode::SLessThan32:
        u32_op([&](u32 x, u32 y) { return u32{sgn(x) < sgn(y)}; });
        break;
    case Opcode::SGreaterThan32:
        u32_op([&](u32 x, u32 y) { return u32{sgn(x) > sgn(y)}; });
        break;
    case Opcode::LogicalAnd:
        u32_op([](u32 x, u32 y) { return u32{x && y}; });
        break;
    case Opcode::LogicalOr:
        u32_op([](u32 x, u32 y) { return u32{x || y}; });
        break;
    case Opcode::LogicalXor:
        u32_op([](u32 x, u32 y) { return u32{(x != 0) != (y != 0)}; });
        break;
    case Opcode::LogicalNot:
        per_lane([&](u32 l) { return Of32(a[0][l].c[0] == 0); });
        break;
    case Opcode::FPAdd32:
        f32_op([](f32 x, f32 y) { return x + y; });
        break;
    case Opcode::FPSub32:
        f32_op([](f32 x, f32 y) { return x - y; });
        break;
    case Opcode::FPMul32:
        f32_op([](f32 x, f32 y) { return x * y; });
        break;
    case Opcode::FPFma32:
        per_lane([&](u32 l) {
            return Of32(F2U(U2F(a[0][l].c[0]) * U2F(a[1][l].c[0]) + U2F(a[2][l].c[0])));
        });
        break;
    case Opcode::FPOrdEqual32:
        f32_cmp([](f32 x, f32 y) { return x == y; });
        break;
    case Opcode::FPOrdLessThan32:
        f32_cmp([](f32 x, f32 y) { return x < y; });
        break;
    case Opcode::FPOrdGreaterThan32:
        f32_cmp([](f32 x, f32 y) { return x > y; });
        break;
    case Opcode::ConvertF32U32:
        per_lane([&](u32 l) { return Of32(F2U(static_cast<f32>(a[0][l].c[0]))); });
        break;
    case Opcode::ConvertF32S32:
        per_lane([&](u32 l) { return Of32(F2U(static_cast<f32>(sgn(a[0][l].c[0])))); });
        break;
    // Further integer, bit and float semantics of the translated families.
    case Opcode::IAdd64:
        u64_op([](u64 x, u64 y) { return x + y; });
        break;
    case Opcode::ISub64:
        u64_op([](u64 x, u64 y) { return x - y; });
        break;
    case Opcode::IMul64:
        u64_op([](u64 x, u64 y) { return x * y; });
        break;
    case Opcode::UMulHi:
        u32_op([](u32 x, u32 y) { return static_cast<u32>((u64{x} * y) >> 32); });
        break;
    // The product is formed in 64 bits, so nothing is lost before the high half is taken. The sign
    // matters: 0xFFFFFFFF times 1 has the high half 0xFFFFFFFF here, since it is -1 times 1, but 0
    // in UMulHi.
    case Opcode::SMulHi:
        u32_op([&](u32 x, u32 y) { return static_cast<u32>((s64{sgn(x)} * sgn(y)) >> 32); });
        break;
    case Opcode::IAbs32:
        // Negating in 64 bits avoids signed overflow for the smallest s32; converted back it gives
        // 0x80000000.
        per_lane([&](u32 l) { const s32 x = sgn(a[0][l].c[0]); return Of32(static_cast<u32>(x < 0 ? -static_cast<s64>(x) : x)); });
        break;
    case Opcode::SMin32:
        u32_op([&](u32 x, u32 y) { return sgn(x) < sgn(y) ? x : y; });
        break;
    case Opcode::SMax32:
        u32_op([&](u32 x, u32 y) { return sgn(x) > sgn(y) ? x : y; });
        break;
    case Opcode::UMax32:
        u32_op([](u32 x, u32 y) { return x > y ? x : y; });
        break;
    case Opcode::UMinTri32:
    case Opcode::UMaxTri32:
    case Opcode::UMedTri32:
    case Opcode::SMinTri32:
    case Opcode::SMaxTri32:
    case Opcode::SMedTri32:
        per_lane([&](u32 l) {
            const bool is_signed = op == Opcode::SMinTri32 || op == Opcode::SMaxTri32 || op == Opcode::SMedTri32;
            std::array<s64, 3> v{};
            for (u32 i = 0; i < 3; ++i) {
                // Widening to s64 lets one sort serve both signednesses. For 0xFFFFFFFF, 0 and 1
                // the signed order is -1, 0, 1 with median 0, while the unsigned order is 0, 1,
                // 4294967295 with median 1. The cast back to u32 restores the original bits.
                v[i] = is_signed ? s64{sgn(a[i][l].c[0])} : s64{a[i][l].c[0]};
            }
            std::sort(v.begin(), v.end());
            const std::size_t pick = op == Opcode::UMinTri32 || op == Opcode::SMinTri32   ? 0
                                     : op == Opcode::UMaxTri32 || op == Opcode::SMaxTri32 ? 2
                                                                                          : 1;
            return Of32(static_cast<u32>(v[pick]));
        });
        break;
    case Opcode::BitReverse32:
        per_lane([&](u32 l) {
            u32 x = a[0][l].c[0];
            u32 r = 0;
            for (u32 i = 0; i < 32; ++i, x >>= 1) {
                r = (r << 1) | (x & 1);
            }
            return Of32(r);
        });
        break;
    case Opcode::BitCount32:
        per_lane([&](u32 l) { return Of32(static_cast<u32>(std::popcount(a[0][l].c[0]))); });
        break;
    case Opcode::BitCount64:
        per_lane([&](u32 l) { return Of32(static_cast<u32>(std::popcount(Lo64(a[0][l])))); });
        break;
    // The find operations give -1 without a set bit.
    case Opcode::FindILsb32:
        per_lane([&](u32 l) { const u32 x = a[0][l].c[0]; return Of32(x ? static_cast<u32>(std::countr_zero(x)) : ~0u); });
        break;
    case Opcode::FindILsb64:
        per_lane([&](u32 l) { const u64 x = Lo64(a[0][l]); return Of32(x ? static_cast<u32>(std::countr_zero(x)) : ~0u); });
        break;
    // Bit positions count from the least significant bit, so the leading-zero count is subtracted
    // from 31: 0x10 has 27 leading zeros and gives 4.
    case Opcode::FindUMsb32:
        per_lane([&](u32 l) { const u32 x = a[0][l].c[0]; return Of32(x ? 31u - static_cast<u32>(std::countl_zero(x)) : ~0u); });
        break;
    case Opcode::FindUMsb64:
        per_lane([&](u32 l) { const u64 x = Lo64(a[0][l]); return Of32(x ? 63u - static_cast<u32>(std::countl_zero(x)) : ~0u); });
        break;
    case Opcode::FindSMsb32:
        per_lane([&](u32 l) {
            const u32 x = a[0][l].c[0];
            // The signed search looks for the highest bit that differs from the sign, so negative
            // inputs are complemented first. 0xFFFFFFF0 becomes 0xF and gives 3; 0 and -1 both
            // have no such bit and give -1.
            const u32 y = (x >> 31) ? ~x : x;
            return Of32(y ? 31u - static_cast<u32>(std::countl_zero(y)) : ~0u);
        });
        break;
    case Opcode::ShiftLeftLogical64:
        per_lane([&](u32 l) { return Of64(Lo64(a[0][l]) << (a[1][l].c[0] & 63)); });
        break;
    case Opcode::ShiftRightLogical64:
        per_lane([&](u32 l) { return Of64(Lo64(a[0][l]) >> (a[1][l].c[0] & 63)); });
        break;
    case Opcode::ShiftRightArithmetic64:
        per_lane([&](u32 l) { return Of64(static_cast<u64>(static_cast<s64>(Lo64(a[0][l])) >> (a[1][l].c[0] & 63))); });
        break;
    case Opcode::BitwiseNot64:
        per_lane([&](u32 l) { return Of64(~Lo64(a[0][l])); });
        break;
    case Opcode::BitFieldInsert64:
        per_lane([&](u32 l) {
            const u32 offset = a[2][l].c[0];
            const u32 count = a[3][l].c[0];
            // Same scheme as BitFieldInsert32 in 64 bits; the offset has to be below 64.
            const u64 mask = (count >= 64 ? ~u64{0} : (u64{1} << count) - 1) << offset;
            return Of64((Lo64(a[0][l]) & ~mask) | ((Lo64(a[1][l]) << offset) & mask));
        });
        break;
    case Opcode::IEqual64:
        per_lane([&](u32 l) { return Of32(Lo64(a[0][l]) == Lo64(a[1][l])); });
        break;
    case Opcode::INotEqual64:
        per_lane([&](u32 l) { return Of32(Lo64(a[0][l]) != Lo64(a[1][l])); });
        break;
    case Opcode::ULessThan64:
        per_lane([&](u32 l) { return Of32(Lo64(a[0][l]) < Lo64(a[1][l])); });
        break;
    case Opcode::UGreaterThan64:
        per_lane([&](u32 l) { return Of32(Lo64(a[0][l]) > Lo64(a[1][l])); });
        break;
    case Opcode::SLessThan64:
        per_lane([&](u32 l) { return Of32(static_cast<s64>(Lo64(a[0][l])) < static_cast<s64>(Lo64(a[1][l]))); });
        break;
    case Opcode::SGreaterThan64:
        per_lane([&](u32 l) { return Of32(static_cast<s64>(Lo64(a[0][l])) > static_cast<s64>(Lo64(a[1][l]))); });
        break;
    case Opcode::ULessThanEqual64:
        per_lane([&](u32 l) { return Of32(Lo64(a[0][l]) <= Lo64(a[1][l])); });
        break;
    case Opcode::UGreaterThanEqual64:
        per_lane([&](u32 l) { return Of32(Lo64(a[0][l]) >= Lo64(a[1][l])); });
        break;
    case Opcode::SLessThanEqual64:
        per_lane([&](u32 l) { return Of32(static_cast<s64>(Lo64(a[0][l])) <= static_cast<s64>(Lo64(a[1][l]))); });
        break;
    case Opcode::SGreaterThanEqual64:
        per_lane([&](u32 l) { return Of32(static_cast<s64>(Lo64(a[0][l])) >= static_cast<s64>(Lo64(a[1][l]))); });
        break;
    case Opcode::ULessThanEqual32:
        u32_op([](u32 x, u32 y) { return u32{x <= y}; });
        break;
    case Opcode::UGreaterThanEqual32:
        u32_op([](u32 x, u32 y) { return u32{x >= y}; });
        break;
    case Opcode::SLessThanEqual32:
        u32_op([&](u32 x, u32 y) { return u32{sgn(x) <= sgn(y)}; });
        break;
    case Opcode::SGreaterThanEqual32:
        u32_op([&](u32 x, u32 y) { return u32{sgn(x) >= sgn(y)}; });
        break;
    case Opcode::ConvertU64U32:
        per_lane([&](u32 l) { return Of64(a[0][l].c[0]); });
        break;
    // The C++ conversion drops the fraction toward zero, so -1.7 becomes -1.
    case Opcode::ConvertS32F32:
        per_lane([&](u32 l) { return Of32(static_cast<u32>(static_cast<s32>(U2F(a[0][l].c[0])))); });
        break;
    case Opcode::ConvertU32F32:
        per_lane([&](u32 l) { return Of32(static_cast<u32>(U2F(a[0][l].c[0]))); });
        break;
    case Opcode::FPFloor32:
        per_lane([&](u32 l) { return Of32(F2U(std::floor(U2F(a[0][l].c[0])))); });
        break;
    // fmin and fmax return the other operand when one is NaN, so a single NaN does not spread
    // through a min or max.
    case Opcode::FPMin32:
        f32_op([](f32 x, f32 y) { return std::fmin(x, y); });
        break;
    case Opcode::FPMax32:
        f32_op([](f32 x, f32 y) { return std::fmax(x, y); });
        break;
    case Opcode::FPIsNan32:
        per_lane([&](u32 l) { return Of32(std::isnan(U2F(a[0][l].c[0]))); });
        break;
    case Opcode::FPIsInf32:
        per_lane([&](u32 l) { return Of32(std::isinf(U2F(a[0][l].c[0]))); });
        break;
    case Opcode::FPIsNan64:
        per_lane([&](u32 l) { return Of32(std::isnan(U2D(Lo64(a[0][l])))); });
        break;
    // Ordered comparisons are false and unordered ones true for a NaN operand.
    case Opcode::FPOrdNotEqual32:
        f32_cmp([](f32 x, f32 y) { return x < y || x > y; });
        break;
    case Opcode::FPOrdLessThanEqual32:
        f32_cmp([](f32 x, f32 y) { return x <= y; });
        break;
    case Opcode::FPOrdGreaterThanEqual32:
        f32_cmp([](f32 x, f32 y) { return x >= y; });
        break;
    // Each unordered comparison negates the opposite ordered test. A NaN makes the inner test
    // false, and the negation turns that into true; writing x < y directly would give the ordered
    // result.
    case Opcode::FPUnordEqual32:
        f32_cmp([](f32 x, f32 y) { return !(x < y || x > y); });
        break;
    case Opcode::FPUnordNotEqual32:
        f32_cmp([](f32 x, f32 y) { return !(x == y); });
        break;
    case Opcode::FPUnordLessThan32:
        f32_cmp([](f32 x, f32 y) { return !(x >= y); });
        break;
    case Opcode::FPUnordGreaterThan32:
        f32_cmp([](f32 x, f32 y) { return !(x <= y); });
        break;
    case Opcode::FPUnordLessThanEqual32:
        f32_cmp([](f32 x, f32 y) { return !(x > y); });
        break;
    case Opcode::FPUnordGreaterThanEqual32:
        f32_cmp([](f32 x, f32 y) { return !(x < y); });
        break;
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructF32x3:
        per_lane([&](u32 l) { return LaneValue{{a[0][l].c[0], a[1][l].c[0], a[2][l].c[0], 0}}; });
        break;
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x4:
        per_lane([&](u32 l) { return LaneValue{{a[0][l].c[0], a[1][l].c[0], a[2][l].c[0], a[3][l].c[0]}}; });
        break;
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        per_lane([&](u32 l) { return Of32(a[0][l].c.at(a[1][l].c[0])); });
        break;
    // A program-counter value is its argument.
    case Opcode::GetPcLo:
        out = a[0];
        break;
    // A constant buffer read: dword `index` of the buffer whose 40-bit base
    // the descriptor holds.
    case Opcode::ReadConstBuffer:
        per_lane([&](u32 l) {
            // The base is dword 0 plus the low 16 bits of dword 1, so 48 bits enter the address.
            // The upper 16 bits of dword 1 are masked off and cannot disturb it.
            const u64 base = a[0][l].c[0] | (u64{a[0][l].c[1] & 0xFFFF} << 32);
            return Of32(ReadConst(base + u64{a[1][l].c[0]} * 4));
        });
        break;
    case Opcode::DiscardCond:
        per_lane([&](u32 l) {
            // Discarding is sticky: a false condition keeps an earlier discard. It only records
            // the lane in state_.discarded; live is not changed, so the lane goes on executing.
            SetLane(state_.discarded, l, Lane(state_.discarded, l) || a[0][l].c[0] != 0);
            return LaneValue{};
        });
        break;
    case Opcode::Discard:
        state_.discarded |= live;
        break;
    case Opcode::FPClamp32:
        per_lane([&](u32 l) {
            // The lower bound is applied first, and fmax ignores a NaN, so a NaN input ends up at
            // the lower bound.
            return Of32(F2U(std::fmin(std::fmax(U2F(a[0][l].c[0]), U2F(a[1][l].c[0])), U2F(a[2][l].c[0]))));
        });
        break;
    case Opcode::FPRoundEven32:
        // nearbyint follows the current rounding mode, which by default sends ties to even: 2.5
        // gives 2 and 3.5 gives 4.
        per_lane([&](u32 l) { return Of32(F2U(std::nearbyint(U2F(a[0][l].c[0])))); });
        break;
    case Opcode::FPRecip32:
        per_lane([&](u32 l) { return Of32(F2U(1.0f / U2F(a[0][l].c[0]))); });
        break;
    case Opcode::FPDiv32:
        f32_op([](f32 x, f32 y) { return x / y; });
        break;
    case Opcode::FPMinTri32:
    case Opcode::FPMaxTri32:
    case Opcode::FPMedTri32:
        per_lane([&](u32 l) {
            const f32 x = U2F(a[0][l].c[0]);
            const f32 y = U2F(a[1][l].c[0]);
            const f32 z = U2F(a[2][l].c[0]);
            const f32 lo = std::fmin(std::fmin(x, y), z);
            const f32 hi = std::fmax(std::fmax(x, y), z);
            // The median is built from two-way operations: the larger of min(x, y) and min(max(x,
            // y), z). For 1, 5, 3 that is max(1, min(5, 3)) = 3.
            return Of32(F2U(op == Opcode::FPMinTri32   ? lo
                            : op == Opcode::FPMaxTri32 ? hi
                                                       : std::fmax(std::fmin(x, y), std::fmin(std::fmax(x, y), z))));
        });
        break;
    case Opcode::ConvertF32F16:
        per_lane([&](u32 l) { return Of32(F2U(HalfValue(a[0][l].c[0]))); });
        break;
    case Opcode::ConvertU16U32:
        per_lane([&](u32 l) { return Of32(a[0][l].c[0] & 0xFFFF); });
        break;
    case Opcode::BitCastF16U16:
        out = a[0];
        break;
    // Normalised and signed halves: the F32 lanes hold the values.
    case Opcode::PackUnorm2x16:
        per_lane([&](u32 l) {
            const auto h = [&](u32 c) { return static_cast<u32>(std::nearbyint(Saturate(U2F(a[0][l].c[c])) * 65535.0f)); };
            return Of32(h(0) | (h(1) << 16));
        });
        break;
    case Opcode::PackSnorm2x16:
        per_lane([&](u32 l) {
            const auto h = [&](u32 c) {
                const f32 v = std::fmin(std::fmax(U2F(a[0][l].c[c]), -1.0f), 1.0f);
                // The conversion goes through s32 because the value may be negative, and the mask
                // drops the sign extension so the low half cannot overwrite the high one. -1.0
                // becomes -32767 and is stored as 0x8001.
                return static_cast<u32>(static_cast<s32>(std::nearbyint(v * 32767.0f))) & 0xFFFF;
            };
            return Of32(h(0) | (h(1) << 16));
        });
        break;
    case Opcode::UnpackUnorm2x16:
        per_lane([&](u32 l) {
            const u32 v = a[0][l].c[0];
            return LaneValue{{F2U((v & 0xFFFF) / 65535.0f), F2U((v >> 16) / 65535.0f), 0, 0}};
        });
        break;
    case Opcode::UnpackSnorm2x16:
        per_lane([&](u32 l) {
            const u32 v = a[0][l].c[0];
            // The lower limit is needed for 0x8000: -32768 / 32767 is slightly below -1.
            const auto h = [](u32 x) { return std::fmax(static_cast<f32>(static_cast<s16>(x)) / 32767.0f, -1.0f); };
            return LaneValue{{F2U(h(v & 0xFFFF)), F2U(h(v >> 16)), 0, 0}};
        });
        break;
    case Opcode::PackSint2x16:
        per_lane([&](u32 l) { return Of32((a[0][l].c[0] & 0xFFFF) | (a[0][l].c[1] << 16)); });
        break;
    case Opcode::UnpackSint2x16:
        per_lane([&](u32 l) {
            const u32 v = a[0][l].c[0];
            // The cast to s16 makes the upper bits copies of the half's sign, so 0xFFFF unpacks to
            // 0xFFFFFFFF.
            return LaneValue{{static_cast<u32>(static_cast<s32>(static_cast<s16>(v & 0xFFFF))),
                              static_cast<u32>(static_cast<s32>(static_cast<s16>(v >> 16))), 0, 0}};
        });
        break;
    // GDS counters: each live lane gets the counter plus the live lanes
    // below it; the counter moves by the live lane count.
    case Opcode::DataAppend:
    case Opcode::DataConsume: {
        const u32 index = a[0][first_live()].c[0];
        u32& counter = state_.gds.at(index);
        const u32 count = static_cast<u32>(std::popcount(live));
        u32 rank = 0;
        per_lane([&](u32) {
            // With the counter at 10 and lanes 0, 2 and 3 live, append hands out 10, 11 and 12 and
            // leaves 13. Consume hands out 9, 8 and 7 and leaves 7.
            const u32 value = op == Opcode::DataAppend ? counter + rank : counter - rank - 1;
            ++rank;
            return Of32(value);
        });
        // The counter moves after the lanes have been served, because the lambda reads it by
        // reference and adds the rank itself.
        counter = op == Opcode::DataAppend ? counter + count : counter - count;
        break;
    }
    case Opcode::CompositeShuffleU32x4:
    case Opcode::CompositeShuffleF32x4:
        per_lane([&](u32 l) {
            LaneValue v{};
            for (u32 k = 0; k < 4; ++k) {
                // Operands 2 to 5 choose the four output components. Picks 0 to 3 come from the
                // first vector and 4 to 7 from the second; a larger pick throws in at().
                const u32 pick = a[2 + k][l].c[0];
                v.c[k] = pick < 4 ? a[0][l].c[pick] : a[1][l].c.at(pick - 4);
            }
            return v;
        });
        break;
    case Opcode::LaneId:
        per_lane([](u32 l) { return Of32(l); });
        break;
    case Opcode::Ballot: {
        const u64 mask = ballot(a[0]);
        // Each lane gets its own subgroup's bits, shifted so that the subgroup's first lane is bit
        // 0. With subgroup_size 32 and the condition true in lanes 33 and 40, lanes 32 to 63
        // receive 0x102 and lanes 0 to 31 receive 0.
        per_lane([&](u32 l) { return Of64((mask & group_mask(l)) >> group_first(l)); });
        break;
    }
    case Opcode::InverseBallot:
        per_lane([&](u32 l) { return Of32(Lane(Lo64(a[0][l]), l)); });
        break;
    case Opcode::GroupAny: {
        const u64 mask = ballot(a[0]);
        per_lane([&](u32 l) { return Of32((mask & group_mask(l)) != 0 ? 1u : 0u); });
        break;
    }
    case Opcode::BallotFindLsb:
        per_lane([&](u32 l) {
            const u64 mask = Lo64(a[0][l]);
            return Of32(mask ? static_cast<u32>(std::countr_zero(mask)) : ~0u);
        });
        break;
    case Opcode::ReadFirstLane: {
        // Takes the first live lane of the whole wave, not of each subgroup, and throws when no
        // lane is live.
        const LaneValue first = a[0][first_live()];
        per_lane([&](u32) { return first; });
        break;
    }
    case Opcode::ReadLane:
        // The index is relative to the reader's subgroup and wraps at its size: with subgroup_size
        // 32, lane 40 reading index 3 gets lane 35. The source lane need not be live; its stored
        // value is read as it is.
        per_lane([&](u32 l) { return a[0][group_first(l) + a[1][l].c[0] % state_.subgroup_size]; });
        break;
    case Opcode::WriteLane:
        // (old, value, lane): the named lane takes the value.
        per_lane([&](u32 l) { return l == a[2][l].c[0] % WaveSize ? a[1][l] : a[0][l]; });
        break;
    case Opcode::Shuffle:
        per_lane([&](u32 l) { return a[0][a[1][l].c[0] % WaveSize]; });
        break;
    case Opcode::ShuffleXor:
        per_lane([&](u32 l) { return a[0][(l ^ a[1][l].c[0]) % WaveSize]; });
        break;
    case Opcode::QuadBroadcast:
        // A quad is four consecutive lanes. Lane 6 with index 1 keeps its quad base 4 and reads
        // lane 5.
        per_lane([&](u32 l) { return a[0][(l & ~3u) | (a[1][l].c[0] & 3)]; });
        break;
    default:
        // Opcodes without a case above are offered to ExecuteMemory, with the operand array cut to
        // the operands the instruction really has. If it declines by returning false, evaluation
        // stops here rather than continuing with a zero result.
        if (!ExecuteMemory(inst, std::span<const WaveValue>{a.data(), num_args}, live, out)) {
            throw EvaluationError(fmt::format("no semantics for {}", IR::NameOf(op)));
        }
    }
    // Lanes that did not run keep what an earlier pass computed for them.
    auto [it, fresh] = results_.try_emplace(&inst, out);
    // An existing entry means the instruction has run before, for example in an earlier loop
    // iteration. Replacing it whole would wipe the values of lanes that have already left the
    // loop, which code after the loop may still read.
    if (!fresh) {
        for (u32 l = 0; l < WaveSize; ++l) {
            if (Lane(live, l)) {
                it->second[l] = out[l];
            }
        }
    }
}

// Chooses an operand separately for each lane, by the block that lane ran last. Lanes that arrive
// together from different branches can thus take different operands. Operands of blocks that no
// live lane came from are never read, so they need not have run.
WaveValue WaveEvaluator::PhiValue(const IR::Inst& phi, u64 live) const {
    WaveValue out{};
    for (u32 l = 0; l < WaveSize; ++l) {
        if (!Lane(live, l)) {
            continue;
        }
        std::size_t i = 0;
        while (i < phi.NumArgs() && phi.PhiBlock(i) != from_[l]) {
            ++i;
        }
        if (i == phi.NumArgs()) {
            throw EvaluationError(fmt::format("lane {} reached a phi from a block it has no operand for", l));
        }
        out[l] = Arg(phi, i)[l];
    }
    return out;
}

// Runs a block for the lanes in live, with head phis first and the rest in order. The program walk
// also calls it with an empty mask for a branch no lane takes; its instructions then still get
// entries in results_, but operations that need a first live lane throw.
void WaveEvaluator::RunBlock(const IR::Block& block, u64 live) {
    // The phis at the head of a block read their operands together, before
    // any of them is written.
    auto it = block.begin();
    // Holds the new phi values until all have been read. If two phis of a loop header swap x and
    // y, writing the first at once would make the second read the new value instead of the old
    // one.
    std::vector<std::pair<const IR::Inst*, WaveValue>> phis;
    for (; it != block.end() && (it->GetOpcode() == Opcode::Phi || it->GetOpcode() == Opcode::Void); ++it) {
        if (it->GetOpcode() == Opcode::Phi) {
            phis.emplace_back(&*it, PhiValue(*it, live));
        }
    }
    for (const auto& [phi, value] : phis) {
        auto [slot, fresh] = results_.try_emplace(phi, value);
        if (!fresh) {
            for (u32 l = 0; l < WaveSize; ++l) {
                if (Lane(live, l)) {
                    slot->second[l] = value[l];
                }
            }
        }
    }
    for (; it != block.end(); ++it) {
        Execute(*it, live);
    }
    // Updated only after the body, because the phis above need the previous block. Dead lanes keep
    // their old entry, so a lane that skips an If still names the block before it when it reaches
    // a phi at the merge.
    for (u32 l = 0; l < WaveSize; ++l) {
        if (Lane(live, l)) {
            from_[l] = &block;
        }
    }
}

// Narrows live to the lanes whose condition is true; a constant condition keeps all of them or
// none. Used for If, Break and Repeat.
u64 WaveEvaluator::LanesWhere(const IR::Value& cond, u64 live) const {
    u64 lanes = 0;
    if (cond.IsImmediate()) {
        return cond.GetU1() ? live : 0;
    }
    const WaveValue& value = Result(cond.InstRef());
    for (u32 l = 0; l < WaveSize; ++l) {
        SetLane(lanes, l, Lane(live, l) && value[l].c[0] != 0);
    }
    return lanes;
}

// Walks the syntax list in order, with live as the set of lanes on the current path. Both sides of
// an If are covered by visiting nodes with different masks, not by jumping; the one backward jump
// is a Repeat with lanes left to run. max_nodes limits the nodes visited, with repeated bodies
// counted again, so a loop that never ends throws instead of hanging.
void WaveEvaluator::Run(const IR::Program& program, std::size_t max_nodes) {
    using Node = IR::AbstractSyntaxNode;
    struct LoopFrame {
        std::size_t loop_index; // of the Loop node
        u64 entry;              // lanes that entered the loop
        u64 broken;             // lanes that left it by a break
    };
    const IR::AbstractSyntaxList& list = program.syntax_list;
    std::vector<u64> if_masks;
    std::vector<LoopFrame> loops;
    u64 live = state_.exec;
    u64 returned = 0;
    // Lanes gone from the innermost loop's current iteration for good.
    const auto gone = [&] {
        u64 lanes = returned;
        for (const LoopFrame& frame : loops) {
            lanes |= frame.broken;
        }
        return lanes;
    };
    std::size_t visited = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (++visited > max_nodes) {
            throw EvaluationError(fmt::format("program visited more than {} syntax nodes", max_nodes));
        }
        const Node& node = list[i];
        switch (node.type) {
        case Node::Type::Block:
            RunBlock(*node.data.block, live);
            break;
        case Node::Type::If:
            // Saves the mask from before the condition, so that the matching EndIf can bring back
            // the lanes that did not enter.
            if_masks.push_back(live);
            live = LanesWhere(node.data.if_node.cond, live);
            break;
        case Node::Type::EndIf:
            if (if_masks.empty()) {
                throw EvaluationError("EndIf without an If");
            }
            // Lanes that broke out or returned inside the If must not come back. With 0b1111
            // saved, an If taken by 0b0011 and a Break taken by both of those lanes, this restores
            // 0b1100.
            live = if_masks.back() & ~gone();
            if_masks.pop_back();
            break;
        case Node::Type::Loop:
            loops.push_back({i, live, 0});
            break;
        case Node::Type::Break: {
            if (loops.empty()) {
                throw EvaluationError("Break outside a loop");
            }
            const u64 leaving = LanesWhere(node.data.break_node.cond, live);
            // Breaking lanes are remembered in the loop's frame, which keeps them out at later
            // EndIf nodes until the loop ends.
            loops.back().broken |= leaving;
            live &= ~leaving;
            break;
        }
        case Node::Type::Repeat: {
            if (loops.empty()) {
                throw EvaluationError("Repeat outside a loop");
            }
            const u64 again = LanesWhere(node.data.repeat.cond, live);
            if (again != 0) {
                live = again;
                const std::size_t loop_index = loops.back().loop_index;
                // The header block sits just before the Loop node, outside the range the jump
                // repeats, so it is run here for the lanes that go round again. from_ now names
                // the last block of the body for them, so the header's phis take their back-edge
                // operands.
                if (loop_index > 0 && list[loop_index - 1].type == Node::Type::Block &&
                    list[loop_index - 1].data.block == node.data.repeat.loop_header) {
                    RunBlock(*node.data.repeat.loop_header, live);
                }
                i = loops.back().loop_index; // the body follows the Loop node
                break;
            }
            const LoopFrame frame = loops.back();
            // The frame is copied and popped before gone() is called, so this loop's own breaks no
            // longer count. With entry 0b1111, lane 0 leaving by a break and lane 1 by a return,
            // the code after the loop runs with 0b1101.
            loops.pop_back();
            live = frame.entry & ~gone();
            break;
        }
        case Node::Type::Return:
            // Returned lanes are removed at each later EndIf and loop exit, so they stay dead for
            // the rest of the program. The walk itself continues for the other lanes.
            returned |= live;
            live = 0;
            break;
        case Node::Type::Unreachable:
            // Reaching this node with an empty mask is normal, since nodes are visited even when
            // no lane is on their path.
            if (live != 0) {
                throw EvaluationError("live lanes reached an unreachable node");
            }
            break;
        }
    }
}

} // namespace ShaderTest
