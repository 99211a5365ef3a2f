/*
 * Builds the control-flow graph and its instruction lists, derives the dominance data from the
 * graph, and prints blocks as text. AddBranch records the edges that the analyses walk. These have
 * a fixed order: PostOrder numbers the blocks, ComputeDominators compares those numbers, and
 * ComputeDominanceFrontiers climbs the dominator links that result. The dump functions share a map
 * and a counter, passed by reference, so that an instruction keeps one number across all the
 * blocks printed with them.
 */
#include <algorithm>
#include <iterator>

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{inst_pool_} {}

Block::~Block() {
    instructions.clear();
}

void Block::AddBranch(Block* target) {
    // Each edge is stored at both ends, and both lists are checked before either is changed. An
    // edge may exist only once, so a two-way branch whose arms meet in the same block must be
    // added as a single branch.
    if (std::ranges::find(imm_successors, target) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(target->imm_predecessors, this) != target->imm_predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(target);
    target->imm_predecessors.push_back(this);
}

Block::iterator Block::PrependNewInst(iterator pos, Opcode op, std::initializer_list<Value> args, u64 flags) {
    Inst* const inst = inst_pool.Create(op, flags);
    inst->SetParent(this);
    held.Add(op);
    const iterator result = instructions.insert(pos, *inst);
    // A phi's operands come later, one per predecessor.
    const std::size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    // The count has to match the opcode exactly. For a phi the expected count is 0, so passing it
    // operands here is an error too.
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    if (op != Opcode::Phi) {
        inst->SetNewArgs(args);
    }
    return result;
}

Block::iterator Block::PrependNewInst(iterator pos, const Inst& base) {
    Inst* const inst = inst_pool.Create(base);
    // The copy belongs to this block, whichever block the base instruction sits in.
    inst->SetParent(this);
    held.Add(base.GetOpcode());
    return instructions.insert(pos, *inst);
}

// Depth-first walk with an explicit stack, so deep graphs do not use up the call stack. For A ->
// B, C and B, C -> D the result is D, B, C, A with indices 0 to 3. The entry always comes last,
// and blocks it does not reach are left out and get no index.
std::vector<Block*> PostOrder(Block* entry) {
    boost::container::flat_set<Block*> visited{entry};
    boost::container::small_vector<Block*, 16> stack{entry};
    std::vector<Block*> result;
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        const auto& successors = block->ImmSuccessors();
        const auto next = std::ranges::find_if(successors, [&](Block* b) { return !visited.contains(b); });
        if (next != successors.end()) {
            // Marked when pushed, not when finished, so a back edge or a second path cannot push
            // the block again. The current block goes back underneath its successor, to be looked
            // at again for further successors once that one is done.
            visited.insert(*next);
            stack.push_back(block);
            stack.push_back(*next);
        } else {
            block->post_order_index = static_cast<u32>(result.size());
            result.push_back(block);
        }
    }
    return result;
}

// Sweeps the blocks until no immediate dominator changes. The list must come straight from
// PostOrder on the same graph, because the comparisons below use the indices it stored.
void ComputeDominators(const std::vector<Block*>& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    // The entry is its own dominator: this gives its successors a processed predecessor to start
    // from and is where every climb in intersect ends at the latest.
    entry->imm_dominator = entry;
    // Finds the nearest common dominator. A dominator has a higher post-order index than the
    // blocks below it, so the side with the lower index climbs. With D, B, C, A as 0 to 3, joining
    // B (1) and C (2) moves B to A (3), then C to A, and both meet there.
    const auto intersect = [](Block* f1, Block* f2) {
        while (f1 != f2) {
            while (f1->post_order_index < f2->post_order_index) {
                f1 = f1->imm_dominator;
            }
            while (f2->post_order_index < f1->post_order_index) {
                f2 = f2->imm_dominator;
            }
        }
        return f1;
    };
    bool changed = true;
    while (changed) {
        changed = false;
        // Reverse post order without the entry.
        for (auto it = post_order.rbegin() + 1; it != post_order.rend(); ++it) {
            Block* const block = *it;
            Block* new_idom = nullptr;
            for (Block* const pred : block->ImmPredecessors()) {
                // Either the entry does not reach this predecessor, or it is the source of a back
                // edge that the first sweep has not come to yet. A later sweep takes the back edge
                // into account, which is why one sweep is not enough.
                if (!pred->imm_dominator) {
                    continue;
                }
                new_idom = new_idom ? (new_idom == pred ? new_idom : intersect(new_idom, pred)) : pred;
            }
            if (new_idom != block->imm_dominator) {
                block->imm_dominator = new_idom;
                changed = true;
            }
        }
    }
}

