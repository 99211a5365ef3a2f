// A guest wave has 64 lanes; the host runs the shader in subgroups of its
// own size. Where the two differ, every wave-wide operation (a ballot, a
// lane read or shuffle, an EXEC test that decides a branch for the whole
// wave) must still see the 64-lane wave.
//
// Compute shaders know their waves: lane l of wave w is local invocation
// 64 w + l. On a host without 64-lane subgroups each such operation is
// rebuilt in a small exchange area of workgroup memory between two
// workgroup barriers, which every invocation of the workgroup must reach:
// only where control flow is uniform over the workgroup. Lane ids, lane
// masks, lane writes and mask tests become arithmetic on the local index.
//
// The other stages have no fixed grouping of invocations into waves: a
// host subgroup (of at most 64 lanes) is taken as the wave, its missing
// lanes as lanes the wave does not have. What a wave could not give either
// (a read of a lane past the subgroup, a mask used outside the vector code
// that computed it) is refused.
//
// Before that, operations whose result the wave's lanes already agree on
// are folded away, and ballots and shuffles inside EXEC-masked vector code
// move to the scalar code around it where they can.
#include <algorithm>
#include <bit>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/opcodes.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/wave_regions.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

constexpr u32 WaveLanes = 64;

const OpcodeSet kLaneOps{Opcode::Ballot,     Opcode::GroupAny,     Opcode::ReadLane,       Opcode::ReadFirstLane,
                         Opcode::WriteLane,  Opcode::InverseBallot, Opcode::LaneId,        Opcode::QuadBroadcast,
                         Opcode::Shuffle,    Opcode::ShuffleXor,    Opcode::MaskedBitCount32};

bool IsExchange(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::Ballot:
        return inst.HasUses();
    case Opcode::ReadLane:
    case Opcode::ReadFirstLane:
    case Opcode::QuadBroadcast:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        return true;
    default:
        return false;
    }
}

// The value a condition tests, through the branch's reference and
// negations.
Value Tested(Value cond) {
    while (!cond.IsImmediate()) {
        const Inst* const inst = cond.InstRef();
        if (inst->GetOpcode() != Opcode::ConditionRef && inst->GetOpcode() != Opcode::LogicalNot) {
            break;
        }
        cond = inst->Arg(0);
    }
    return cond;
}

Inst* DecisionOf(const Value& cond) {
    const Value tested = Tested(cond);
    if (tested.IsImmediate() || tested.InstRef()->GetOpcode() != Opcode::GroupAny) {
        return nullptr;
    }
    return tested.InstRef();
}

bool Dominates(const Block* a, const Block* b) {
    for (const Block* block = b; block != nullptr; block = block->imm_dominator) {
        if (block == a) {
            return true;
        }
        if (block->imm_dominator == block) {
            break;
        }
    }
    return false;
}

bool Available(const Value& value, const Block* at) {
    return value.IsImmediate() || Dominates(value.InstRef()->GetParent(), at);
}

// The terms of a conjunction.
void Conjuncts(const Value& value, std::vector<Value>& terms) {
    if (!value.IsImmediate() && value.InstRef()->GetOpcode() == Opcode::LogicalAnd) {
        Conjuncts(value.InstRef()->Arg(0), terms);
        Conjuncts(value.InstRef()->Arg(1), terms);
        return;
    }
    if (std::ranges::find(terms, value) == terms.end()) {
        terms.push_back(value);
    }
}

// The lanes of the subgroups the stage runs in: compute pipelines require
// 64 where the device allows.
u32 SubgroupLanes(const Info& info, const Profile& profile) {
    return info.stage == HwStage::Compute && profile.supports_compute_wave64 ? WaveLanes : profile.subgroup_size;
}

bool HasLaneOps(const Program& program) {
    return std::ranges::any_of(program.blocks, [](const Block* block) { return block->MayHold(kLaneOps); });
}

// A compute stage's invocations and waves, and whether its wave-wide
// operations go through the exchange area.
struct Workgroup {
    u32 invocations = 0;
    u32 waves = 1;
    bool exchange = false;

    Workgroup(const Info& info, const RuntimeInfo& runtime_info, const Profile& profile) {
        if (info.stage != HwStage::Compute) {
            return;
        }
        const HwComputeRuntimeInfo& cs = runtime_info.cs_info;
        invocations = cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
        waves = std::max((invocations + WaveLanes - 1) / WaveLanes, 1u);
        exchange = SubgroupLanes(info, profile) != WaveLanes;
    }

