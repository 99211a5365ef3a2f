// Goto elimination: the graph is first written as a flat statement list in
// which every edge is a goto to a label; gotos are then moved outward, lifted
// into loops or moved inward until each is a sibling of its label, where it
// becomes an if or a loop. Goto variables (one per label, SSA-rewritten
// later) carry the decision of a moved goto. The finished tree is walked to
// emit the syntax list and the IR edges.
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <deque>
#include <map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn {

namespace {

// The Expr kinds hang off cond and second of other statements and stand in no children list.
// ConstantExpr holds a ready IR value, which can be a branch condition computed at run time.
enum class StatementType : u32 {
    CodeStatement = 0,
    GotoStatement = 1,
    LabelStatement = 2,
    IfStatement = 3,
    LoopStatement = 4,
    BreakStatement = 5,
    ReturnStatement = 6,
    UnreachableStatement = 7,
    FunctionStatement = 8,
    ConstantExpr = 9,
    NotExpr = 10,
    OrExpr = 11,
    SetVariableStatement = 12,
    VariableExpr = 13,
};

struct Statement;
// Normal links: the pool destroys statements in any order, linked or not.
using TreeHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<TreeHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Iterator = Tree::iterator;

// One record serves all kinds. For a statement in a tree, up must name the owner of the list it is
// linked in, because Level, IsRelated and ChildHolding read only the up links.
struct Statement : TreeHook {
    StatementType type{};
    Statement* up = nullptr;
    // If, Loop and Function.
    Tree children;
    // Code.
    Block* code = nullptr;
    // Goto: its label.
    Statement* label = nullptr;
    // Goto, If, Loop and Break: the condition; Not, SetVariable and Or: the
    // (first) operand.
    Statement* cond = nullptr;
    // Or: the second operand.
    Statement* second = nullptr;
    // Label, SetVariable and Variable: the label or variable number.
    u32 id = 0;
    // Constant.
    IR::U1 value{};
};

// Level: the number of statements above, the root included.
u32 Level(const Statement* stmt) {
    u32 level = 0;
    for (const Statement* node = stmt->up; node != nullptr; node = node->up) {
        ++level;
    }
    return level;
}

const Statement* AncestorAtLevel(const Statement* stmt, u32 level) {
    for (u32 current = Level(stmt); current > level; --current) {
        stmt = stmt->up;
    }
    return stmt;
}

// True when the shallower statement is a sibling of the deeper one or of one of its ancestors. For
// a goto at level 3 and a label at level 1, the goto's ancestor at level 1 must share the label's
// parent.
bool IsRelated(const Statement* a, const Statement* b) {
    const u32 level_a = Level(a);
    const u32 level_b = Level(b);
    const Statement* x = level_a >= level_b ? a : b;
    const Statement* y = level_a >= level_b ? b : a;
    return AncestorAtLevel(x, Level(y))->up == y->up;
}

// BuildTree flattens the graph into one list under root, EliminateGoto removes the gotos one at a
// time, and Visit emits the goto-free tree. An object is good for one Build, which consumes the
// gotos and moves the result out.
class Structurizer {
public:
    Structurizer(Pools& pools_, CFG& cfg_) : pools{pools_}, cfg{cfg_} {}

