#include <algorithm>

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{inst_pool_} {}

Block::~Block() {
    instructions.clear();
}

void Block::AddBranch(Block* target) {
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
    const iterator result = instructions.insert(pos, *inst);
    // A phi's operands come later, one per predecessor.
    const std::size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    std::size_t index = 0;
    for (const Value& arg : args) {
        inst->SetArg(index++, arg);
    }
    return result;
}

Block::iterator Block::PrependNewInst(iterator pos, const Inst& base) {
    Inst* const inst = inst_pool.Create(base);
    inst->SetParent(this);
    return instructions.insert(pos, *inst);
}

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

void ComputeDominators(const std::vector<Block*>& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->imm_dominator = entry;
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
            while (runner && runner != block->imm_dominator) {
                runner->dom_frontiers.push_back(block);
                runner = runner->imm_dominator;
            }
        }
    }
}

} // namespace Shader::IR
