// A basic block of the IR: its instructions (an intrusive list over pool
// storage), its control-flow edges, the per-register definitions that SSA
// construction keeps, and its dominance data. Blocks and their instructions
// live in the compile job's pools and are never freed one by one.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/opcode_set.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

class Block {
public:
    using InstructionList =
        boost::intrusive::list<Inst, boost::intrusive::constant_time_size<true>, boost::intrusive::size_type<u64>>;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool_);
    // Unlinks the instructions (their hooks are cleared) without destroying
    // them: the instruction pool owns them.
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Adds the edge this -> target; edges keep the order they were added in.
    void AddBranch(Block* target);

    // Creates an instruction before `pos` and returns its position. A phi
    // takes no arguments here; it gets its operands through AddPhiOperand.
    iterator PrependNewInst(iterator pos, Opcode op, std::initializer_list<Value> args = {}, u64 flags = 0);
    // Creates a copy of `base` (recorded as a reader of what it reads) before
    // `pos`.
    iterator PrependNewInst(iterator pos, const Inst& base);
    iterator AppendNewInst(Opcode op, std::initializer_list<Value> args) {
        return PrependNewInst(end(), op, args, 0);
    }

    [[nodiscard]] InstructionList& Instructions() noexcept { return instructions; }
    [[nodiscard]] const InstructionList& Instructions() const noexcept { return instructions; }
    [[nodiscard]] bool empty() const noexcept { return instructions.empty(); }
    [[nodiscard]] u64 size() const noexcept { return instructions.size(); }

    [[nodiscard]] iterator begin() noexcept { return instructions.begin(); }
    [[nodiscard]] const_iterator begin() const noexcept { return instructions.begin(); }
    [[nodiscard]] iterator end() noexcept { return instructions.end(); }
    [[nodiscard]] const_iterator end() const noexcept { return instructions.end(); }
    [[nodiscard]] reverse_iterator rbegin() noexcept { return instructions.rbegin(); }
    [[nodiscard]] reverse_iterator rend() noexcept { return instructions.rend(); }
    [[nodiscard]] Inst& front() noexcept { return instructions.front(); }
    [[nodiscard]] Inst& back() noexcept { return instructions.back(); }

    // Whether an instruction of the block may have one of `ops`. Every
    // opcode an instruction took here counts, until the block is destroyed;
    // Void, which no pass looks for, does not.
    [[nodiscard]] bool MayHold(const OpcodeSet& ops) const noexcept { return held.Intersects(ops); }
    // Counts `op` in: for an instruction of the block that changes opcode.
    void NoteOpcode(Opcode op) noexcept { held.Add(op); }
    // Counts `ops` out: for a pass that leaves no instruction of the block
    // with one of them.
    void ForgetOpcodes(const OpcodeSet& ops) noexcept { held.Remove(ops); }

    [[nodiscard]] const std::vector<Block*>& ImmPredecessors() const noexcept { return imm_predecessors; }
    [[nodiscard]] const std::vector<Block*>& ImmSuccessors() const noexcept { return imm_successors; }
    // Forgets the block's edges and register definitions, keeping its
    // instructions, before the control flow is rebuilt.
    void ResetGraph() noexcept {
        imm_predecessors.clear();
        imm_successors.clear();
        ssa_reg_values.fill(Value{});
    }

    // The current definition of register key `key` (below NumRegKeys).
    [[nodiscard]] const Value& SsaRegValue(u32 key) const {
        ASSERT_MSG(key < NumRegKeys, "Register key {} out of range", key);
        return ssa_reg_values[key];
    }
    void SetSsaRegValue(u32 key, const Value& value) {
        ASSERT_MSG(key < NumRegKeys, "Register key {} out of range", key);
        ssa_reg_values[key] = value;
    }

    [[nodiscard]] const Value& Cond() const noexcept { return cond; }
    void SetCond(const Value& value) noexcept { cond = value; }

private:
    // Scalar register n at key n, vector register n at 104 + n, then SCC,
    // EXEC, VCC low, VCC high and M0 (RegType); Void until defined.
    std::array<Value, NumRegKeys> ssa_reg_values{};

public:
    // The front end's control-flow-graph block this block was made from.
    Gcn::Block* cfg_block = nullptr;

private:
    // The U1 condition of a conditional branch ending the block; Void
    // otherwise.
    Value cond{};
    Common::ObjectPool<Inst>& inst_pool;
    InstructionList instructions;
    OpcodeSet held;

public:
    Block* imm_dominator = nullptr;
    std::vector<Block*> dom_frontiers;
    u32 post_order_index = 0;

private:
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;

public:
    // Label id given by the SPIR-V back end.
    u32 definition = 0;
};

// The blocks reachable from `entry` in post order (entry last); sets each
// listed block's post_order_index to its position.
[[nodiscard]] std::vector<Block*> PostOrder(Block* entry);

// Fills imm_dominator of every block of a post-order list whose last block is
// the entry and whose indices match their positions. The entry dominates
// itself.
void ComputeDominators(const std::vector<Block*>& post_order);

// Appends each join block to the frontiers of the blocks between its
// predecessors and its immediate dominator. Needs ComputeDominators first.
void ComputeDominanceFrontiers(const std::vector<Block*>& post_order);

// Numbering state of one text dump: blocks and instructions draw their
// numbers from one counter.
using BlockNumbers = std::map<const Block*, std::size_t>;
using InstNumbers = std::map<const Inst*, std::size_t>;

// The text of one block; instructions without a number get the next one.
// Every predecessor must be numbered.
[[nodiscard]] std::string DumpBlock(const Block& block, const BlockNumbers& block_to_index,
                                    InstNumbers& inst_to_index, std::size_t& inst_index);
// The same for a block on its own (no number, no predecessors).
[[nodiscard]] std::string DumpBlock(const Block& block);
// One operand as the dump writes it.
[[nodiscard]] std::string DumpOperand(const Value& arg, InstNumbers& inst_to_index, std::size_t& inst_index);

} // namespace Shader::IR
