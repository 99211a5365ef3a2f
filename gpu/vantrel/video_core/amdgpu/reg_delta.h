// The register state one graphics submission changed, as groups of 32
// registers: what moves a register file from a submission's start to its
// end by copying groups instead of replaying packets.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {

struct RegDelta {
    using Block = std::array<u32, RegDirty::kGroupSize>;

    bool clear = false;       // a CLEAR_STATE came first: reset to the defaults
    std::vector<u16> groups;  // ascending group indices
    std::vector<Block> blocks; // the groups' values at the submission's end

    // Records the dirty groups of `regs`.
    void Capture(const Regs& regs, const RegDirty& dirty);
    // Moves `regs` from the submission's start to its end.
    void Apply(Regs& regs) const;
};

} // namespace AmdGpu
