/*
 * Turns the structured syntax list into a tree of ifs and loops, then works out how far values and
 * blocks agree across lanes, waves and the workgroup. WaveRegions comes first: one walk assigns
 * blocks to regions and gathers the conditions that steer each region. WaveUniformity then repeats
 * passes over the instructions: condition levels give block levels, block levels feed phis, and
 * phis can raise conditions again. Both identify a block by its position in the program's block
 * list, so that list must not change between building the regions and querying them.
 */
#include "shader_recompiler/ir/passes/wave_regions.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using Node = IR::AbstractSyntaxNode;

// Operations whose result may differ from lane to lane whatever their
// arguments: memory reads and atomics, per-lane machine state, and the lane
// operations that give each lane its own value.
constexpr std::array<bool, IR::NumOpcodes> kVaryingSources = [] {
    // Built at compile time by matching opcode names, so a new opcode with a Load prefix joins
    // without an edit here, and renaming one can silently drop it. ImageHandle is left to follow
    // its arguments.
    std::array<bool, IR::NumOpcodes> table{};
    for (std::size_t i = 0; i < IR::NumOpcodes; ++i) {
        const std::string_view name = IR::OpcodeRows::kOpcodeMeta[i].name;
        table[i] = name.starts_with("Load") || (name.starts_with("Image") && name != "ImageHandle") ||
                   name.find("Atomic") != std::string_view::npos;
    }
    // These names match none of the patterns above, so they have to be listed by hand.
    for (const Opcode op : {Opcode::LaneId, Opcode::WriteLane, Opcode::InverseBallot, Opcode::Memtime,
                            Opcode::GetPatch, Opcode::GetTessGenericAttribute,
                            Opcode::ReadTcsGenericOuputAttribute, Opcode::DataAppend, Opcode::DataConsume,
                            Opcode::QuadBroadcast, Opcode::Shuffle, Opcode::ShuffleXor}) {
        table[static_cast<std::size_t>(op)] = true;
    }
    return table;
}();

bool IsWorkgroupAttribute(const IR::Value& attribute) {
    // An attribute chosen at run time answers false, which makes Compute assume Lane.
    if (!attribute.IsImmediate()) {
        return false;
    }
    const IR::Attribute value = attribute.GetAttribute();
    return value == IR::Attribute::WorkgroupId || value == IR::Attribute::WorkgroupIndex;
}

Uniformity Max(Uniformity a, Uniformity b) { return std::max(a, b); }

} // namespace