void ComputeDominanceFrontiers(const std::vector<Block*>& post_order) {
    for (Block* const block : post_order) {
        // The only predecessor of a block other than the entry is also its immediate dominator, so
        // the climb below would add nothing.
        if (block->ImmPredecessors().size() < 2) {
            continue;
        }
        for (Block* const pred : block->ImmPredecessors()) {
            // A predecessor the entry does not reach has no dominator and is
            // skipped, as ComputeDominators skips it: walking from it would
            // follow a null link.
            if (!pred->imm_dominator) {
                continue;
            }
            Block* runner = pred;
            // Every block passed on the way up dominates this predecessor but does not strictly
            // dominate the join, which puts the join in its frontier. For A -> B, C -> D, the
            // climb from B adds D to B's frontier and stops at A, the immediate dominator of D.
            while (runner && runner != block->imm_dominator) {
                runner->dom_frontiers.push_back(block);
                runner = runner->imm_dominator;
            }
        }
    }
}

} // namespace Shader::IR

namespace Shader::IR {
namespace {

std::string RegTagInfo(const RegTag& tag) {
    switch (tag.kind) {
    case RegType::ScalarReg:
        return fmt::format("SGPR{}", tag.index);
    case RegType::VectorReg:
        return fmt::format("VGPR{}", tag.index);
    case RegType::Scc:
        return "SCC";
    case RegType::Exec:
        return "EXEC";
    case RegType::VccLo:
        return "VCC_LO";
    case RegType::VccHi:
        return "VCC_HI";
    case RegType::M0:
        return "M0";
    case RegType::GotoVariable:
        return fmt::format("GOTO{}", tag.index);
    case RegType::VirtualReg:
        return fmt::format("REG{}_{}", tag.index, tag.type);
    default:
        // An untagged instruction has no case here; DumpBlock tests for RegType::None before it
        // calls.
        UNREACHABLE();
    }
}

// Numbers start at 1 and follow the order of first mention, not of definition. A phi that names a
// value from further down gives it the next number, say 5, and the defining line later finds 5 in
// the map and leaves the counter alone.
std::size_t InstIndex(const Inst* inst, InstNumbers& inst_to_index, std::size_t& inst_index) {
    const auto [it, inserted] = inst_to_index.try_emplace(inst, inst_index + 1);
    if (inserted) {
        ++inst_index;
    }
    return it->second;
}

std::string BlockText(const Block* block, const BlockNumbers& block_to_index) {
    const auto it = block_to_index.find(block);
    if (it == block_to_index.end()) {
        return fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(block));
    }
    return fmt::format("{{Block ${}}}", it->second);
}

} // namespace

std::string DumpOperand(const Value& arg, InstNumbers& inst_to_index, std::size_t& inst_index) {
    if (arg.IsEmpty()) {
        return "<null>";
    }
    if (!arg.IsImmediate()) {
        return fmt::format("%{}", InstIndex(arg.InstRef(), inst_to_index, inst_index));
    }
    switch (arg.Type()) {
    case Type::ScalarReg:
        return fmt::format("{}", arg.GetScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.GetVectorReg());
    case Type::VirtualReg:
        return fmt::format("{}", arg.GetVirtualReg());
    case Type::Attribute:
        return fmt::format("{}", arg.GetAttribute());
    case Type::Patch:
        return fmt::format("{}", arg.GetPatch());
    case Type::U1:
        return fmt::format("#{}", arg.GetU1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.GetU8());
    case Type::U16:
        return fmt::format("#{}", arg.GetU16());
    case Type::U32:
        return fmt::format("#{}", arg.GetU32());
    case Type::U64:
        return fmt::format("#{}", arg.GetU64());
    case Type::F32:
        // fmt's default float text is the shortest that reads back exactly.
        return fmt::format("#{}", arg.GetF32());
    default:
        return "<unknown immediate type>";
    }
}

