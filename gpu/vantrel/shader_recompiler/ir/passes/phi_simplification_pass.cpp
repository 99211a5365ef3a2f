// Groups of phis that feed each other (strongly connected components of the
// phi graph) are simplified as a whole: a unary operation that every value
// entering the group goes through is moved behind the phis, and groups that
// compute the same values from the same inputs are merged.
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Immediates are ruled out first because they have no instruction for InstRef to return.
bool IsPhi(const Value& value) {
    return !value.IsImmediate() && value.InstRef()->GetOpcode() == Opcode::Phi;
}

// The readers of `inst` as they are now, for loops that move them elsewhere.
std::vector<std::pair<Inst*, u32>> Readers(const Inst& inst) {
    std::vector<std::pair<Inst*, u32>> readers;
    readers.reserve(inst.UseCount());
    for (const UseRecord& use : inst.Uses()) {
        readers.emplace_back(use.User(), use.Operand());
    }
    return readers;
}

// These opcodes carry the component index as a second argument, so two of them are the same
// operation only if that index matches too; CommonOp keeps it beside the opcode.
bool IsExtraction(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

u64 Combine(u64 h, u64 v) {
    return h ^ (v + (h << 12) + (h >> 4) + 0x9E3779B9);
}

// Void means that no entering operation has been found yet. The index counts for extractions alone
// and stays 0 for other opcodes.
struct CommonOp {
    Opcode opcode = Opcode::Void;
    u32 index = 0;
};

// A group does not store its own id, which is its place in the finder's vector; callers pass it as
// `self`. The order of members matters, because hashing, comparing and merging pair the phis of
// two groups by position.
struct PhiScc {
    // True while the id waits in the worklist of SinkCommonOps, so that it is not queued twice.
    bool in_worklist = false;
    // Set once the outside readers have moved to an equal group. The group stays in its bucket,
    // and later comparisons pass it over.
    bool merged = false;
    u64 structure_hash = 0;
    boost::container::small_vector<Inst*, 4> members;

    // The opcode is tested first because the pass gives group ids to phis alone.
    bool Contains(const Inst* phi, u32 self) const { return phi->GetOpcode() == Opcode::Phi && phi->SccId() == self; }

    bool HasCommonOp(CommonOp& op, u32 self) const;
    void FoldCommonOp(const CommonOp& op, u32 self);
    void ComputeStructureHash(u32 self);
    bool IsSameAs(const PhiScc& other, u32 self, u32 other_id) const;

    // The phi must be a member: for a stranger the search ends at members.size(), which would pass
    // for a position.
    u32 Position(const Inst* phi) const {
        return static_cast<u32>(std::ranges::find(members, phi) - members.begin());
    }
};

// Phis of the group itself are passed over, while an immediate or a phi of another group ends the
// search, since neither is an operation that could be moved. After a false result `op` may hold a
// half-finished find and must not be used.
bool PhiScc::HasCommonOp(CommonOp& op, u32 self) const {
    ASSERT(!members.empty());
    // SinkCommonOps passes the same `op` again after each fold; without the reset the opcode of
    // the last round would be demanded of the new operands.
    op = CommonOp{};
    for (const Inst* phi : members) {
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            if (operand.IsImmediate()) {
                return false;
            }
            const Inst* const inst = operand.InstRef();
            const Opcode p = inst->GetOpcode();
            if (p == Opcode::Phi) {
                if (!Contains(inst, self)) {
                    return false;
                }
                continue;
            }
            // The first entering operation sets the pattern and the rest must match it:
            // extractions of components 1 and 1 agree, those of components 1 and 0 do not.
            if (op.opcode == Opcode::Void) {
                if (IsExtraction(p)) {
                    op = {p, inst->Arg(1).GetU32()};
                } else if (NumArgsOf(p) == 1 && p != Opcode::InverseBallot) {
                    op = {p, 0};
                } else {
                    return false;
                }
            } else if (p != op.opcode || (IsExtraction(p) && inst->Arg(1).GetU32() != op.index)) {
                return false;
            }
        }
    }
    // A group that no value enters cannot exist in a program built from
    // the graph's blocks.
    ASSERT(op.opcode != Opcode::Void);
    return true;
}

