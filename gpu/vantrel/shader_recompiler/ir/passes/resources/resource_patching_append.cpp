// The per-lane offset of append and consume counters. A guest wave takes one
// counter value for all its lanes and adds to it, per lane, the number of
// active lanes below: V_MBCNT_LO/HI over the EXEC ballot. The host counter is
// a per-lane atomic, so that count is already in its result and the guest's
// term becomes 0 (or the result itself where the guest added it to nothing).
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/resources/resource_discovery.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// MaskedBitCount32(CompositeExtractU32x2(UnpackUint2x32(Ballot(c)), h), a, h)
// for the half h; the low half must count the counter's own execution mask.
bool IsLaneCountTerm(const Value& value, bool high, const Value& exec) {
    if (value.IsImmediate()) {
        return false;
    }
    const Inst& term = *value.InstRef();
    if (term.GetOpcode() != Opcode::MaskedBitCount32 || !term.Arg(2).IsImmediate() || term.Arg(2).GetU1() != high) {
        return false;
    }
    const Value half = term.Arg(0);
    if (half.IsImmediate() || half.InstRef()->GetOpcode() != Opcode::CompositeExtractU32x2 ||
        !half.InstRef()->Arg(1).IsImmediate() || half.InstRef()->Arg(1).GetU32() != (high ? 1u : 0u)) {
        return false;
    }
    const Value unpacked = half.InstRef()->Arg(0);
    if (unpacked.IsImmediate() || unpacked.InstRef()->GetOpcode() != Opcode::UnpackUint2x32) {
        return false;
    }
    const Value ballot = unpacked.InstRef()->Arg(0);
    if (ballot.IsImmediate() || ballot.InstRef()->GetOpcode() != Opcode::Ballot) {
        return false;
    }
    return high || ballot.InstRef()->Arg(0) == exec;
}

Value TermCount(const Value& term) {
    return term.InstRef()->Arg(1);
}

bool IsAddOrSub(Opcode op) {
    return op == Opcode::IAdd32 || op == Opcode::ISub32;
}

// The one user of inst whose opcode passes `wanted`.
template <typename Pred>
Inst* FindUniqueUser(const Inst& inst, Pred&& wanted) {
    Inst* found = nullptr;
    for (const UseRecord& use : inst.Uses()) {
        if (wanted(use.User()->GetOpcode())) {
            ASSERT(found == nullptr || found == use.User());
            found = use.User();
        }
    }
    ASSERT(found != nullptr);
    return found;
}

} // namespace

void RemoveAppendBufferLaneOffset(Inst& counter) {
    const bool append = counter.GetOpcode() == Opcode::DataAppend;
    const Value exec = counter.Arg(1);
    const Value result{&counter};
    // Replacing a term adds uses to the counter: walk a copy of its users.
    std::vector<Inst*> users;
    for (const UseRecord& use : counter.Uses()) {
        users.push_back(use.User());
    }
    for (Inst* const user : users) {
        const Opcode op = user->GetOpcode();
        if (op == Opcode::MaskedBitCount32) {
            ASSERT(append);
            const Value high{user};
            ASSERT(IsLaneCountTerm(high, true, exec) && TermCount(high) == result);
            Inst* const low = FindUniqueUser(*user, [](Opcode o) { return o == Opcode::MaskedBitCount32; });
            ASSERT(IsLaneCountTerm(Value{low}, false, exec) && TermCount(Value{low}) == high);
            low->ReplaceUsesWith(result);
            continue;
        }
        if (!IsAddOrSub(op)) {
            continue;
        }
        Inst* add = user;
        Value chained = result;
        const Value other = user->Arg(0) == result ? user->Arg(1) : user->Arg(0);
        if (other.IsImmediate()) {
            const u32 k = other.GetU32();
            ASSERT_MSG(k == 1 || (!append && k == 0xFFFFFFFFu), "Unexpected constant offset {} to DataConsume result",
                       static_cast<s32>(k));
            chained = Value{add};
            add = FindUniqueUser(*add, IsAddOrSub);
        }
        const Value term = add->Arg(0) == chained ? add->Arg(1) : add->Arg(0);
        ASSERT(IsLaneCountTerm(term, false, exec));
        const Value high = TermCount(term);
        ASSERT(IsLaneCountTerm(high, true, exec) && TermCount(high).IsImmediate() && TermCount(high).GetU32() == 0);
        term.InstRef()->ReplaceUsesWith(Value{0u});
    }
}

} // namespace Shader::Optimization
