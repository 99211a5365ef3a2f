// On-the-fly SSA construction over the blocks in reverse post order: every
// register read takes the value that reaches it, joins get phis whose
// operands are filled once the walk is over (no block is sealed during it),
// and phis that merge a single value are removed afterwards.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

u32 Slot(const RegTag& key) { return static_cast<u32>(key.kind) + key.index; }

bool IsHardwareKey(const RegTag& key) { return static_cast<u32>(key.kind) <= static_cast<u32>(RegType::M0); }

Type TypeOfKey(const RegTag& key) {
    switch (key.kind) {
    case RegType::ScalarReg:
    case RegType::VectorReg:
    case RegType::VccLo:
    case RegType::VccHi:
    case RegType::M0:
        return Type::U32;
    case RegType::Scc:
    case RegType::Exec:
    case RegType::GotoVariable:
        return Type::U1;
    case RegType::VirtualReg:
        return key.type;
    default:
        UNREACHABLE();
    }
}

// Hardware registers and goto variables take the undefined value of their
// type; virtual registers exist only in the types listed.
Opcode UndefOpcode(const RegTag& key) {
    const Type type = TypeOfKey(key);
    switch (type) {
    case Type::U1:
        return Opcode::UndefU1;
    case Type::U32:
        return Opcode::UndefU32;
    case Type::U64:
        return Opcode::UndefU64;
    case Type::F32:
        return Opcode::UndefF32;
    case Type::U32x2:
        return Opcode::UndefU32x2;
    case Type::U32x3:
        return Opcode::UndefU32x3;
    case Type::U32x4:
        return Opcode::UndefU32x4;
    default:
        UNREACHABLE_MSG("Unknown virtual reg type {}", type);
    }
}

// The opcodes that AccessOf takes for reads.
constexpr OpcodeSet RegisterReads{Opcode::GetScalarRegister, Opcode::GetVectorRegister, Opcode::GetVirtualRegister,
                                  Opcode::GetGotoVariable,   Opcode::GetScc,            Opcode::GetExec,
                                  Opcode::GetVccLo,          Opcode::GetVccHi,          Opcode::GetM0};

// The register a read or write instruction names, with the value argument of
// a write; kind None for every other opcode.
struct Access {
    RegTag key{};
    bool is_write = false;
    Value value{};
};

Access AccessOf(const Inst& inst) {
    const auto hw = [](RegType kind, u32 index = 0) { return RegTag{kind, index, Type::Void}; };
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return {hw(RegType::ScalarReg, static_cast<u32>(inst.Arg(0).GetScalarReg()))};
    case Opcode::GetVectorRegister:
        return {hw(RegType::VectorReg, static_cast<u32>(inst.Arg(0).GetVectorReg()))};
    case Opcode::GetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).GetVirtualReg();
        return {RegTag{RegType::VirtualReg, reg.index, reg.type}};
    }
    case Opcode::GetGotoVariable:
        return {hw(RegType::GotoVariable, inst.Arg(0).GetU32())};
    case Opcode::GetScc:
        return {hw(RegType::Scc)};
    case Opcode::GetExec:
        return {hw(RegType::Exec)};
    case Opcode::GetVccLo:
        return {hw(RegType::VccLo)};
    case Opcode::GetVccHi:
        return {hw(RegType::VccHi)};
    case Opcode::GetM0:
        return {hw(RegType::M0)};
    case Opcode::SetScalarRegister:
        return {hw(RegType::ScalarReg, static_cast<u32>(inst.Arg(0).GetScalarReg())), true, inst.Arg(1)};
    case Opcode::SetVectorRegister:
        return {hw(RegType::VectorReg, static_cast<u32>(inst.Arg(0).GetVectorReg())), true, inst.Arg(1)};
    case Opcode::SetVirtualRegister: {
        const VirtualReg reg = inst.Arg(0).GetVirtualReg();
        return {RegTag{RegType::VirtualReg, reg.index, reg.type}, true, inst.Arg(1)};
    }
    case Opcode::SetGotoVariable:
        return {hw(RegType::GotoVariable, inst.Arg(0).GetU32()), true, inst.Arg(1)};
    case Opcode::SetScc:
        return {hw(RegType::Scc), true, inst.Arg(0)};
    case Opcode::SetExec:
        return {hw(RegType::Exec), true, inst.Arg(0)};
    case Opcode::SetVccLo:
        return {hw(RegType::VccLo), true, inst.Arg(0)};
    case Opcode::SetVccHi:
        return {hw(RegType::VccHi), true, inst.Arg(0)};
    case Opcode::SetM0:
        return {hw(RegType::M0), true, inst.Arg(0)};
    default:
        return {};
    }
}