// Needs a true HasCommonOp just before, with its `op`: that rules out immediates, so InstRef is
// valid here. For example, phi(cast(a), cast(b)) becomes phi(a, b) followed by one cast, and what
// read the phi outside the group now reads that cast.
void PhiScc::FoldCommonOp(const CommonOp& op, u32 self) {
    for (Inst* const phi : members) {
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            if (!IsPhi(operand)) {
                phi->SetArg(i, operand.InstRef()->Arg(0));
            }
        }
        // The phi now carries the operand instead of the result, so its old register tag no longer
        // fits, and the type held in its flags has to become the argument type of the operation.
        phi->SetRegTag(RegTag{});
        phi->SetFlags(static_cast<u64>(ArgTypeOf(op.opcode, 0)));
        Block* const block = phi->GetParent();
        // Made at the first reader outside the group and shared by the later ones; a phi read only
        // within the group gets none.
        Inst* sunk = nullptr;
        for (const auto& [user, operand] : Readers(*phi)) {
            if (user->GetOpcode() == Opcode::Phi && Contains(user, self)) {
                continue;
            }
            if (sunk == nullptr) {
                // Phis have to stay together at the head of the block, where loops such as the one
                // in PhiSimplificationPass stop at the first other instruction, so the operation
                // goes in after the last of them.
                auto pos = block->begin();
                while (pos != block->end() && pos->GetOpcode() == Opcode::Phi) {
                    ++pos;
                }
                if (IsExtraction(op.opcode)) {
                    sunk = &*block->PrependNewInst(pos, op.opcode, {Value{phi}, Value{op.index}});
                } else {
                    sunk = &*block->PrependNewInst(pos, op.opcode, {Value{phi}});
                }
            }
            user->SetArg(operand, Value{sunk});
        }
    }
}

// Gives groups of the same shape the same hash. An outside instruction counts merely as "outside",
// whichever it is: merging replaces such operands, and the buckets are not rebuilt afterwards.
// IsSameAs settles whether the operands really agree.
void PhiScc::ComputeStructureHash(u32 self) {
    u64 h = members.size() + 0x9E3779B9;
    for (const Inst* phi : members) {
        h = Combine(h, reinterpret_cast<u64>(phi->GetParent()));
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            h = Combine(h, operand.IsImmediate() ? 1 : 0);
            if (operand.IsImmediate()) {
                h = Combine(h, operand.Hash());
            } else if (!Contains(operand.InstRef(), self)) {
                h = Combine(h, 0);
            } else {
                h = Combine(h, 1);
                // Position instead of pointer: a phi that reads itself in a group of one gives 0
                // in either of two equal groups, while the pointers would differ.
                h = Combine(h, Position(operand.InstRef()));
            }
        }
    }
    structure_hash = h;
}

bool PhiScc::IsSameAs(const PhiScc& other, u32 self, u32 other_id) const {
    if (members.size() != other.members.size()) {
        return false;
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
        const Inst* const a = members[k];
        const Inst* const b = other.members[k];
        if (a->GetParent() != b->GetParent() || a->NumArgs() != b->NumArgs()) {
            return false;
        }
        for (std::size_t i = 0; i < a->NumArgs(); ++i) {
            const Value x = a->Arg(i);
            const Value y = b->Arg(i);
            if (x.IsImmediate() != y.IsImmediate()) {
                return false;
            }
            if (x.IsImmediate()) {
                // Compared by value: equal hashes of different payloads
                // must not merge.
                if (x != y) {
                    return false;
                }
                continue;
            }
            const Inst* const xi = x.InstRef();
            const Inst* const yi = y.InstRef();
            if (xi->GetOpcode() != yi->GetOpcode()) {
                return false;
            }
            // Outside the phis nothing is compared structurally: two separate instructions differ
            // here even if they compute the same value.
            if (xi->GetOpcode() != Opcode::Phi) {
                if (xi != yi) {
                    return false;
                }
                continue;
            }
            if (xi->Type() != yi->Type()) {
                return false;
            }
            // Each operand is tested against its own group. With a = phi(x, a) and b = phi(x, b)
            // the second operands are different phis, but both are inside at position 0, so the
            // groups are equal. Phis from outside must be the very same one.
            const bool x_inside = Contains(xi, self);
            const bool y_inside = Contains(yi, other_id);
            if (x_inside != y_inside) {
                return false;
            }
            if (x_inside ? Position(xi) != other.Position(yi) : xi != yi) {
                return false;
            }
        }
    }
    return true;
}

