// The structured control flow of a program, as the structurizer builds it
// and the SPIR-V back end walks it: a list of tagged nodes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;
class Inst;

struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };

    struct IfData {
        U1 cond;
        // First block of the then-part.
        IR::Block* body;
        IR::Block* merge;
    };
    struct EndIfData {
        IR::Block* merge;
    };
    struct LoopData {
        IR::Block* body;
        IR::Block* continue_block;
        IR::Block* merge;
    };
    struct RepeatData {
        U1 cond;
        IR::Block* loop_header;
        IR::Block* merge;
    };
    struct BreakData {
        U1 cond;
        IR::Block* merge;
        // Reached when the break is not taken.
        IR::Block* skip;
    };

    // Which member is meaningful follows `type`; Return and Unreachable
    // carry nothing.
    union Data {
        IR::Block* block = nullptr;
        IfData if_node;
        EndIfData end_if;
        LoopData loop;
        RepeatData repeat;
        BreakData break_node;
    };
    static_assert(sizeof(Data) == 32);

    Data data{};
    Type type{};
};

using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

// One line of the syntax-list dump, without the newline, with the numbers
// the program dump gave.
[[nodiscard]] std::string DumpASLNode(const AbstractSyntaxNode& node,
                                      const std::map<const Block*, std::size_t>& block_to_index,
                                      const std::map<const Inst*, std::size_t>& inst_to_index);

} // namespace Shader::IR