// For block 0, an if with body block 1, its end, then block 2, region 0 gets header block 0 and
// the range 1 to 1, and the innermost regions of the three blocks become -1, 0, -1.
WaveRegions::WaveRegions(const IR::Program& program) {
    const u32 count = static_cast<u32>(program.blocks.size());
    for (u32 i = 0; i < count; ++i) {
        block_index.emplace(program.blocks[i], i);
    }
    block_region.assign(count, -1);
    return_regions.resize(count);
    std::vector<s32> open;
    // Regions around a return so far: later blocks are reached only by the
    // invocations that did not return inside them.
    std::vector<s32> returned;
    s32 last = -1;
    const auto innermost = [&] { return open.empty() ? -1 : open.back(); };
    for (const Node& node : program.syntax_list) {
        switch (node.type) {
        case Node::Type::Block: {
            last = static_cast<s32>(IndexOf(node.data.block));
            block_region[last] = innermost();
            // A snapshot, so blocks listed before a return do not carry its regions. Two returns
            // inside one region list it twice; levels are combined by maximum, so repeats change
            // nothing.
            return_regions[last] = returned;
            // Stretches the outer open regions along with the innermost one. The ranges describe
            // the regions only while syntax order and block list order agree.
            for (const s32 region : open) {
                regions[region].last = static_cast<u32>(last);
            }
            break;
        }
        case Node::Type::If: {
            ASSERT_MSG(last >= 0, "An if before the first block of the syntax list");
            WaveRegion& region = regions.emplace_back();
            region.kind = WaveRegion::Kind::If;
            // Taken before the push below, while the enclosing region is still on top of the
            // stack.
            region.parent = innermost();
            region.header = program.blocks[last];
            region.merge = node.data.if_node.merge;
            region.first = IndexOf(node.data.if_node.body);
            region.last = region.first;
            region.conds.push_back(node.data.if_node.cond);
            open.push_back(static_cast<s32>(regions.size() - 1));
            break;
        }
        case Node::Type::EndIf:
            ASSERT_MSG(!open.empty() && regions[open.back()].kind == WaveRegion::Kind::If &&
                           regions[open.back()].merge == node.data.end_if.merge,
                       "An end of an if that is not the innermost one open");
            open.pop_back();
            break;
        case Node::Type::Loop: {
            // The block before the loop node is the loop's header, the first
            // block of every iteration.
            ASSERT_MSG(last >= 0, "A loop before the first block of the syntax list");
            WaveRegion& region = regions.emplace_back();
            region.kind = WaveRegion::Kind::Loop;
            region.parent = innermost();
            region.merge = node.data.loop.merge;
            region.first = static_cast<u32>(last);
            region.last = region.first;
            open.push_back(static_cast<s32>(regions.size() - 1));
            // The Block node has already filed the header under the enclosing region, so it is
            // moved into the loop here.
            block_region[last] = open.back();
            break;
        }
        case Node::Type::Repeat:
            ASSERT_MSG(!open.empty() && regions[open.back()].kind == WaveRegion::Kind::Loop &&
                           program.blocks[regions[open.back()].first] == node.data.repeat.loop_header,
                       "A repeat that does not close the innermost loop");
            regions[open.back()].conds.push_back(node.data.repeat.cond);
            open.pop_back();
            break;
        case Node::Type::Break: {
            // Searches outwards, since ifs may be open inside the loop and the break may leave an
            // outer loop; the merge block tells which one.
            const auto loop = std::find_if(open.rbegin(), open.rend(), [&](s32 region) {
                return regions[region].kind == WaveRegion::Kind::Loop &&
                       regions[region].merge == node.data.break_node.merge;
            });
            ASSERT_MSG(loop != open.rend(), "A break outside the loop it leaves");
            regions[*loop].conds.push_back(node.data.break_node.cond);
            break;
        }
        case Node::Type::Return:
        case Node::Type::Unreachable:
            // Copies the whole open stack: after a return in region 1 nested in region 0, later
            // blocks list both 0 and 1. A return outside every region adds nothing.
            returned.insert(returned.end(), open.begin(), open.end());
            break;
        }
    }
    ASSERT_MSG(open.empty(), "An if or loop of the syntax list is never closed");
}

u32 WaveRegions::IndexOf(const IR::Block* block) const {
    const auto it = block_index.find(block);
    ASSERT_MSG(it != block_index.end(), "A block outside the program's block list");
    return it->second;
}

// Climbs the parents of region until it meets outer. An outer of -1 stands for the whole program
// and holds everything, while a region of -1 lies in no real region.
bool WaveRegions::Within(s32 region, s32 outer) const {
    for (; region >= 0; region = regions[region].parent) {
        if (region == outer) {
            return true;
        }
    }
    return outer < 0;
}

// Keeps a reference to regions_, which must outlive this object and be built from the same
// program. The passes end because a stored level only rises, at most twice per value.
WaveUniformity::WaveUniformity(const IR::Program& program, const WaveRegions& regions_,
                               const std::vector<const IR::Inst*>& decided_per_lane, bool single_wave_)
    : regions{regions_}, per_lane{decided_per_lane}, single_wave{single_wave_} {
    block_levels.assign(program.blocks.size(), Uniformity::Workgroup);
    // Every value starts uniform and only ever becomes less so: the walk
    // ends when a whole pass changes nothing (loops carry values around).
    for (bool changed = true; changed;) {
        changed = false;
        for (u32 b = 0; b < program.blocks.size(); ++b) {
            // Derived from the condition levels of the previous pass. The final pass raises
            // nothing, so the block levels left behind match the final values.
            block_levels[b] = BlockLevel(b);
        }
        for (const IR::Block* const block : program.blocks) {
            for (const IR::Inst& inst : *block) {
                const Uniformity level = Compute(inst);
                auto [it, inserted] = levels.try_emplace(&inst, level);
                if (!inserted && level > it->second) {
                    it->second = level;
                    changed = true;
                } else if (inserted && level != Uniformity::Workgroup) {
                    // A first entry at Workgroup is no change, because Of already answers
                    // Workgroup for a value not yet in the map.
                    changed = true;
                }
            }
        }
    }
}