    // 8 mask bytes and 256 value bytes a wave.
    u32 MaskBytes() const { return 8 * waves; }
    u32 ValueBytes() const { return 4 * WaveLanes * waves; }
};

class WaveLowering {
public:
    WaveLowering(Program& program_, const RuntimeInfo& runtime_info, const Profile& profile)
        : program{program_}, info{program_.info}, subgroup{SubgroupLanes(program_.info, profile)},
          group{program_.info, runtime_info, profile}, invocations{group.invocations}, waves{group.waves},
          exchange{group.exchange} {}

    void Run() {
        // Folded conditions compare equal where the same mask is asked for.
        ConstantPropagationPass(program.post_order_blocks);
        ComputeDominators(program.post_order_blocks);
        regions.emplace(program);
        uniformity.emplace(program, *regions, std::vector<const Inst*>{}, waves == 1 && exchange);
        HoistExchanges();
        Simplify();
        if (exchange) {
            DecideBranches();
            MergeBallots();
            uniformity.emplace(program, *regions, per_lane, waves == 1);
            LowerExchanges();
        } else {
            CheckSubgroupWave();
        }
    }

private:
    std::string Name(const Inst& inst) const {
        const auto source = inst.Flags<LaneOpSource>();
        if (source.offset_plus_one == 0) {
            return fmt::format("{}", inst.GetOpcode());
        }
        return fmt::format("{} at {:#x}", Gcn::GetOpcodeName(static_cast<Gcn::Opcode>(source.opcode)),
                           source.offset_plus_one - 1);
    }

    u32 BlockOf(const Inst& inst) const { return regions->IndexOf(inst.GetParent()); }

    bool WaveRuns(const Inst& inst) const { return uniformity->OfBlock(BlockOf(inst)) != Uniformity::Lane; }

    std::vector<Inst*> Collect(std::initializer_list<Opcode> ops) {
        std::vector<Inst*> found;
        const OpcodeSet set{ops};
        for (Block* const block : program.blocks) {
            if (!block->MayHold(set)) {
                continue;
            }
            for (Inst& inst : *block) {
                if (std::ranges::find(ops, inst.GetOpcode()) != ops.end()) {
                    found.push_back(&inst);
                }
            }
        }
        return found;
    }