std::string DumpBlock(const Block& block, const BlockNumbers& block_to_index, InstNumbers& inst_to_index,
                      std::size_t& inst_index) {
    std::string ret{"Block"};
    if (const auto it = block_to_index.find(&block); it != block_to_index.end()) {
        fmt::format_to(std::back_inserter(ret), " ${}", it->second);
    }
    ret += " predecessors [";
    const auto& preds = block.ImmPredecessors();
    for (std::size_t i = 0; i < preds.size(); ++i) {
        const auto it = block_to_index.find(preds[i]);
        ASSERT(it != block_to_index.end());
        fmt::format_to(std::back_inserter(ret), "{}${}", i == 0 ? "" : ", ", it->second);
    }
    ret += "]\n";

    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        fmt::format_to(std::back_inserter(ret), "[{:016x}] ", reinterpret_cast<u64>(&inst));
        // Instructions without a result take no number; the nine blanks keep their opcodes in line
        // with those after "%1     = ".
        const bool has_result = TypeOf(op) != Type::Void;
        if (has_result) {
            fmt::format_to(std::back_inserter(ret), "%{:<5} = {}", InstIndex(&inst, inst_to_index, inst_index), op);
        } else {
            fmt::format_to(std::back_inserter(ret), "         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            fmt::format_to(std::back_inserter(ret), " (flags={:#x}) ", inst.Flags<u32>());
        } else if (op == Opcode::ReadConstBuffer) {
            const auto flags = inst.Flags<ReadConstBufferFlags>();
            fmt::format_to(std::back_inserter(ret), " (sharp_source={}, flatbuf_off_dw={:#x}) ",
                           flags.sharp_source != 0, static_cast<u32>(flags.flatbuf_off_dw));
        }
        const bool is_phi = op == Opcode::Phi;
        for (std::size_t arg_index = 0; arg_index < inst.NumArgs(); ++arg_index) {
            ret += arg_index == 0 ? " " : ", ";
            const Value arg = inst.Arg(arg_index);
            const std::string arg_text = DumpOperand(arg, inst_to_index, inst_index);
            // Each phi operand is printed with the block it arrives from, as in "[ %4, {Block $2}
            // ]". The continue also keeps phis out of the type check below.
            if (is_phi) {
                fmt::format_to(std::back_inserter(ret), "[ {}, {} ]", arg_text,
                               BlockText(inst.PhiBlock(arg_index), block_to_index));
                continue;
            }
            ret += arg_text;
            const Type actual = arg.Type();
            const Type expected = ArgTypeOf(op, arg_index);
            // A mismatch is written into the text and the dump goes on, so a block with badly
            // typed operands can still be printed whole.
            if (!AreTypesCompatible(actual, expected)) {
                fmt::format_to(std::back_inserter(ret), "<type error: {} != {}>", actual, expected);
            }
        }
        if (has_result) {
            fmt::format_to(std::back_inserter(ret), " (uses: {})", inst.UseCount());
            if (inst.GetRegTag().kind != RegType::None) {
                fmt::format_to(std::back_inserter(ret), " (tag: {})", RegTagInfo(inst.GetRegTag()));
            }
            if (is_phi) {
                fmt::format_to(std::back_inserter(ret), " (scc{})", inst.SccId());
            }
        }
        ret += '\n';
    }
    return ret;
}

// The map and counter live for one call, so numbering restarts at 1 and "%3" in two such dumps
// need not be the same instruction.
std::string DumpBlock(const Block& block) {
    InstNumbers inst_to_index;
    std::size_t inst_index = 0;
    return DumpBlock(block, {}, inst_to_index, inst_index);
}

} // namespace Shader::IR