// The index is the order of discovery, and lowlink the smallest index known to be reachable within
// the open part of the walk. A phi where both are equal at the end is the root of its group.
struct NodeInfo {
    u32 index = 0xFFFFFFFF;
    u32 lowlink = 0xFFFFFFFF;
    bool on_stack = false;
};

// Tarjan's algorithm over the edges from a phi to the phis it reads. A group is finished after the
// groups it reads from, so these have lower ids.
class PhiSccFinder {
public:
    explicit PhiSccFinder(std::size_t num_phis) { nodes.reserve(num_phis); }

    bool Visited(Inst* phi) const { return nodes.contains(phi); }

    // The frames replace recursion, so a long chain of phis does not deepen the call stack. The
    // root must not have been visited before: its entry would be overwritten and the phi put into
    // a second group.
    void StrongConnect(Inst* root) {
        struct Frame {
            Inst* phi;
            std::size_t next;
        };
        boost::container::small_vector<Frame, 8> frames;
        const auto visit = [&](Inst* phi) {
            nodes[phi] = NodeInfo{next_index, next_index, true};
            ++next_index;
            stack.push_back(phi);
            frames.push_back({phi, 0});
        };
        visit(root);
        while (!frames.empty()) {
            Frame& top = frames.back();
            Inst* const phi = top.phi;
            bool descended = false;
            while (top.next < phi->NumArgs()) {
                const Value operand = phi->Arg(top.next++);
                if (!IsPhi(operand)) {
                    continue;
                }
                Inst* const target = operand.InstRef();
                const auto it = nodes.find(target);
                if (it == nodes.end()) {
                    // Pushing a frame can move the storage of `frames` and leave `top` dangling,
                    // so the loop is left at once and `top` is fetched anew.
                    visit(target);
                    descended = true;
                    break;
                }
                // A visited phi that is off the stack belongs to a finished group and must not
                // lower this one.
                if (it->second.on_stack) {
                    NodeInfo& info = nodes[phi];
                    info.lowlink = std::min(info.lowlink, it->second.index);
                }
            }
            if (descended) {
                continue;
            }
            const NodeInfo info = nodes[phi];
            // Say A has index 0 and reads B, and B has index 1 and reads A. B ends with lowlink 0
            // and stays on the stack; A ends with 0 and 0, and pops B, then A, as one group.
            if (info.lowlink == info.index) {
                PhiScc& scc = sccs.emplace_back();
                Inst* popped;
                do {
                    popped = stack.back();
                    stack.pop_back();
                    nodes[popped].on_stack = false;
                    scc.members.push_back(popped);
                } while (popped != phi);
            }
            frames.pop_back();
            if (!frames.empty()) {
                NodeInfo& parent = nodes[frames.back().phi];
                parent.lowlink = std::min(parent.lowlink, info.lowlink);
            }
        }
    }

    std::vector<PhiScc> sccs;

private:
    std::unordered_map<Inst*, NodeInfo> nodes;
    u32 next_index = 0;
    boost::container::small_vector<Inst*, 4> stack;
};

