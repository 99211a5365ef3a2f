// The prepareFlip packet that the game's library writes into the last 64
// dwords of a submit-and-flip's last DCB, and its rewrite into packets that
// make the command processor write the display buffer's label and raise the
// flip interrupt, followed by what the game asked for.
#pragma once

#include "common/types.h"

namespace Libraries::GnmDriver {

// The packet's length in dwords, and its NOP header: its body fills the remaining 63 dwords.
inline constexpr u32 kFlipPacketDwords = 64;
inline constexpr u32 kPrepareFlipHeader = 0xC03E1000;

// The payload types (dword 1).
enum class FlipPayload : u32 {
    FlipOnly = 0x68750777,
    FlipWithLabel = 0x68750778,        // and WRITE_DATA of the game's label
    FlipWithEopLabel = 0x68750781,     // and an end-of-pipe label write with interrupt
    FlipWithEopInterrupt = 0x68750780, // and an end-of-pipe interrupt
};

// The NOP payload on which the command processor raises GfxFlip.
inline constexpr u32 kFlipMarker = 0x68750776;

// Rewrites the 64-dword packet at `packet` in place. Dwords 0-4 become a
// WRITE_DATA of 1 to `label_address` (the display buffer's label) for every
// payload type; the four known types also get the flip NOP and their tail,
// another type keeps the rest as the game wrote it.
void PatchFlipRequest(u32* packet, u64 label_address);

} // namespace Libraries::GnmDriver