    IR::AbstractSyntaxList Build() {
        BuildTree();
        // Works from the last goto to the first. Moved gotos are followed inside EliminateGoto and
        // never added to the vector, so each turn shortens it by one.
        while (!gotos.empty()) {
            CheckCompileTime();
            EliminateGoto(gotos.back());
            gotos.pop_back();
        }
        Visit(*root, nullptr, nullptr);
        return std::move(syntax_list);
    }

private:
    // Sets the parent link only; the caller still has to insert the statement into that parent's
    // children. Expressions get root as their parent but are never inserted.
    Statement* New(StatementType type, Statement* up) {
        Statement* const stmt = statement_pool.Create();
        stmt->type = type;
        stmt->up = up;
        return stmt;
    }
    Statement* NewConstant(IR::U1 value) {
        Statement* const stmt = New(StatementType::ConstantExpr, root);
        stmt->value = value;
        return stmt;
    }
    Statement* NewVariable(u32 id) {
        Statement* const stmt = New(StatementType::VariableExpr, root);
        stmt->id = id;
        return stmt;
    }
    Statement* NewNot(Statement* operand) {
        Statement* const stmt = New(StatementType::NotExpr, root);
        stmt->cond = operand;
        return stmt;
    }
    Statement* NewOr(Statement* first, Statement* second) {
        Statement* const stmt = New(StatementType::OrExpr, root);
        stmt->cond = first;
        stmt->second = second;
        return stmt;
    }
    Statement* NewSetVariable(u32 id, Statement* operand, Statement* up) {
        Statement* const stmt = New(StatementType::SetVariableStatement, up);
        stmt->id = id;
        stmt->cond = operand;
        return stmt;
    }
    Statement* NewGoto(Statement* label, Statement* cond, Statement* up) {
        Statement* const stmt = New(StatementType::GotoStatement, up);
        stmt->label = label;
        stmt->cond = cond;
        return stmt;
    }
    Statement* NewScope(StatementType type, Statement* cond, Statement* up) {
        Statement* const stmt = New(type, up);
        stmt->cond = cond;
        return stmt;
    }

    static Iterator It(Statement* stmt) { return Tree::s_iterator_to(*stmt); }

    // Moves [first, last) of `from` to the end of `scope`'s children.
    static void MoveInto(Statement* scope, Tree& from, Iterator first, Iterator last) {
        // splice relinks the nodes without touching up, so the parent links have to be rewritten
        // separately, while the range is still in its old list.
        for (Iterator it = first; it != last; ++it) {
            it->up = scope;
        }
        scope->children.splice(scope->children.end(), from, first, last);
    }

    // With an entry and blocks 0 and 1 the list becomes: v1 = false, v0 = false, entry code, label
    // 0, v0 = false, code 0, gotos of 0, label 1, v1 = false, code 1, gotos of 1. All labels are
    // made first, since a branch can name a later block.
    void BuildTree() {
        root = New(StatementType::FunctionStatement, nullptr);
        false_constant = NewConstant(IR::U1{IR::Value{false}});
        u32 ordinal = 0;
        for (Block& block : cfg.blocks) {
            Statement* const label = New(StatementType::LabelStatement, root);
            label->id = ordinal++;
            root->children.push_back(*label);
            labels.emplace(&block, label);
        }
        if (cfg.entry != nullptr) {
            // Nothing branches to it: it falls into the first block's label.
            Statement* const code = New(StatementType::CodeStatement, root);
            code->code = cfg.entry;
            root->children.insert(It(labels.at(&*cfg.blocks.begin())), *code);
        }
        for (Block& block : cfg.blocks) {
            Statement* const label = labels.at(&block);
            // Taken before anything is inserted behind the label, so it is the next label or the
            // end; inserting in front of it keeps this block's statements in order.
            const Iterator next = std::next(It(label));
            // Gives the variable a value at the function's start, so a read that comes before any
            // other assignment, as in a lifted loop's first pass, sees false.
            root->children.push_front(*NewSetVariable(label->id, false_constant, root));
            Tree& list = root->children;
            // Arriving at the label uses up the jump: once cleared here, the variable does not
            // trigger it again in the next loop pass unless a goto sets it anew.
            list.insert(next, *NewSetVariable(label->id, false_constant, root));
            Statement* const code = New(StatementType::CodeStatement, root);
            code->code = &block;
            list.insert(next, *code);
            if (block.end_class == EndClass::Exit) {
                list.insert(next, *New(StatementType::ReturnStatement, root));
                continue;
            }
            const auto add_goto = [&](Block* target, Statement* cond) {
                ASSERT_MSG(target != nullptr && labels.contains(target), "Branch to a block outside the graph");
                Statement* const stmt = NewGoto(labels.at(target), cond, root);
                list.insert(next, *stmt);
                gotos.push_back(stmt);
            };
            switch (block.cond) {
            case IR::Condition::True:
                add_goto(block.true_target, NewConstant(IR::U1{IR::Value{true}}));
                break;
            case IR::Condition::False:
                add_goto(block.false_target, NewConstant(IR::U1{IR::Value{true}}));
                break;
            default: {
                // The ConditionRef only wraps the condition value. Its argument is taken out and
                // the wrapper invalidated; EmitCondition makes a new one at the place where the
                // finished structure tests the value.
                const IR::Value recorded = block.ir_block->Cond();
                ASSERT(!recorded.IsImmediate() && recorded.InstRef()->GetOpcode() == IR::Opcode::ConditionRef);
                IR::Inst* const cond_ref = recorded.InstRef();
                const IR::U1 value{cond_ref->Arg(0)};
                cond_ref->Invalidate();
                add_goto(block.true_target, NewConstant(value));
                // This goto needs no negated condition: it is reached only when the one before it
                // was not taken.
                add_goto(block.false_target, NewConstant(IR::U1{IR::Value{true}}));
                break;
            }
            }
        }
    }

