/*
 * Turns a shader's decoded instruction list into a graph of basic blocks. The CFG constructor runs
 * the passes in a fixed order: labels, blocks between neighbouring labels, edges, then a split of
 * blocks whose vector work may run with lanes missing from EXEC, so that this work sits behind a
 * branch on the lane's EXEC bit. Blocks the entry cannot reach are dropped last, and an entry
 * block is added when something jumps back to the first one. The passes share index_to_pc, which
 * maps instruction indices to byte addresses and, by binary search, back again.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Shader::Gcn {

namespace {

// Lane reads and writes run on scalar values: a body of only those needs no skip.
bool IsVectorInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return false;
    default:
        break;
    }
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32;
}

// A move, logic or save-exec operation into EXEC, or a compare that
// narrows it.
bool WritesExec(const GcnInst& inst) {
    // The range test needs the save-exec opcodes to stand next to each other in the Opcode
    // enumeration.
    const u32 op = static_cast<u32>(inst.opcode);
    if (inst.IsCmpx() ||
        (op >= static_cast<u32>(Opcode::S_AND_SAVEEXEC_B64) && op <= static_cast<u32>(Opcode::S_XNOR_SAVEEXEC_B64))) {
        return true;
    }
    // A write to either half of EXEC counts, since 32 lanes are enough to narrow it.
    return std::ranges::any_of(inst.dst, [](const InstOperand& dst) {
        return dst.field == OperandField::ExecLow || dst.field == OperandField::ExecHigh;
    });
}

// Whether EXEC may lack lanes after `inst`, given whether it may before.
bool NarrowedAfter(const GcnInst& inst, bool narrowed) {
    if (!WritesExec(inst)) {
        return narrowed;
    }
    const InstOperand& src = inst.src[0];
    if (inst.opcode == Opcode::S_MOV_B64 && src.field == OperandField::InlineNegativeInt && src.code == 193) {
        return false; // every lane
    }
    if (inst.opcode == Opcode::S_WQM_B64 && src.field == OperandField::ExecLow) {
        return narrowed; // adds only the quads' other lanes
    }
    // Values are not tracked, so any other write counts as narrowing, even one that puts back a
    // saved full mask. The cost of a wrong guess here is a branch that was not needed.
    return true;
}

// The instructions of a masked body: their effects belong to the lanes that
// run them. Compares write lane masks that every lane must see alike, so
// they run in every lane and mask their results with EXEC themselves; scalar
// work, lane reads and barriers run in every lane too.
bool IsMaskedVector(const GcnInst& inst) {
    // The compares are recognised by their opcode numbers, so they must stay one unbroken run in
    // the enumeration, from the first V_CMP to the last V_CMPX.
    constexpr u32 FirstCompare = static_cast<u32>(Opcode::V_CMP_F_F32);
    constexpr u32 LastCompare = static_cast<u32>(Opcode::V_CMPX_T_U64);
    const u32 op = static_cast<u32>(inst.opcode);
    if (inst.opcode == Opcode::S_SENDMSG) {
        return true; // the geometry stage's emits, per lane
    }
    return IsVectorInstruction(inst) && (op < FirstCompare || op > LastCompare) && !WritesExec(inst);
}

// Instructions that translate to nothing may stand inside a body.
bool IsTransparent(const GcnInst& inst) {
    return inst.opcode == Opcode::S_NOP || inst.opcode == Opcode::S_WAITCNT || inst.opcode == Opcode::S_SETPRIO;
}

IR::Condition BranchCondition(Opcode opcode) {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        // S_BRANCH, S_SETPC_B64, S_ENDPGM and instructions that are no branch all end here, so
        // True alone does not tell that a block has a successor; end_class does.
        return IR::Condition::True;
    }
}

std::string BlockName(const Block& block) { return fmt::format("\"{:#x}\"", block.begin); }

} // namespace

// The low 16 bits are a signed count of dwords from the instruction after the branch. At pc 0x100
// an immediate of 0xFFFE is -2, so the target is 0x104 - 8 = 0xFC; the unsigned addition wraps to
// give the backward step.
u32 GcnInst::BranchTarget(u32 pc) const {
    const s16 simm = static_cast<s16>(static_cast<u16>(control & 0xFFFF));
    return pc + 4 + static_cast<u32>(static_cast<s32>(simm) * 4);
}

bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    // The debug branches fail the assertion, which inside a CompileScope fails the compile with
    // CompileError.
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        ASSERT_MSG(false, "Unimplemented code!");
        return false;
    default:
        return false;
    }
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_I_FORK || opcode == Opcode::S_CBRANCH_G_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsCmpx() const {
    // The V_CMPX_* and V_CMPSX_* rows of the compare space.
    static constexpr std::pair<u32, u32> kRanges[] = {
        {181, 196}, {213, 228}, {245, 260}, {277, 292}, {309, 317}, {341, 349}, {373, 380}, {405, 412},
    };
    // The shortcut takes the first row's start and the last row's end as bounds of the whole
    // table, so the rows must stay in ascending order. Opcode 200 passes it and is then refused by
    // the search, as it falls between 196 and 213.
    const u32 op = static_cast<u32>(opcode);
    // Most instructions lie outside all of them.
    if (op < kRanges[0].first || op > std::end(kRanges)[-1].second) {
        return false;
    }
    return std::ranges::any_of(kRanges, [op](const auto& r) { return op >= r.first && op <= r.second; });
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() || opcode == Opcode::S_ENDPGM;
}

// Finds the constant target of a relative jump built from S_GETPC_B64 three instructions before it
// and an S_ADD_U32 or S_SUB_U32 of a literal two before it, both writing the register the jump
// reads. Another shape gives nullopt. The entry of index_to_pc for the S_GETPC_B64 must already be
// filled.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                      std::span<const u32> index_to_pc) {
    // The lower bound also keeps the unsigned index - 3 from wrapping.
    if (index < 3 || index >= inst_list.size()) {
        return std::nullopt;
    }
    const GcnInst& getpc = inst_list[index - 3];
    const GcnInst& arith = inst_list[index - 2];
    const GcnInst& setpc = inst_list[index];
    if (getpc.opcode != Opcode::S_GETPC_B64 || setpc.opcode != Opcode::S_SETPC_B64 ||
        (arith.opcode != Opcode::S_ADD_U32 && arith.opcode != Opcode::S_SUB_U32)) {
        return std::nullopt;
    }
    const u32 reg = setpc.src[0].code;
    if (getpc.dst[0].code != reg || arith.dst[0].code != reg || arith.src_count < 2 ||
        arith.src[1].field != OperandField::LiteralConstant) {
        return std::nullopt;
    }
    // S_GETPC_B64 yields the address of the instruction after it. With it at 0x20 and 4 bytes long
    // the base is 0x24; adding a literal 0x40 gives 0x64, subtracting 0x24 gives 0.
    const u32 base = index_to_pc[index - 3] + getpc.length;
    const s32 offset = arith.opcode == Opcode::S_SUB_U32 ? -static_cast<s32>(arith.src[1].code)
                                                          : static_cast<s32>(arith.src[1].code);
    const u32 target = base + static_cast<u32>(offset);
    LOG_DEBUG("Render.Recompiler", "SetPC target: {} + {} = {}", base, offset, target);
    return target & ~3u;
}

CFG::CFG(Common::ObjectPool<Block>& pool, std::span<const GcnInst> inst_list_)
    : block_pool{pool}, inst_list{inst_list_} {
    // The extra entry holds the address just past the last instruction, so that the end of the
    // last block has an index too.
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    // The order matters. EmitLabels fills the address table the others use, LinkBlocks finds
    // blocks by their start address and so runs before a split can leave two with the same one,
    // and the split follows the edges. Removal recounts the predecessors that AddEntryBlock then
    // reads.
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
    if (!blocks.empty()) {
        AddEntryBlock();
    }
}

u32 CFG::SetPcTarget(u32 index) const {
    const std::optional<u32> target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    ASSERT_MSG(target.has_value(),
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved instructions not "
               "recognized or invalid pattern",
               index_to_pc[index], index);
    return *target;
}

void CFG::EmitLabels() {
    // A label kept twice would make an empty block between its two copies.
    const auto add_label = [this](u32 address) {
        if (std::find(labels.begin(), labels.end(), address) == labels.end()) {
            labels.push_back(address);
        }
    };
    add_label(0);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        // Stored before the branch is looked at, because SetPcTarget reads the table up to this
        // instruction.
        index_to_pc[i] = pc;
        const u32 next = pc + inst.length;
        if (inst.IsUnconditionalBranch()) {
            const u32 target = inst.opcode == Opcode::S_SETPC_B64 ? SetPcTarget(i) : inst.BranchTarget(pc);
            add_label(target);
            add_label(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            // A conditional branch to the next instruction goes to the same place either way, so
            // it needs no label and may stay in the middle of a block.
            if (target != next) {
                add_label(target);
                add_label(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            add_label(next);
        }
        pc = next;
    }
    index_to_pc.back() = pc;
    // EmitBlocks takes each pair of neighbouring labels as one block, which needs ascending order.
    std::sort(labels.begin(), labels.end());
}

u32 CFG::GetIndex(u32 address) const {
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), address);
    // The search gives the first address not below the one asked for, so the equality test catches
    // a branch into the middle of an instruction: with addresses 0, 4 and 12, a target of 8 finds
    // 12 and fails.
    ASSERT_MSG(it != index_to_pc.end() && *it == address,
               "A branch to {:#x}, which is not the start of an instruction of the shader", address);
    return static_cast<u32>(it - index_to_pc.begin());
}

void CFG::EmitBlocks() {
    for (std::size_t l = 0; l + 1 < labels.size(); ++l) {
        const u32 start = labels[l];
        const u32 stop = labels[l + 1];
        Block* const block = block_pool.Create();
        block->begin = start;
        block->end = stop;
        block->begin_index = GetIndex(start);
        // Block ends are exclusive as addresses but inclusive as indices. With addresses 0, 4 and
        // 12, a block from 0 to 12 holds the instructions 0 and 1.
        block->end_index = GetIndex(stop) - 1;
        block->end_inst = inst_list[block->end_index];
        // A block that ends only because a label follows falls through on
        // one edge, whatever its last instruction: its condition is True.
        block->cond = BranchCondition(block->end_inst.opcode);
        blocks.insert_unique(*block);
    }
}

Block* CFG::BlockAt(u32 address) {
    // The lookup compares an address with a block in both directions, hence the two overloads.
    struct ByBegin {
        bool operator()(u32 a, const Block& b) const { return a < b.begin; }
        bool operator()(const Block& a, u32 b) const { return a.begin < b; }
    };
    const auto it = blocks.find(address, ByBegin{});
    ASSERT_MSG(it != blocks.end(), "Control reaches {:#x}, past the shader's last instruction", address);
    return &*it;
}

void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& inst = block.end_inst;
        const u32 pc = block.end - inst.length;
        // The block was cut by a label, not by a branch, so its only edge leads to the block that
        // starts there.
        if (!inst.IsTerminateInstruction()) {
            Block* const next = BlockAt(block.end);
            block.true_target = next;
            block.end_class = EndClass::Branch;
            ++next->num_predecessors;
            continue;
        }
        if (inst.opcode == Opcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
            continue;
        }
        if (inst.IsFork()) {
            UNREACHABLE_MSG("{} at {:#x}: the fork and join branches have no translation",
                            GetOpcodeName(inst.opcode), pc);
        }
        const u32 target = inst.opcode == Opcode::S_SETPC_B64 ? SetPcTarget(block.end_index) : inst.BranchTarget(pc);
        block.end_class = EndClass::Branch;
        if (inst.IsUnconditionalBranch()) {
            Block* const taken = BlockAt(target);
            block.true_target = taken;
            ++taken->num_predecessors;
            continue;
        }
        Block* const fall = BlockAt(block.end);
        // Both ways lead to the same block: the edge is kept and counted once, and the condition
        // becomes True so that later passes see an unconditional branch.
        if (target == fall->begin) {
            block.true_target = fall;
            block.cond = IR::Condition::True;
        } else {
            Block* const taken = BlockAt(target);
            block.true_target = taken;
            block.false_target = fall;
            ++taken->num_predecessors;
        }
        ++fall->num_predecessors;
    }
}

// Walks the graph from the first block and records for each block it reaches whether EXEC may lack
// lanes at its start. Blocks it does not reach have no entry in the result.
std::unordered_map<const Block*, bool> CFG::NarrowedOnEntry() const {
    std::unordered_map<const Block*, bool> narrowed;
    if (blocks.empty()) {
        return narrowed;
    }
    // A block is entered narrowed when some path from the entry wrote EXEC
    // on the way; the flag only ever turns on, so the walk ends.
    std::vector<const Block*> work{&*blocks.begin()};
    narrowed.emplace(work.back(), false);
    while (!work.empty()) {
        const Block* const block = work.back();
        work.pop_back();
        bool state = narrowed.at(block);
        for (u32 i = block->begin_index; i <= block->end_index; ++i) {
            state = NarrowedAfter(inst_list[i], state);
        }
        for (const Block* const target : {block->true_target, block->false_target}) {
            if (target == nullptr) {
                continue;
            }
            const auto [it, inserted] = narrowed.emplace(target, state);
            // A block is queued when first met and once more if its flag turns from false to true,
            // so it is walked at most twice, loops included.
            if (inserted || (state && !it->second)) {
                it->second = it->second || state;
                work.push_back(target);
            }
        }
    }
    return narrowed;
}

void CFG::SplitDivergenceScopes() {
    std::unordered_map<const Block*, bool> narrowed = NarrowedOnEntry();
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block& block = *it;
        const auto entry = narrowed.find(&block);
        // A block missing from the map is unreachable and counts as not narrowed;
        // RemoveUnreachableBlocks drops it later.
        bool state = entry != narrowed.end() && entry->second;
        std::optional<u32> first; // the body's first and last masked instruction
        u32 last = 0;
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            // The body runs from the first masked instruction to the last one before other work.
            // For a vector add, S_NOP, a vector multiply and a scalar add, it is the first three;
            // a transparent instruction after the last masked one stays outside.
            if (state && IsMaskedVector(inst)) {
                first = first.value_or(i);
                last = i;
            } else if (!IsTransparent(inst)) {
                if (first) {
                    break;
                }
                // Only instructions ahead of the body move the state; those after it are seen when
                // the loop comes to the rest block.
                state = NarrowedAfter(inst, state);
            }
        }
        if (!first) {
            continue;
        }
        // The new blocks sort after this one, so the loop visits them next: the flags set below
        // keep the body from being split again and let the rest be searched for a further body. No
        // masked instruction writes EXEC, so the rest is still narrowed.
        const auto [body, rest] = SplitBody(block, *first, last);
        // The body runs in the lanes whose EXEC bit is set; the rest of the
        // block still runs with the narrowed EXEC.
        narrowed[body] = false;
        if (rest != nullptr) {
            narrowed[rest] = true;
        }
    }
}

// Cuts a block into a head, a body of the instructions first to last, and a rest if anything
// follows. A block of 10 to 20 with a body of 12 to 15 becomes 10 to 11, 12 to 15 and 16 to 20.
// The head branches to the body when the lane's EXEC bit is set and past it otherwise.
std::pair<Block*, Block*> CFG::SplitBody(Block& block, u32 first, u32 last) {
    // The copy keeps the old end, condition and targets, which the head's new values overwrite
    // before the rest takes them over.
    const Block whole = block;
    // A block entered narrowed may begin with its body: it keeps no
    // instruction, only the branch on the lane's EXEC bit. Its range shrinks
    // before the body joins the set, which orders the two by it.
    block.end_index = first - 1;
    block.end = index_to_pc[first];
    // A head without instructions gets a default one, so that it does not carry an instruction of
    // the body or of another block.
    block.end_inst = first > block.begin_index ? inst_list[first - 1] : GcnInst{};
    block.cond = IR::Condition::Execnz;
    block.end_class = EndClass::Branch;
    Block* const body = block_pool.Create();
    body->begin = index_to_pc[first];
    body->end = index_to_pc[last + 1];
    body->begin_index = first;
    body->end_index = last;
    body->end_inst = inst_list[last];
    body->num_predecessors = 1;
    body->cond = IR::Condition::True;
    blocks.insert_unique(*body);
    Block* rest = nullptr;
    if (last == whole.end_index) {
        // A masked instruction is no branch, so a block that ends with one has a single
        // unconditional edge.
        ASSERT(whole.cond == IR::Condition::True && whole.true_target != nullptr);
        Block* const target = whole.true_target;
        body->true_target = target;
        block.false_target = target;
        // The old edge was counted already; the head's skip and the body's exit now both lead
        // here, which adds one.
        ++target->num_predecessors;
    } else {
        rest = block_pool.Create();
        rest->begin = index_to_pc[last + 1];
        rest->begin_index = last + 1;
        rest->end = whole.end;
        rest->end_index = whole.end_index;
        rest->end_inst = whole.end_inst;
        rest->cond = whole.cond;
        rest->end_class = whole.end_class;
        rest->true_target = whole.true_target;
        rest->false_target = whole.false_target;
        // The body and the head's skip. The rest takes over the old outgoing edges, so the counts
        // of their targets stay as they were.
        rest->num_predecessors = 2;
        blocks.insert_unique(*rest);
        body->true_target = rest;
        block.false_target = rest;
    }
    block.true_target = body;
    return {body, rest};
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // Everything the entry reaches by any path stays; a block reached only
    // from removed blocks goes with them, a loop that nothing enters
    // included.
    std::unordered_set<const Block*> reached;
    std::vector<Block*> stack{&*blocks.begin()};
    reached.insert(stack.back());
    while (!stack.empty()) {
        const Block* const block = stack.back();
        stack.pop_back();
        for (Block* const target : {block->true_target, block->false_target}) {
            // The insert succeeds once per block, which keeps loops from being walked forever.
            if (target != nullptr && reached.insert(target).second) {
                stack.push_back(target);
            }
        }
    }
    // The first block is the root of the walk and always stays, so the sweep starts after it.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (!reached.contains(&*it)) {
            LOG_WARNING("Render.Recompiler", "Removing unreachable block begin={:#x}", it->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
    // The counts of the blocks that stay are their edges from blocks that
    // stay.
    for (Block& block : blocks) {
        block.num_predecessors = 0;
    }
    for (const Block& block : blocks) {
        for (Block* const target : {block.true_target, block.false_target}) {
            if (target != nullptr) {
                ++target->num_predecessors;
            }
        }
    }
}

void CFG::AddEntryBlock() {
    Block& first = *blocks.begin();
    if (first.num_predecessors == 0) {
        // Nothing branches back to the first block, so it can serve as the entry itself.
        return;
    }
    // This block is held in entry alone and does not join the set; it gives a first block that is
    // also a loop target an edge from outside the loop.
    entry = block_pool.Create();
    entry->cond = IR::Condition::True;
    entry->end_class = EndClass::Branch;
    entry->true_target = &first;
    ++first.num_predecessors;
}

// Writes the graph as Graphviz text, with nodes named by their start address. A conditional
// block's taken edge carries the condition as its label, and the other edge has none.
std::string CFG::Dot() const {
    std::string dot = "digraph shader {\n";
    dot += fmt::format("\tsubgraph cluster_{} {{\n", 0);
    dot += "\t\tnode [style=filled];\n";
    u32 exits = 0;
    for (const Block& block : blocks) {
        const std::string name = BlockName(block);
        dot += fmt::format("\t\t{};\n", name);
        if (block.end_class == EndClass::Exit) {
            // Each exit gets a numbered node of its own, N0, N1 and so on, so that the edges of
            // several exits do not meet in one.
            dot += fmt::format("\t\t{}->N{};\n", name, exits);
            dot += fmt::format("\t\tN{} [label=\"Exit\"][shape=square][style=stripped];\n", exits);
            ++exits;
            continue;
        }
        const bool conditional = block.cond != IR::Condition::False && block.cond != IR::Condition::True;
        if (block.cond != IR::Condition::False && block.true_target) {
            dot += fmt::format("\t\t{}->{}", name, BlockName(*block.true_target));
            if (conditional) {
                dot += fmt::format(" [label=\"{}\"]", block.cond);
            }
            dot += '\n';
        }
        if (block.cond != IR::Condition::True && block.false_target) {
            dot += fmt::format("\t\t{}->{}\n", name, BlockName(*block.false_target));
        }
    }
    dot += "\t\tlabel = \"main\";\n\t}\n";
    if (blocks.empty()) {
        dot += "Start;\n";
    } else {
        dot += fmt::format("\tStart -> {};\n", BlockName(*blocks.begin()));
    }
    dot += "\tStart [shape=diamond];\n}\n";
    return dot;
}

} // namespace Shader::Gcn
