// The structured program seen from a guest wave: its ifs and loops as nested
// regions, which of their branch conditions can differ between invocations,
// and how far each value and each block's control flow is uniform. The
// wave-wide lowering decides with it where a 64-lane wave's operations may
// exchange values through workgroup memory and barriers.
#pragma once

#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// How far a value, or the control flow reaching a block, agrees between
// invocations. Ordered: a value is at least as varied as what it is made of.
enum class Uniformity : u8 {
    Workgroup = 0, // the same in every invocation of the workgroup
    Wave = 1,      // the same in every lane of one guest wave
    Lane = 2,      // may differ from lane to lane
};

struct WaveRegion {
    enum class Kind : u8 { If, Loop };
    Kind kind{};
    // The enclosing region, or -1.
    s32 parent = -1;
    // The block that branches into an if (null for a loop), and the block
    // after the region.
    IR::Block* header = nullptr;
    IR::Block* merge = nullptr;
    // The region's blocks, as indices into the program's block list.
    u32 first = 0;
    u32 last = 0;
    // The if's condition, or every condition that ends or repeats the loop.
    std::vector<IR::Value> conds;

    [[nodiscard]] bool Contains(u32 block) const noexcept { return block >= first && block <= last; }
};

class WaveRegions {
public:
    // Fails the compile when the syntax list does not nest.
    explicit WaveRegions(const IR::Program& program);

    [[nodiscard]] const std::vector<WaveRegion>& Regions() const noexcept { return regions; }
    [[nodiscard]] u32 IndexOf(const IR::Block* block) const;
    // The innermost region holding the block, or -1.
    [[nodiscard]] s32 RegionOf(u32 block) const { return block_region[block]; }
    // Whether `region` lies inside `outer` (or is it).
    [[nodiscard]] bool Within(s32 region, s32 outer) const;
    // The regions around the returns that came before the block: the
    // invocations that reach it are those that did not return.
    [[nodiscard]] const std::vector<s32>& ReturnRegions(u32 block) const { return return_regions[block]; }

private:
    std::vector<WaveRegion> regions;
    std::unordered_map<const IR::Block*, u32> block_index;
    std::vector<s32> block_region;
    std::vector<std::vector<s32>> return_regions;
};

// Uniformity of every value and block. `decided_per_lane` lists the
// conditions whose branches split a wave (GroupAny decisions left to each
// host subgroup); every other wave-wide operation is taken as giving the
// same result to the whole wave.
class WaveUniformity {
public:
    WaveUniformity(const IR::Program& program, const WaveRegions& regions,
                   const std::vector<const IR::Inst*>& decided_per_lane, bool single_wave);

    [[nodiscard]] Uniformity Of(const IR::Value& value) const;
    [[nodiscard]] Uniformity OfBlock(u32 block) const { return block_levels[block]; }

private:
    Uniformity Compute(const IR::Inst& inst) const;
    Uniformity RegionLevel(const WaveRegion& region) const;
    Uniformity BlockLevel(u32 block) const;

    const WaveRegions& regions;
    std::unordered_map<const IR::Inst*, Uniformity> levels;
    std::vector<Uniformity> block_levels;
    std::vector<const IR::Inst*> per_lane;
    bool single_wave;
};

} // namespace Shader::Optimization