    // The statement of `scope`'s children that holds `stmt`.
    static Statement* ChildHolding(Statement* scope, Statement* stmt) {
        while (stmt->up != scope) {
            stmt = stmt->up;
            ASSERT(stmt != nullptr);
        }
        return stmt;
    }

    static bool ComesAfter(Statement* first, Statement* later) {
        Tree& list = first->up->children;
        for (Iterator it = std::next(It(first)); it != list.end(); ++it) {
            if (&*it == later) {
                return true;
            }
        }
        return false;
    }

    // Brings goto and label into one list, then replaces the goto. An unrelated goto first moves
    // outward until it is related. From level 3 to a label at level 1 it then moves outward twice;
    // from level 1 to a label at level 3 it moves inward twice, after a lift if the label lies
    // behind it. Each move unlinks the old goto and returns a new one, so goto_stmt must be
    // reassigned.
    void EliminateGoto(Statement* goto_stmt) {
        Statement* const label = goto_stmt->label;
        if (goto_stmt->up != label->up && !IsRelated(goto_stmt, label)) {
            while (!IsRelated(goto_stmt, label)) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        }
        const u32 label_level = Level(label);
        const u32 goto_level = Level(goto_stmt);
        if (goto_level > label_level) {
            for (u32 i = goto_level; i > label_level; --i) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        } else {
            Statement* const holder = ChildHolding(goto_stmt->up, label);
            // Inward movement only goes forward. For siblings the holder is the label itself, so a
            // backward goto in the same list is lifted too; it then stands directly before its
            // label and is erased below.
            if (!ComesAfter(goto_stmt, holder)) {
                goto_stmt = Lift(goto_stmt, holder);
            }
            // A lift puts goto and label both one level deeper, so the difference between the two
            // levels taken earlier still holds.
            for (u32 i = goto_level; i < label_level; ++i) {
                goto_stmt = MoveInward(goto_stmt);
            }
        }
        ASSERT(goto_stmt->up == label->up);
        Tree& list = goto_stmt->up->children;
        const Iterator goto_it = It(goto_stmt);
        // Taken or not, the goto leads straight to the label, so it needs no replacement.
        if (std::next(goto_it) == It(label)) {
            list.erase(goto_it);
        } else if (ComesAfter(goto_stmt, label)) {
            // Forward jump: "goto L if c, A, L" becomes "if (not c) { A }, L".
            Statement* const if_stmt = NewScope(StatementType::IfStatement, NewNot(goto_stmt->cond), goto_stmt->up);
            MoveInto(if_stmt, list, std::next(goto_it), It(label));
            list.insert(goto_it, *if_stmt);
            list.erase(goto_it);
        } else {
            // Backward jump, left by an outward movement: "L, A, goto L if c" becomes a loop over
            // L and A that repeats while c holds. The body runs once before the first test.
            Statement* const loop = NewScope(StatementType::LoopStatement, goto_stmt->cond, goto_stmt->up);
            MoveInto(loop, list, It(label), goto_it);
            list.insert(goto_it, *loop);
            list.erase(goto_it);
        }
    }

