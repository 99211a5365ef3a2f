/*
 * Renders one node of the structured control flow as a single line of text. The node's type
 * selects which union member is read, and two helpers turn its blocks and condition into the "$"
 * and "%" numbers the caller passes in. Both maps are only searched here, never extended, so
 * dumping nodes leaves the numbering of the program dump as it was.
 */
#include <fmt/format.h>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {
namespace {

// A pass may have removed a condition's instruction or a block after the
// program dump numbered things; such operands print as unknown instead of
// stopping the dump.
std::string CondText(const U1& cond, const InstNumbers& inst_to_index) {
    if (cond.IsImmediate()) {
        // An immediate has no instruction to number, so DumpOperand leaves this map and counter
        // untouched; they only satisfy its signature. A constant true prints as "#true".
        InstNumbers unused;
        std::size_t counter = 0;
        return DumpOperand(cond, unused, counter);
    }
    const auto it = inst_to_index.find(cond.InstRef());
    return it != inst_to_index.end() ? fmt::format("%{}", it->second) : std::string{"%<unknown>"};
}

std::string BlockRef(const Block* block, const BlockNumbers& block_to_index) {
    // A block numbered 3 prints as "$3". One absent from the map prints its address, which is
    // never dereferenced, so the block need not exist any more.
    const auto it = block_to_index.find(block);
    return it != block_to_index.end() ? fmt::format("${}", it->second)
                                      : fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(block));
}

} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_to_index,
                        const InstNumbers& inst_to_index) {
    const auto block = [&](const Block* b) { return BlockRef(b, block_to_index); };
    const auto cond = [&](const U1& c) { return CondText(c, inst_to_index); };
    const AbstractSyntaxNode::Data& data = node.data;
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: {}", block(data.block));
    case AbstractSyntaxNode::Type::If:
        return fmt::format("If: cond = {}, body = {}, merge = {}", cond(data.if_node.cond), block(data.if_node.body),
                           block(data.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = {}", block(data.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}", block(data.loop.body),
                           block(data.loop.continue_block), block(data.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}", cond(data.repeat.cond),
                           block(data.repeat.loop_header), block(data.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}", cond(data.break_node.cond),
                           block(data.break_node.merge), block(data.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    // Reached only when the type holds a value outside the enumeration; every enumerator returns
    // above.
    UNREACHABLE();
}

} // namespace Shader::IR
