/*
 * Copies the marked 32-register groups out of one register file and later writes them over
 * another, so Apply needs a file in the state that held before the first mark.
 */
#include "video_core/amdgpu/reg_delta.h"

#include <algorithm>

namespace AmdGpu {

void RegDelta::Capture(const Regs& regs, const RegDirty& dirty) {
    groups.clear();
    blocks.clear();
    clear = dirty.cleared;
    for (u32 group = 0; group < RegDirty::kNumGroups; ++group) {
        if (!dirty.IsMarked(group)) {
            continue;
        }
        groups.push_back(static_cast<u16>(group));
        Block& block = blocks.emplace_back();
        std::copy_n(regs.reg_array.begin() + group * RegDirty::kGroupSize, RegDirty::kGroupSize, block.begin());
    }
}

void RegDelta::Apply(Regs& regs) const {
    // The reset comes first because it would wipe groups copied before it.
    if (clear) {
        regs.SetDefaults();
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::copy(blocks[i].begin(), blocks[i].end(), regs.reg_array.begin() + groups[i] * RegDirty::kGroupSize);
    }
}

} // namespace AmdGpu