Uniformity WaveUniformity::Of(const IR::Value& value) const {
    if (value.IsImmediate()) {
        return Uniformity::Workgroup;
    }
    const auto it = levels.find(value.InstRef());
    const Uniformity level = it == levels.end() ? Uniformity::Workgroup : it->second;
    // Folded on reading only; the map itself keeps Wave.
    return single_wave && level == Uniformity::Wave ? Uniformity::Workgroup : level;
}

// One varying condition is enough: a loop with a Workgroup repeat and a Lane break is Lane.
Uniformity WaveUniformity::RegionLevel(const WaveRegion& region) const {
    Uniformity level = Uniformity::Workgroup;
    for (const IR::Value& cond : region.conds) {
        level = Max(level, Of(cond));
    }
    return level;
}

Uniformity WaveUniformity::BlockLevel(u32 block) const {
    Uniformity level = Uniformity::Workgroup;
    for (s32 region = regions.RegionOf(block); region >= 0; region = regions.Regions()[region].parent) {
        level = Max(level, RegionLevel(regions.Regions()[region]));
    }
    // No climb through parents is needed here, as each return recorded its enclosing regions too.
    for (const s32 region : regions.ReturnRegions(block)) {
        level = Max(level, RegionLevel(regions.Regions()[region]));
    }
    return level;
}

Uniformity WaveUniformity::Compute(const IR::Inst& inst) const {
    const Opcode op = inst.GetOpcode();
    const auto args = [&] {
        Uniformity level = Uniformity::Workgroup;
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            level = Max(level, Of(inst.Arg(i)));
        }
        return level;
    };
    switch (op) {
    case Opcode::Phi: {
        // Invocations that came from different predecessors hold
        // different operands.
        Uniformity level = args();
        // Two constants merged after an if on a Lane condition are both Workgroup, yet the body's
        // block is Lane, so the phi becomes Lane.
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            level = Max(level, block_levels[regions.IndexOf(inst.PhiBlock(i))]);
        }
        return level;
    }
    case Opcode::GetUserData:
        return Uniformity::Workgroup;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        return IsWorkgroupAttribute(inst.Arg(0)) ? Uniformity::Workgroup : Uniformity::Lane;
    case Opcode::Ballot:
        return Uniformity::Wave;
    case Opcode::GroupAny:
        return std::ranges::find(per_lane, &inst) != per_lane.end() ? Uniformity::Lane : Uniformity::Wave;
    case Opcode::ReadFirstLane:
        // All lanes of the wave receive one lane's value, so Lane drops to Wave while Workgroup
        // stays as it is.
        return std::min(Of(inst.Arg(0)), Uniformity::Wave);
    case Opcode::ReadLane:
        // The index counts in full: a Lane value read at a Workgroup index gives Wave, but at a
        // Lane index gives Lane.
        return Max(std::min(Of(inst.Arg(0)), Uniformity::Wave), Of(inst.Arg(1)));
    default:
        if (kVaryingSources[static_cast<std::size_t>(op)]) {
            // A shuffle of a value the same everywhere is that value.
            const bool shuffle = op == Opcode::QuadBroadcast || op == Opcode::Shuffle || op == Opcode::ShuffleXor;
            return shuffle && Of(inst.Arg(0)) == Uniformity::Workgroup ? Uniformity::Workgroup : Uniformity::Lane;
        }
        // Any other operation varies as much as its most varied argument, and with no arguments it
        // is Workgroup.
        return args();
    }
}

} // namespace Shader::Optimization