    // A ballot inside ifs that only some lanes take is the ballot of the
    // same condition and the ifs' conditions in the block before them,
    // where the whole wave runs. A shuffle there reads what the lanes hold
    // before the ifs too (vector code in them changes only their own
    // lanes), when what it reads is known there.
    void HoistExchanges() {
        const std::vector<WaveRegion>& all = regions->Regions();
        for (Inst* const inst : Collect({Opcode::Ballot, Opcode::Shuffle, Opcode::ShuffleXor, Opcode::QuadBroadcast})) {
            if (!inst->HasUses()) {
                continue;
            }
            const bool is_ballot = inst->GetOpcode() == Opcode::Ballot;
            std::vector<Value> terms;
            for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
                terms.push_back(inst->Arg(i));
            }
            s32 target = -1;
            std::size_t target_terms = 0;
            for (s32 r = regions->RegionOf(BlockOf(*inst)); r >= 0; r = all[r].parent) {
                const WaveRegion& region = all[r];
                if (region.kind != WaveRegion::Kind::If || uniformity->Of(region.conds[0]) != Uniformity::Lane) {
                    break;
                }
                if (is_ballot) {
                    terms.push_back(Tested(region.conds[0]));
                }
                if (!std::ranges::all_of(terms, [&](const Value& v) { return Available(v, region.header); })) {
                    break;
                }
                target = r;
                target_terms = terms.size();
            }
            if (target < 0) {
                continue;
            }
            IREmitter ir{*all[target].header};
            ir.lane_source = inst->Flags<LaneOpSource>();
            if (!is_ballot) {
                const Value hoisted{&*all[target].header->PrependNewInst(all[target].header->end(), *inst)};
                inst->ReplaceUsesWith(hoisted);
                continue;
            }
            U1 all_terms{terms.front()};
            for (std::size_t i = 1; i < target_terms; ++i) {
                if (terms[i] != terms.front()) {
                    all_terms = ir.LogicalAnd(all_terms, U1{terms[i]});
                }
            }
            inst->ReplaceUsesWith(ir.Ballot(all_terms));
        }
    }

    // The mask of the lanes the wave has: all 64 but in a last, partly
    // filled wave of the workgroup.
    U64 LiveLanes(IREmitter& ir) {
        if (invocations % WaveLanes == 0) {
            return ir.Imm64(~u64{0});
        }
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
        const U32 first{ir.BitwiseAnd(index, ir.Imm32(~(WaveLanes - 1)))};
        const U32 count = ir.UMin(U32{ir.ISub(ir.Imm32(invocations), first)}, ir.Imm32(WaveLanes));
        const U64 partial{ir.ISub(U64{ir.ShiftLeftLogical(ir.Imm64(u64{1}), U32{ir.BitwiseAnd(count, ir.Imm32(63u))})},
                                  ir.Imm64(u64{1}))};
        return U64{ir.Select(ir.IEqual(count, ir.Imm32(WaveLanes)), ir.Imm64(~u64{0}), partial)};
    }

    // Lane reads of a value the wave's lanes agree on are that value; a
    // ballot's terms that the wave agrees on select between its ballot of
    // the others and no lanes.
    void Simplify() {
        for (Inst* const read : Collect({Opcode::ReadLane, Opcode::ReadFirstLane})) {
            if (uniformity->Of(read->Arg(0)) != Uniformity::Lane) {
                read->ReplaceUsesWith(read->Arg(0));
            }
        }
        for (Inst* const ballot : Collect({Opcode::Ballot})) {
            if (!ballot->HasUses() || !WaveRuns(*ballot)) {
                continue;
            }
            std::vector<Value> terms;
            Conjuncts(ballot->Arg(0), terms);
            std::vector<Value> agreed;
            std::vector<Value> rest;
            for (const Value& term : terms) {
                if (term != Value{true}) {
                    (uniformity->Of(term) != Uniformity::Lane ? agreed : rest).push_back(term);
                }
            }
            // Without lane terms the exchange's ballot is the wave's own
            // lanes, which need no exchange; a subgroup ballot costs little.
            const bool live_lanes = exchange && rest.empty();
            if (agreed.empty() && !live_lanes) {
                continue;
            }
            IREmitter ir{*ballot};
            ir.lane_source = ballot->Flags<LaneOpSource>();
            const auto conjunction = [&](const std::vector<Value>& values) {
                U1 result = ir.Imm1(true);
                for (const Value& value : values) {
                    result = result == Value{true} ? U1{value} : ir.LogicalAnd(result, U1{value});
                }
                return result;
            };
            const U64 mask = live_lanes ? LiveLanes(ir) : ir.Ballot(conjunction(rest));
            ballot->ReplaceUsesWith(agreed.empty() ? Value{mask}
                                                   : ir.Select(conjunction(agreed), mask, ir.Imm64(u64{0})));
        }
        MergeBallots();
    }

    // Ballots of one condition where the whole wave runs give one mask: a
    // later one reads the earlier one that dominates it.
    void MergeBallots() {
        std::unordered_map<Value, std::vector<Inst*>> seen;
        for (Inst* const ballot : Collect({Opcode::Ballot})) {
            if (!ballot->HasUses() || !WaveRuns(*ballot)) {
                continue;
            }
            std::vector<Inst*>& earlier = seen[ballot->Arg(0)];
            const auto dominating = std::ranges::find_if(
                earlier, [&](const Inst* other) { return Dominates(other->GetParent(), ballot->GetParent()); });
            if (dominating != earlier.end()) {
                ballot->ReplaceUsesWith(Value{*dominating});
            } else {
                earlier.push_back(ballot);
            }
        }
    }

    // ---- Branches on EXEC ----------------------------------------------

    // Values known false in the lanes a subgroup's decision would take
    // elsewhere than the wave's.
    using FalseSet = std::unordered_set<const Inst*>;

    // Whether `value` is false in a lane where the values of `false_set`
    // are, in terms of ands, ors and negations.
    struct Reduced {
        enum class Kind { False, True, Unknown } kind;
        Value value;
        bool operator==(const Reduced& other) const {
            return kind == other.kind && (kind != Kind::Unknown || value == other.value);
        }
    };

    Reduced Reduce(const Value& value, const FalseSet& false_set, int depth = 0) const {
        if (value.IsImmediate() && value.Type() == Type::U1) {
            return {value.GetU1() ? Reduced::Kind::True : Reduced::Kind::False, value};
        }
        if (!value.IsImmediate() && false_set.contains(value.InstRef())) {
            return {Reduced::Kind::False, value};
        }
        if (value.IsImmediate() || depth > 32) {
            return {Reduced::Kind::Unknown, value};
        }
        const Inst* const inst = value.InstRef();
        const auto sub = [&](std::size_t i) { return Reduce(inst->Arg(i), false_set, depth + 1); };
        switch (inst->GetOpcode()) {
        case Opcode::ConditionRef:
            return sub(0);
        case Opcode::LogicalNot: {
            const Reduced a = sub(0);
            if (a.kind == Reduced::Kind::Unknown) {
                return {Reduced::Kind::Unknown, value};
            }
            return {a.kind == Reduced::Kind::True ? Reduced::Kind::False : Reduced::Kind::True, value};
        }
        case Opcode::LogicalAnd:
        case Opcode::LogicalOr: {
            const bool is_and = inst->GetOpcode() == Opcode::LogicalAnd;
            const Reduced a = sub(0);
            const Reduced b = sub(1);
            const Reduced::Kind absorbing = is_and ? Reduced::Kind::False : Reduced::Kind::True;
            const Reduced::Kind neutral = is_and ? Reduced::Kind::True : Reduced::Kind::False;
            if (a.kind == absorbing || b.kind == absorbing) {
                return {absorbing, value};
            }
            if (a.kind == neutral) {
                return b;
            }
            if (b.kind == neutral) {
                return a;
            }
            return {Reduced::Kind::Unknown, value};
        }
        default:
            return {Reduced::Kind::Unknown, value};
        }
    }

    // Whether `block` runs only inside an if of `region` whose condition is
    // false where the values of `false_set` are.
    bool Guarded(u32 block, s32 region, const FalseSet& false_set) const {
        const std::vector<WaveRegion>& all = regions->Regions();
        for (s32 r = regions->RegionOf(block); r >= 0 && r != region; r = all[r].parent) {
            if (all[r].kind == WaveRegion::Kind::If &&
                Reduce(all[r].conds[0], false_set).kind == Reduced::Kind::False) {
                return true;
            }
        }
        return false;
    }

    // Whether a lane where `false_set` is false, taken through `region`,
    // leaves it with `v` equal to `w`, the value it would have had.
    bool Preserving(const Value& v, const Value& w, s32 region, const FalseSet& false_set,
                    std::unordered_set<const Inst*>& visited) const {
        if (v == w) {
            return true;
        }
        if (v.Type() == Type::U1 && w.Type() == Type::U1) {
            const Reduced a = Reduce(v, false_set);
            if (a.kind != Reduced::Kind::Unknown && a == Reduce(w, false_set)) {
                return true;
            }
        }
        if (v.IsImmediate() || v.InstRef()->GetOpcode() != Opcode::Phi) {
            return false;
        }
        const Inst* const phi = v.InstRef();
        const u32 block = BlockOf(*phi);
        if (!regions->Regions()[region].Contains(block)) {
            return false;
        }
        if (!visited.insert(phi).second) {
            return true;
        }
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            if (Guarded(regions->IndexOf(phi->PhiBlock(i)), region, false_set)) {
                continue;
            }
            if (!Preserving(phi->Arg(i), w, region, false_set, visited)) {
                return false;
            }
        }
        return true;
    }

    // Whether deciding `region`'s branch in each host subgroup (so that a
    // subgroup whose lanes are all out of EXEC skips it, or leaves the
    // loop, while the rest of its wave goes on) can change what the
    // program does: wave-wide work or barriers inside, effects not masked
    // by EXEC, or a value leaving the region that the skipped lanes would
    // not have had.
    bool Observable(s32 index, const Inst& decision) const {
        const WaveRegion& region = regions->Regions()[index];
        FalseSet false_set;
        if (!decision.Arg(0).IsImmediate()) {
            false_set.insert(decision.Arg(0).InstRef());
        }
        const Block* const first = program.blocks[region.first];
        if (region.kind == WaveRegion::Kind::Loop) {
            // A lane out of EXEC at the back edge starts the next round out
            // of it: header phis fed by such a value are false too.
            for (bool grew = true; grew;) {
                grew = false;
                for (const Inst& inst : *first) {
                    if (inst.GetOpcode() != Opcode::Phi || inst.Type() != Type::U1 || false_set.contains(&inst)) {
                        continue;
                    }
                    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                        if (region.Contains(regions->IndexOf(inst.PhiBlock(i))) &&
                            Reduce(inst.Arg(i), false_set).kind == Reduced::Kind::False) {
                            false_set.insert(&inst);
                            grew = true;
                            break;
                        }
                    }
                }
            }
        }
        for (u32 b = region.first; b <= region.last; ++b) {
            for (const Inst& inst : *program.blocks[b]) {
                const Opcode op = inst.GetOpcode();
                if (IsExchange(inst) || op == Opcode::Barrier || (op == Opcode::GroupAny && wave_wide.contains(&inst))) {
                    return true;
                }
                if (inst.MayHaveSideEffects() && op != Opcode::ConditionRef && op != Opcode::Prologue &&
                    op != Opcode::Epilogue && op != Opcode::DebugPrint && !Guarded(b, index, false_set)) {
                    return true;
                }
            }
        }
        std::unordered_set<const Inst*> visited;
        if (region.kind == WaveRegion::Kind::Loop) {
            for (const Inst& phi : *first) {
                if (phi.GetOpcode() != Opcode::Phi) {
                    continue;
                }
                for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                    if (region.Contains(regions->IndexOf(phi.PhiBlock(i))) &&
                        !Preserving(phi.Arg(i), Value{const_cast<Inst*>(&phi)}, index, false_set, visited)) {
                        return true;
                    }
                }
            }
            return false;
        }
        for (const Inst& phi : *region.merge) {
            if (phi.GetOpcode() != Opcode::Phi) {
                continue;
            }
            Value skipped{};
            for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                if (phi.PhiBlock(i) == region.header) {
                    skipped = phi.Arg(i);
                }
            }
            if (skipped.IsEmpty()) {
                return true;
            }
            for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                if (phi.PhiBlock(i) != region.header &&
                    !Preserving(phi.Arg(i), skipped, index, false_set, visited)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Branches on EXEC (GroupAny) stay decided in each host subgroup where
    // that cannot be seen; the others take the wave's view, a ballot.
    void DecideBranches() {
        std::vector<std::pair<s32, Inst*>> decisions;
        std::unordered_set<const Inst*> deciding;
        const std::vector<WaveRegion>& all = regions->Regions();
        for (s32 r = 0; r < static_cast<s32>(all.size()); ++r) {
            for (const Value& cond : all[r].conds) {
                if (Inst* const decision = DecisionOf(cond)) {
                    decisions.emplace_back(r, decision);
                    deciding.insert(decision);
                }
            }
        }
        std::vector<Inst*> lowered;
        for (Inst* const any : Collect({Opcode::GroupAny})) {
            if (!deciding.contains(any)) {
                wave_wide.insert(any);
                lowered.push_back(any);
            }
        }
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [region, decision] : decisions) {
                if (!wave_wide.contains(decision) && Observable(region, *decision)) {
                    wave_wide.insert(decision);
                    lowered.push_back(decision);
                    grew = true;
                }
            }
        }
        for (const auto& [region, decision] : decisions) {
            if (!wave_wide.contains(decision)) {
                per_lane.push_back(decision);
            }
        }
        for (Inst* const any : lowered) {
            IREmitter ir{*any};
            ir.lane_source = any->Flags<LaneOpSource>();
            any->ReplaceUsesWith(ir.INotEqual(ir.Ballot(U1{any->Arg(0)}), ir.Imm64(u64{0})));
        }
    }

    // ---- Exchange through workgroup memory -----------------------------

    struct Lanes {
        U32 index; // local invocation index
        U32 lane;  // lane in the wave
        U32 wave;  // wave in the workgroup
    };

    Lanes LanesAt(IREmitter& ir) {
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
        return {index, U32{ir.BitwiseAnd(index, ir.Imm32(WaveLanes - 1))},
                U32{ir.ShiftRightLogical(index, ir.Imm32(6u))}};
    }

    static void Store(IREmitter& ir, const U32& address, const U32& value) {
        ir.Inst(Opcode::WriteSharedU32, IREmitter::Flags{SharedWaveExchange}, address, value);
    }
    static U32 Load(IREmitter& ir, const U32& address) {
        return ir.Inst<U32>(Opcode::LoadSharedU32, IREmitter::Flags{SharedWaveExchange}, address);
    }
    static void Atomic(IREmitter& ir, Opcode op, const U32& address, const U32& value) {
        ir.Inst(op, IREmitter::Flags{SharedWaveExchange}, address, value);
    }

    // Each lane sets its bit in its wave's mask (8 bytes a wave at the start
    // of the area), all read the mask between two barriers, and each clears
    // its bit again for the next ballot.
    U64 ExchangeBallot(IREmitter& ir, const U1& cond) {
        const Lanes at = LanesAt(ir);
        const U32 mask_base{ir.ShiftLeftLogical(at.wave, ir.Imm32(3u))};
        const U32 word{ir.IAdd(mask_base, U32{ir.ShiftLeftLogical(U32{ir.ShiftRightLogical(at.lane, ir.Imm32(5u))},
                                                                   ir.Imm32(2u))})};
        const U32 bit{ir.ShiftLeftLogical(ir.Imm32(1u), U32{ir.BitwiseAnd(at.lane, ir.Imm32(31u))})};
        const U32 mine{ir.Select(cond, bit, ir.Imm32(0u))};
        Atomic(ir, Opcode::SharedAtomicOr32, word, mine);
        ir.Barrier();
        const U32 lo = Load(ir, mask_base);
        const U32 hi = Load(ir, U32{ir.IAdd(mask_base, ir.Imm32(4u))});
        ir.Barrier();
        Atomic(ir, Opcode::SharedAtomicAnd32, word, U32{ir.BitwiseNot(mine)});
        uses_masks = true;
        return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    }

    // Each lane stores its value in its slot (4 bytes a lane after the
    // masks) and reads the slot of `source`, a lane of its own wave.
    U32 ExchangeValue(IREmitter& ir, const Lanes& at, const U32& value, const U32& source) {
        const u32 values = group.MaskBytes(); // the values follow the masks
        Store(ir, U32{ir.IAdd(ir.Imm32(values), U32{ir.ShiftLeftLogical(at.index, ir.Imm32(2u))})}, value);
        ir.Barrier();
        const U32 lane{ir.BitwiseAnd(source, ir.Imm32(WaveLanes - 1))};
        const U32 slot{ir.IAdd(U32{ir.ShiftLeftLogical(at.wave, ir.Imm32(6u))}, lane)};
        const U32 result = Load(ir, U32{ir.IAdd(ir.Imm32(values), U32{ir.ShiftLeftLogical(slot, ir.Imm32(2u))})});
        ir.Barrier();
        uses_values = true;
        return result;
    }

    // Workgroup memory starts undefined: before anything else every lane
    // clears the mask word its bit is in, and a barrier makes that seen. A
    // last wave of 32 lanes or fewer has no lane in its upper word, so
    // where the workgroup ends in a partly filled wave each lane clears
    // both words of its wave.
    void ClearMasks() {
        Block& entry = *program.blocks.front();
        auto point = entry.begin();
        while (point != entry.end() && point->GetOpcode() == Opcode::Prologue) {
            ++point;
        }
        IREmitter ir{entry, point};
        const Lanes at = LanesAt(ir);
        const U32 mask_base{ir.ShiftLeftLogical(at.wave, ir.Imm32(3u))};
        if (invocations % WaveLanes != 0) {
            Atomic(ir, Opcode::SharedAtomicAnd32, mask_base, ir.Imm32(0u));
            Atomic(ir, Opcode::SharedAtomicAnd32, U32{ir.IAdd(mask_base, ir.Imm32(4u))}, ir.Imm32(0u));
        } else {
            const U32 word{ir.IAdd(
                mask_base, U32{ir.ShiftLeftLogical(U32{ir.ShiftRightLogical(at.lane, ir.Imm32(5u))}, ir.Imm32(2u))})};
            Atomic(ir, Opcode::SharedAtomicAnd32, word, ir.Imm32(0u));
        }
        ir.Barrier();
    }

    [[noreturn]] void RefuseDivergent(const Inst& inst) const {
        if (waves == 1) {
            throw CompileError(fmt::format(
                "{}: a wave-wide operation inside vector code that only the lanes in EXEC run; the device's "
                "{}-lane subgroups exchange a 64-lane wave's values through workgroup barriers, which cannot "
                "stand there",
                Name(inst), subgroup));
        }
        throw CompileError(fmt::format(
            "{}: a wave-wide operation in control flow that the {} waves of a {}-invocation workgroup may take "
            "differently; the device's {}-lane subgroups exchange a wave's values through workgroup barriers, "
            "which every wave must reach",
            Name(inst), waves, invocations, subgroup));
    }

    void LowerExchanges() {
        // Lower-lane masks come from the bit counts the intrinsics pass
        // lowered, in blocks that may since have been split.
        OpcodeSet wanted = kLaneOps;
        wanted.Add(Opcode::GetAttributeU32);
        std::vector<Inst*> work;
        for (Block* const block : program.blocks) {
            if (!block->MayHold(wanted)) {
                continue;
            }
            for (Inst& inst : *block) {
                const Opcode op = inst.GetOpcode();
                if (IsExchange(inst)) {
                    if (uniformity->OfBlock(BlockOf(inst)) != Uniformity::Workgroup) {
                        RefuseDivergent(inst);
                    }
                    work.push_back(&inst);
                } else if (op == Opcode::InverseBallot || op == Opcode::LaneId || op == Opcode::WriteLane ||
                           (op == Opcode::GetAttributeU32 && inst.Arg(0) == Value{Attribute::SubgroupLtMask})) {
                    work.push_back(&inst);
                }
            }
        }
        for (Inst* const inst : work) {
            IREmitter ir{*inst};
            ir.lane_source = inst->Flags<LaneOpSource>();
            const Lanes at = LanesAt(ir);
            switch (inst->GetOpcode()) {
            case Opcode::Ballot:
                inst->ReplaceUsesWith(ExchangeBallot(ir, U1{inst->Arg(0)}));
                break;
            case Opcode::ReadLane:
                inst->ReplaceUsesWith(ExchangeValue(ir, at, U32{inst->Arg(0)}, U32{inst->Arg(1)}));
                break;
            case Opcode::ReadFirstLane:
                UNREACHABLE_MSG("{}: a first-lane read without its EXEC mask", Name(*inst));
            case Opcode::Shuffle:
                inst->ReplaceUsesWith(ExchangeValue(ir, at, U32{inst->Arg(0)}, U32{inst->Arg(1)}));
                break;
            case Opcode::ShuffleXor:
                inst->ReplaceUsesWith(
                    ExchangeValue(ir, at, U32{inst->Arg(0)}, U32{ir.BitwiseXor(at.lane, U32{inst->Arg(1)})}));
                break;
            case Opcode::QuadBroadcast: {
                const U32 quad{ir.BitwiseAnd(at.lane, ir.Imm32(~3u))};
                const U32 source{ir.BitwiseOr(quad, U32{ir.BitwiseAnd(U32{inst->Arg(1)}, ir.Imm32(3u))})};
                inst->ReplaceUsesWith(ExchangeValue(ir, at, U32{inst->Arg(0)}, source));
                break;
            }
            case Opcode::InverseBallot: {
                const U64 shifted{ir.ShiftRightLogical(U64{inst->Arg(0)}, at.lane)};
                inst->ReplaceUsesWith(
                    ir.INotEqual(U64{ir.BitwiseAnd(shifted, ir.Imm64(u64{1}))}, ir.Imm64(u64{0})));
                break;
            }
            case Opcode::LaneId:
                inst->ReplaceUsesWith(at.lane);
                break;
            case Opcode::WriteLane: {
                const U1 mine = ir.IEqual(at.lane, U32{ir.BitwiseAnd(U32{inst->Arg(2)}, ir.Imm32(WaveLanes - 1))});
                inst->ReplaceUsesWith(ir.Select(mine, U32{inst->Arg(1)}, U32{inst->Arg(0)}));
                break;
            }
            default: {
                // The lanes below this one: (1 << lane) - 1, one half of it.
                const u32 half = inst->Arg(1).GetU32();
                const U64 below{
                    ir.ISub(U64{ir.ShiftLeftLogical(ir.Imm64(u64{1}), at.lane)}, ir.Imm64(u64{1}))};
                inst->ReplaceUsesWith(ir.CompositeExtract(ir.UnpackUint2x32(below), half));
                break;
            }
            }
        }
        if (uses_masks) {
            ClearMasks();
        }
        if (uses_masks || uses_values) {
            info.extra_shared_mem = group.MaskBytes() + (uses_values ? group.ValueBytes() : 0);
            LOG_INFO("Render.Recompiler", "Wave-wide operations of {:#018x} rebuilt for {}-lane subgroups",
                     info.pgm_hash, subgroup);
        }
    }

    // ---- Host subgroups as waves ---------------------------------------

    // Whether a lane write of a lane the subgroup may not have reaches
    // `value` (through phis).
    bool WrittenBeyond(const Value& value, std::unordered_set<const Inst*>& visited) const {
        if (value.IsImmediate() || !visited.insert(value.InstRef()).second) {
            return false;
        }
        const Inst* const inst = value.InstRef();
        if (inst->GetOpcode() == Opcode::WriteLane) {
            const Value lane = inst->Arg(2);
            return !lane.IsImmediate() || lane.GetU32() >= subgroup || WrittenBeyond(inst->Arg(0), visited);
        }
        if (inst->GetOpcode() != Opcode::Phi) {
            return false;
        }
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            if (WrittenBeyond(inst->Arg(i), visited)) {
                return true;
            }
        }
        return false;
    }

    void CheckSubgroupWave() {
        const std::vector<WaveRegion>& all = regions->Regions();
        for (Inst* const ballot : Collect({Opcode::Ballot})) {
            if (!ballot->HasUses() || WaveRuns(*ballot)) {
                continue;
            }
            // The outermost if around the ballot that only some lanes take:
            // outside it the lanes that skipped it would read a stale mask.
            s32 scope = -1;
            for (s32 r = regions->RegionOf(BlockOf(*ballot)); r >= 0; r = all[r].parent) {
                if (std::ranges::any_of(all[r].conds,
                                        [&](const Value& cond) { return uniformity->Of(cond) == Uniformity::Lane; })) {
                    scope = r;
                }
            }
            for (const UseRecord& use : ballot->Uses()) {
                // A phi after the region merges the mask with what the
                // lanes that skipped it hold.
                const u32 at = BlockOf(*use.User());
                if (scope >= 0 && !regions->Within(regions->RegionOf(at), scope)) {
                    throw CompileError(fmt::format(
                        "{}: a wave-wide mask made inside vector code that only the lanes in EXEC run is read "
                        "outside it, where the other lanes of the wave would not see it",
                        Name(*ballot)));
                }
            }
        }
        if (subgroup > WaveLanes) {
            // Two waves or more to a subgroup: its masks and lane numbers
            // are not one wave's.
            for (Block* const block : program.blocks) {
                for (Inst& inst : *block) {
                    if (kLaneOps.Intersects(OpcodeSet{inst.GetOpcode()}) && inst.GetOpcode() != Opcode::WriteLane &&
                        (inst.GetOpcode() != Opcode::Ballot || inst.HasUses())) {
                        throw CompileError(fmt::format(
                            "{}: a wave-wide operation in a stage that the device runs in {}-lane subgroups, "
                            "which hold more than one 64-lane wave",
                            Name(inst), subgroup));
                    }
                }
            }
            return;
        }
        if (subgroup == WaveLanes) {
            return;
        }
        for (Inst* const read : Collect({Opcode::ReadLane})) {
            const Value lane = read->Arg(1);
            std::unordered_set<const Inst*> visited;
            if ((lane.IsImmediate() && lane.GetU32() >= subgroup) ||
                (WrittenBeyond(read->Arg(0), visited) && !lane.IsImmediate())) {
                throw CompileError(fmt::format(
                    "{}: a read of a lane that the device's {}-lane subgroups, which run this stage's waves, "
                    "may not hold",
                    Name(*read), subgroup));
            }
        }
    }

    Program& program;
    Info& info;
    u32 subgroup;
    const Workgroup group;
    const u32 invocations;
    const u32 waves;
    const bool exchange;
    std::optional<WaveRegions> regions;
    std::optional<WaveUniformity> uniformity;
    // GroupAny branches taken as the wave's; the rest are left to each subgroup.
    std::unordered_set<const Inst*> wave_wide;
    std::vector<const Inst*> per_lane;
    bool uses_masks = false;
    bool uses_values = false;
};

} // namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    if (HasLaneOps(program)) {
        WaveLowering{program, runtime_info, profile}.Run();
    }
}

u32 WaveExchangeReserve(const IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    const Workgroup group{program.info, runtime_info, profile};
    if (!group.exchange || !HasLaneOps(program)) {
        return 0;
    }
    return group.MaskBytes() + group.ValueBytes();
}

} // namespace Shader::Optimization