    // Replaces the goto by one directly behind its parent. The decision is stored in the label's
    // variable, and the rest of the parent is skipped when it is true: an if wraps the remainder,
    // a loop is left by a break. The new goto tests the variable, since the parent can also be
    // left without this jump.
    Statement* MoveOutward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& list = parent->children;
        const Iterator goto_it = It(goto_stmt);
        switch (parent->type) {
        case StatementType::IfStatement: {
            list.insert(goto_it, *NewSetVariable(label->id, goto_stmt->cond, parent));
            Statement* const rest = NewScope(StatementType::IfStatement, NewNot(NewVariable(label->id)), parent);
            MoveInto(rest, list, std::next(goto_it), list.end());
            list.insert(goto_it, *rest);
            list.erase(goto_it);
            break;
        }
        case StatementType::LoopStatement: {
            list.insert(goto_it, *NewSetVariable(label->id, goto_stmt->cond, parent));
            list.insert(goto_it, *NewScope(StatementType::BreakStatement, NewVariable(label->id), parent));
            list.erase(goto_it);
            break;
        }
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
        Statement* const grand = parent->up;
        Statement* const moved = NewGoto(label, NewVariable(label->id), grand);
        grand->children.insert(std::next(It(parent)), *moved);
        return moved;
    }

    // Turns a backward goto into a forward one by wrapping everything from holder up to the goto
    // in a loop. "H, A, goto L if c" becomes "loop { goto L if v, H, A, v = c } while v", with L
    // inside H or H itself. With v false on entry, the first pass runs H from its start; if c was
    // true, the next pass jumps to L.
    Statement* Lift(Statement* goto_stmt, Statement* holder) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& list = parent->children;
        const Iterator goto_it = It(goto_stmt);
        for (Iterator it = It(holder); it != goto_it; ++it) {
            // Visit binds a break to the nearest enclosing loop, so one taken into the new loop
            // would leave that loop and not its own.
            if (it->type == StatementType::BreakStatement) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
        Statement* const loop = NewScope(StatementType::LoopStatement, NewVariable(label->id), parent);
        MoveInto(loop, list, It(holder), goto_it);
        list.insert(goto_it, *loop);
        Statement* const moved = NewGoto(label, NewVariable(label->id), loop);
        loop->children.push_front(*moved);
        // Has to come last in the body: the loop's condition reads the variable right after it.
        loop->children.push_back(*NewSetVariable(label->id, goto_stmt->cond, loop));
        list.erase(goto_it);
        return moved;
    }

    // Moves the goto one level towards its label, into the later sibling that holds it. "goto L if
    // c, A, if (d) { B, L }" becomes "v = c, if (not v) { A }, if (v or d) { goto L if v, B, L }".
    // The new goto is at the holder's front, so the label is still ahead of it for the next move.
    Statement* MoveInward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& list = parent->children;
        const Iterator goto_it = It(goto_stmt);
        Statement* const holder = ChildHolding(parent, label);
        list.insert(goto_it, *NewSetVariable(label->id, goto_stmt->cond, parent));
        if (std::next(goto_it) != It(holder)) {
            Statement* const skip = NewScope(StatementType::IfStatement, NewNot(NewVariable(label->id)), parent);
            MoveInto(skip, list, std::next(goto_it), It(holder));
            list.insert(goto_it, *skip);
        }
        list.erase(goto_it);
        switch (holder->type) {
        case StatementType::IfStatement:
            holder->cond = NewOr(NewVariable(label->id), holder->cond);
            break;
        case StatementType::LoopStatement:
            // A loop runs its body before testing its condition, so it is entered without a change
            // to cond.
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* const moved = NewGoto(label, NewVariable(label->id), holder);
        holder->children.push_front(*moved);
        return moved;
    }

    // --- Emission -------------------------------------------------------

    IR::Block* NewBlock() { return pools.block_pool.Create(pools.inst_pool); }

    void AppendBlockNode(IR::Block* block) {
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        syntax_list.push_back(node);
    }

    void Append(IR::AbstractSyntaxNode::Type type) {
        IR::AbstractSyntaxNode node{};
        node.type = type;
        syntax_list.push_back(node);
    }

    // Statements after a return or an unreachable point have no block to go
    // into: they get a fresh block that nothing reaches.
    void EnsureCurrent() {
        if (current == nullptr) {
            current = NewBlock();
            AppendBlockNode(current);
            insert_at = current->end();
        }
    }