class SsaRewriter {
public:
    void Run(Program& program) {
        // A walk along single predecessors longer than the program has blocks
        // goes round a cycle that no definition and no join breaks: one that
        // the entry does not reach.
        max_walk = std::max(program.blocks.size(), program.post_order_blocks.size()) + 1;
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend(); ++it) {
            CheckCompileTime();
            Block* const block = *it;
            for (Inst& inst : *block) {
                const Access access = AccessOf(inst);
                if (access.key.kind == RegType::None) {
                    continue;
                }
                if (access.is_write) {
                    SetDef(block, access.key, access.value);
                } else {
                    inst.ReplaceUsesWith(Read(block, access.key));
                }
            }
        }
        // Completing a phi can create more phis: they are appended and
        // completed by the same loop.
        for (std::size_t i = 0; i < incomplete.size(); ++i) {
            if (i % 256 == 0) {
                CheckCompileTime();
            }
            Inst* const phi = incomplete[i];
            Block* const block = phi->GetParent();
            for (Block* const pred : block->ImmPredecessors()) {
                phi->AddPhiOperand(pred, Read(pred, phi->GetRegTag()));
            }
        }
        RemoveTrivialPhis();
        // Every read of the walked blocks was replaced, and the walk makes
        // none: a later rewrite finds the blocks it has work in.
        for (Block* const block : program.post_order_blocks) {
            block->ForgetOpcodes(RegisterReads);
        }
    }

private:
    Value Def(Block* block, const RegTag& key) {
        if (IsHardwareKey(key)) {
            return block->SsaRegValue(Slot(key));
        }
        auto& defs = DefsOf(key);
        const auto it = defs.find(block);
        return it == defs.end() ? Value{} : it->second;
    }

    void SetDef(Block* block, const RegTag& key, const Value& value) {
        if (IsHardwareKey(key)) {
            block->SetSsaRegValue(Slot(key), value);
        } else {
            DefsOf(key)[block] = value;
        }
    }

    std::unordered_map<Block*, Value>& DefsOf(const RegTag& key) {
        switch (key.kind) {
        case RegType::GotoVariable:
            return goto_defs[key.index];
        case RegType::VirtualReg:
            return virtual_defs[u64{key.index} | (u64{static_cast<u32>(key.type)} << 32)];
        default:
            UNREACHABLE();
        }
    }

    Value Read(Block* block, const RegTag& key) {
        boost::container::small_vector<Block*, 16> chain;
        Value result;
        for (Block* current = block;;) {
            if (const Value def = Def(current, key)) {
                result = def;
                break;
            }
            const auto& preds = current->ImmPredecessors();
            if (preds.size() == 1 && chain.size() < max_walk) {
                chain.push_back(current);
                current = preds.front();
                if (current == nullptr) {
                    break;
                }
                continue;
            }
            if (preds.size() <= 1) {
                result = Value{&*current->PrependNewInst(current->begin(), UndefOpcode(key))};
            } else {
                Inst* const phi = &*current->PrependNewInst(current->begin(), Opcode::Phi, {},
                                                            static_cast<u64>(TypeOfKey(key)));
                phi->SetRegTag(key);
                incomplete.push_back(phi);
                result = Value{phi};
            }
            SetDef(current, key, result);
            break;
        }
        for (Block* const walked : chain) {
            SetDef(walked, key, result);
        }
        return result;
    }

    void RemoveTrivialPhis() {
        std::vector<Inst*> stack = std::move(incomplete);
        Optimization::RemoveTrivialPhis(stack, [](Inst& phi) {
            Block* const block = phi.GetParent();
            auto pos = block->begin();
            while (pos != block->end() && pos->GetOpcode() == Opcode::Phi) {
                ++pos;
            }
            return Value{&*block->PrependNewInst(pos, UndefOpcode(phi.GetRegTag()))};
        });
    }

    std::unordered_map<u32, std::unordered_map<Block*, Value>> goto_defs;
    std::unordered_map<u64, std::unordered_map<Block*, Value>> virtual_defs;
    std::vector<Inst*> incomplete;
    std::size_t max_walk = 0;
};

} // namespace

void SsaRewritePass(IR::Program& program) {
    // Without a read the walk would only record definitions that nothing
    // reads: the rewrite after structurisation of a shader whose control
    // flow needed no registers of its own.
    if (std::ranges::none_of(program.post_order_blocks,
                             [](const Block* block) { return block->MayHold(RegisterReads); })) {
        return;
    }
    SsaRewriter{}.Run(program);
}

} // namespace Shader::Optimization
