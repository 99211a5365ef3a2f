// The control-flow graph of one shader: its decoded instructions cut into
// basic blocks at branch targets and after branches, linked by the branches,
// with the vector code under a narrowed EXEC mask split into blocks of their
// own that run only in the lanes whose EXEC bit is set.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

enum class EndClass : u32 {
    Branch = 0, // control continues to a target
    Exit = 1,   // the block ends the program
};

struct Block : boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
    u32 begin = 0; // address of the first instruction
    u32 end = 0;   // address just past the last instruction
    u32 begin_index = 0;
    u32 end_index = 0; // index of the last instruction (inclusive)
    u32 num_predecessors = 0;
    IR::Condition cond = IR::Condition::False; // when control goes to true_target
    GcnInst end_inst{};
    EndClass end_class = EndClass::Branch;
    Block* true_target = nullptr;  // the only successor when cond is True
    Block* false_target = nullptr; // null when there is none
    IR::Block* ir_block = nullptr;

    // A block split off ahead of a masked body that opens its block holds
    // no instruction: it ends where it begins and goes before the body.
    bool operator<(const Block& other) const {
        return begin < other.begin || (begin == other.begin && end < other.end);
    }
};

// Byte addresses from the shader's first instruction at 0.
class CFG {
    using BlockSet = boost::intrusive::set<Block>;

public:
    // Builds the whole graph; a shape the graph cannot hold fails the compile.
    CFG(Common::ObjectPool<Block>& pool, std::span<const GcnInst> inst_list);

    // A graphviz text of the graph, for debugging.
    std::string Dot() const;

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    // Address of each instruction, then the address past the last one.
    std::vector<u32> index_to_pc;
    // Sorted, without duplicates.
    boost::container::small_vector<u32, 16> labels;
    BlockSet blocks;
    // When a branch leads back to the first block: an empty block ahead of
    // it, outside `blocks`, that falls into it, so that the stage prologue
    // runs once and the first block's registers have a path from outside
    // the loop. Null otherwise.
    Block* entry = nullptr;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    // Every run of vector work that may meet a narrowed EXEC becomes a block
    // of its own that runs only in the lanes whose EXEC bit is set.
    void SplitDivergenceScopes();
    // Per block, whether some path from the entry writes EXEC before it.
    std::unordered_map<const Block*, bool> NarrowedOnEntry() const;
    // The body block and the block of the rest (null when the body ends the
    // block).
    std::pair<Block*, Block*> SplitBody(Block& block, u32 first, u32 last);
    void RemoveUnreachableBlocks();
    void AddEntryBlock();

    u32 GetIndex(u32 address) const;
    Block* BlockAt(u32 address);
    // The target of the S_SETPC_B64 at `index`; fails the compile when the
    // pattern is not recognised.
    u32 SetPcTarget(u32 index) const;
};

// The target of the S_SETPC_B64 at `index` when it is computed by
// S_GETPC_B64 at index - 3 and an S_ADD_U32 or S_SUB_U32 of a literal at
// index - 2 into the same registers; no result for any other shape.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                      std::span<const u32> index_to_pc);

} // namespace Shader::Gcn