    // The code statement that starts at `it`, when only labels and variable
    // assignments (which can go at the front of its block) come before it.
    // A break, return or unreachable point in between must not be emitted
    // into that block ahead of its code: control would pass through the
    // block's code after leaving, or into the block twice.
    static Statement* CodeAhead(Tree& list, Iterator it) {
        for (; it != list.end(); ++it) {
            if (it->type == StatementType::CodeStatement) {
                return &*it;
            }
            if (it->type != StatementType::LabelStatement && it->type != StatementType::SetVariableStatement) {
                return nullptr;
            }
        }
        return nullptr;
    }

    // Gives the block where control continues after stmt. Without usable code ahead, a new block
    // is put into the list as a code statement, so the caller's walk reaches it next and appends
    // it to the syntax list.
    IR::Block* MergeBlock(Tree& list, Iterator stmt) {
        if (Statement* const code = CodeAhead(list, std::next(stmt))) {
            return code->code->ir_block;
        }
        IR::Block* const block = NewBlock();
        // The code statement keeps a pointer to this record; a deque does not move its elements
        // when it grows at the end.
        Block& record = merge_records.emplace_back();
        record.ir_block = block;
        Statement* const code = New(StatementType::CodeStatement, stmt->up);
        code->code = &record;
        list.insert(std::next(stmt), *code);
        return block;
    }

    // Emits into current at insert_at, operands before the operation that uses them. Variables are
    // read at the place of use, so the position decides which assignments they see.
    IR::U1 EmitExpression(const Statement& expr) {
        IR::IREmitter ir{*current, insert_at};
        switch (expr.type) {
        case StatementType::ConstantExpr:
            return expr.value;
        case StatementType::NotExpr:
            return ir.LogicalNot(EmitExpression(*expr.cond));
        case StatementType::OrExpr: {
            const IR::U1 second = EmitExpression(*expr.second);
            const IR::U1 first = EmitExpression(*expr.cond);
            return ir.LogicalOr(first, second);
        }
        case StatementType::VariableExpr:
            return ir.GetGotoVariable(expr.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(expr.type));
        }
    }

    IR::U1 EmitCondition(const Statement& expr) {
        const IR::U1 value = EmitExpression(expr);
        return IR::IREmitter{*current, insert_at}.ConditionRef(value);
    }