// The worklist is taken from the back, so readers tend to come before the groups they read. If
// group 1 reads group 0, it is tried first and fails on the foreign phi; once group 0 has folded,
// group 1 is queued again and sees the moved operation instead.
void SinkCommonOps(std::vector<PhiScc>& sccs) {
    std::vector<u32> worklist;
    for (u32 id = 0; id < sccs.size(); ++id) {
        worklist.push_back(id);
        sccs[id].in_worklist = true;
    }
    while (!worklist.empty()) {
        const u32 id = worklist.back();
        worklist.pop_back();
        PhiScc& scc = sccs[id];
        scc.in_worklist = false;
        CommonOp op;
        if (!scc.HasCommonOp(op, id)) {
            continue;
        }
        // Collected before folding, which moves these readers from the phis to the new operation.
        std::vector<u32> users;
        for (const Inst* phi : scc.members) {
            for (const UseRecord& use : phi->Uses()) {
                if (use.User()->GetOpcode() == Opcode::Phi && use.User()->SccId() != id) {
                    users.push_back(use.User()->SccId());
                }
            }
        }
        // Repeated because operations can be stacked: phi(f(g(a)), f(g(b))) gives up f in the
        // first round and g in the second.
        do {
            scc.FoldCommonOp(op, id);
        } while (scc.HasCommonOp(op, id));
        for (const u32 user : users) {
            if (!sccs[user].in_worklist) {
                sccs[user].in_worklist = true;
                worklist.push_back(user);
            }
        }
    }
}

struct Bucket {
    boost::container::small_vector<u32, 4> sccs;
    bool queued = false;
};

// Merging one pair can make the groups that read it equal in turn, so their buckets are queued
// again until nothing changes.
void MergeEqualSccs(std::vector<PhiScc>& sccs) {
    std::unordered_map<u64, Bucket> buckets;
    for (u32 id = 0; id < sccs.size(); ++id) {
        sccs[id].ComputeStructureHash(id);
        buckets[sccs[id].structure_hash].sccs.push_back(id);
    }
    std::vector<u64> worklist;
    for (auto& [hash, bucket] : buckets) {
        if (bucket.sccs.size() >= 2) {
            bucket.queued = true;
            worklist.push_back(hash);
        }
    }
    while (!worklist.empty()) {
        const u64 hash = worklist.back();
        worklist.pop_back();
        Bucket& bucket = buckets[hash];
        bucket.queued = false;
        for (std::size_t i = 0; i < bucket.sccs.size(); ++i) {
            for (std::size_t j = i + 1; j < bucket.sccs.size(); ++j) {
                const u32 a_id = bucket.sccs[i];
                const u32 b_id = bucket.sccs[j];
                PhiScc& a = sccs[a_id];
                PhiScc& b = sccs[b_id];
                if (a.merged || b.merged || !a.IsSameAs(b, a_id, b_id)) {
                    continue;
                }
                for (std::size_t k = 0; k < b.members.size(); ++k) {
                    // IsSameAs has matched the members index by index, so the phis at k hold the
                    // same value.
                    Inst* const old_phi = b.members[k];
                    Inst* const new_phi = a.members[k];
                    for (const auto& [user, operand] : Readers(*old_phi)) {
                        // Readers within b stay as they are: b is given up as a whole, and its
                        // phis may go on feeding each other.
                        if (user->GetOpcode() == Opcode::Void ||
                            (user->GetOpcode() == Opcode::Phi && user->SccId() == b_id)) {
                            continue;
                        }
                        if (user->GetOpcode() == Opcode::Phi) {
                            // The reading group may now equal another one of its bucket. Its
                            // stored hash still holds, since it does not depend on which outside
                            // phi is read.
                            Bucket& other = buckets[sccs[user->SccId()].structure_hash];
                            if (!other.queued) {
                                other.queued = true;
                                worklist.push_back(sccs[user->SccId()].structure_hash);
                            }
                        }
                        user->SetArg(operand, Value{new_phi});
                        MergeDuplicateConversions(*user->GetParent());
                    }
                }
                b.merged = true;
            }
        }
    }
}

} // namespace

void PhiSimplificationPass(IR::Program& program) {
    std::vector<Inst*> phis;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    if (phis.empty()) {
        return;
    }
    PhiSccFinder finder{phis.size()};
    for (Inst* const phi : phis) {
        if (!finder.Visited(phi)) {
            finder.StrongConnect(phi);
        }
    }
    std::vector<PhiScc>& sccs = finder.sccs;
    // Contains and the lookups by SccId rely on these ids, so they are set before either step
    // runs, and `sccs` must not be reordered afterwards.
    for (u32 id = 0; id < sccs.size(); ++id) {
        for (Inst* const phi : sccs[id].members) {
            phi->SetSccId(id);
        }
    }
    SinkCommonOps(sccs);
    MergeEqualSccs(sccs);
}

} // namespace Shader::Optimization
