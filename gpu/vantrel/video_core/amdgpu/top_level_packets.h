// The walk over a submission's top-level packets that the draw
// preparation's Build, scanner and workers share, and the direct draws among
// them that get a prepared record.
#pragma once

#include <cstddef>
#include <span>

#include "common/types.h"

namespace AmdGpu {

// The direct draws that get a prepared record: DrawIndex2, DrawIndexAuto,
// DrawIndexOffset2. Indirect and multi-draw packets get none.
constexpr bool IsPreparedDrawOpcode(u32 opcode) { return opcode == 0x27 || opcode == 0x2D || opcode == 0x35; }

// Calls fn(rest, opcode) for each type-3 packet of the top-level words,
// `rest` running from its header to the end of the words. Type-2 fillers are
// skipped; a type-0 or type-1 header, or a packet running past the end, ends
// the walk. A body is ((count field) + 1) mod 0x4000 dwords, so a count of
// 0x3FFF makes a one-word packet. Indirect buffers are not followed.
template <typename Fn>
void WalkTopLevelPackets(std::span<const u32> words, Fn&& fn) {
    std::size_t i = 0;
    while (i < words.size()) {
        const u32 header = words[i];
        const u32 type = header >> 30;
        if (type == 2) {
            ++i;
            continue;
        }
        if (type != 3) {
            return;
        }
        const std::size_t body = (((header >> 16) & 0x3FFF) + 1) & 0x3FFF;
        if (i + 1 + body > words.size()) {
            return;
        }
        fn(words.subspan(i), (header >> 8) & 0xFF);
        i += 1 + body;
    }
}

} // namespace AmdGpu