    // Emits one scope and, by recursion, the scopes in it. break_block is the merge block of the
    // nearest loop, fallthrough_block the place control goes after the last child; both are null
    // for the root. The first node appended is always a block, which callers rely on to find the
    // body at placeholder + 1. current is overwritten, so callers save it before and set it after.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        Tree& list = parent.children;
        current = nullptr;
        if (Statement* const first = CodeAhead(list, list.begin())) {
            current = first->code->ir_block;
            // Leading assignments go in front of the block's own code. The block node itself is
            // appended when the walk reaches the code statement.
            insert_at = current->begin();
        } else {
            current = NewBlock();
            AppendBlockNode(current);
            insert_at = current->end();
        }
        for (Iterator it = list.begin(); it != list.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::CodeStatement: {
                IR::Block* const block = stmt.code->ir_block;
                ASSERT(visited.insert(block).second);
                // Two code statements in a row: the first falls into the
                // second (a branch to the next block, or over code that was
                // removed, leaves no structure between them).
                if (current != nullptr && current != block) {
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                current = block;
                insert_at = block->end();
                break;
            }
            case StatementType::LabelStatement:
                break;
            case StatementType::SetVariableStatement: {
                EnsureCurrent();
                const IR::U1 value = EmitExpression(*stmt.cond);
                IR::IREmitter{*current, insert_at}.SetGotoVariable(stmt.id, value);
                break;
            }
            case StatementType::IfStatement: {
                EnsureCurrent();
                IR::Block* const merge = MergeBlock(list, it);
                const IR::U1 cond = EmitCondition(*stmt.cond);
                IR::Block* const head = current;
                const std::size_t placeholder = syntax_list.size();
                Append(IR::AbstractSyntaxNode::Type::If);
                // break_block is passed on unchanged: a break inside an if leaves the loop around
                // the if.
                Visit(stmt, break_block, merge);
                IR::Block* const body = syntax_list.at(placeholder + 1).data.block;
                head->AddBranch(body);
                head->AddBranch(merge);
                syntax_list[placeholder].data.if_node = {cond, body, merge};
                IR::AbstractSyntaxNode end_if{};
                end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
                end_if.data.end_if.merge = merge;
                syntax_list.push_back(end_if);
                current = merge;
                // Assignments between the if and the code of the merge block go in front of that
                // code.
                insert_at = merge->begin();
                break;
            }
            case StatementType::LoopStatement: {
                // Edges run from header to body, from the body's open end to continue_block, and
                // from there back to header or on to merge.
                IR::Block* const header = NewBlock();
                if (current != nullptr) {
                    current->AddBranch(header);
                }
                AppendBlockNode(header);
                IR::Block* const continue_block = NewBlock();
                IR::Block* const merge = MergeBlock(list, it);
                const std::size_t placeholder = syntax_list.size();
                Append(IR::AbstractSyntaxNode::Type::Loop);
                Visit(stmt, merge, continue_block);
                current = continue_block;
                insert_at = continue_block->end();
                // Emitted after the body and into continue_block, so the condition sees the
                // variables as the pass left them.
                const IR::U1 cond = EmitCondition(*stmt.cond);
                IR::Block* const body = syntax_list.at(placeholder + 1).data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                syntax_list[placeholder].data.loop = {body, continue_block, merge};
                AppendBlockNode(continue_block);
                IR::AbstractSyntaxNode repeat{};
                repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat.data.repeat = {cond, header, merge};
                syntax_list.push_back(repeat);
                current = merge;
                insert_at = merge->begin();
                break;
            }
            case StatementType::BreakStatement: {
                EnsureCurrent();
                ASSERT_MSG(break_block != nullptr, "Break outside a loop");
                IR::Block* const skip = MergeBlock(list, it);
                const IR::U1 cond = EmitCondition(*stmt.cond);
                current->AddBranch(break_block);
                current->AddBranch(skip);
                IR::AbstractSyntaxNode node{};
                node.type = IR::AbstractSyntaxNode::Type::Break;
                node.data.break_node = {cond, break_block, skip};
                syntax_list.push_back(node);
                current = skip;
                insert_at = skip->end();
                break;
            }
            case StatementType::ReturnStatement: {
                IR::Block* const epilogue = NewBlock();
                IR::IREmitter{*epilogue}.Epilogue();
                if (current != nullptr) {
                    current->AddBranch(epilogue);
                }
                AppendBlockNode(epilogue);
                Append(IR::AbstractSyntaxNode::Type::Return);
                // Control has left; a null current keeps later statements from adding a branch out
                // of the epilogue.
                current = nullptr;
                break;
            }
            case StatementType::UnreachableStatement:
                Append(IR::AbstractSyntaxNode::Type::Unreachable);
                current = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        if (current == nullptr) {
            return;
        }
        // Only the root has no fallthrough block: there, the end of the function was reached
        // without a return.
        if (fallthrough_block != nullptr) {
            current->AddBranch(fallthrough_block);
        } else {
            Append(IR::AbstractSyntaxNode::Type::Unreachable);
        }
    }

    Pools& pools;
    CFG& cfg;
    // Owns the statements; erasing one from a list only unlinks it, so its condition and pointers
    // to it remain usable.
    Common::ObjectPool<Statement> statement_pool{64};
    Statement* root = nullptr;
    Statement* false_constant = nullptr;
    std::map<const Block*, Statement*> labels;
    std::vector<Statement*> gotos;
    // Graph records of the merge blocks made here; needed only while
    // building.
    std::deque<Block> merge_records;

    IR::AbstractSyntaxList syntax_list;
    std::unordered_set<const IR::Block*> visited;
    // The block that receives emitted instructions, null once control has left. insert_at is a
    // position in it, so the two are set together.
    IR::Block* current = nullptr;
    IR::Block::iterator insert_at{};
};

} // namespace

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info&) {
    return Structurizer{pools, cfg}.Build();
}

} // namespace Shader::Gcn
