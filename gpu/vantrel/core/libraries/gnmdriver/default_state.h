// The default GPU state: the constant register lists that reset the hardware
// and context state before a game draws, the packet the submission path sends
// ahead of each frame, and the entry points that lay the lists out in the
// game's command buffers.
#pragma once

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

// The hardware-state list sent whole (its leading CLEAR_STATE included) before
// the first submission of a frame: 117 dwords below SDK 0x2000000, 120 up to
// 0x4000000 and 126 from there on (133 and 136 on a Neo console).
std::span<const u32> DefaultStatePacket(u32 compiled_sdk_version, bool neo);

// The context-state block that the "internal" entries choose by SDK version:
// 32 dwords below 0x4000000, else 256.
u32 DefaultContextStateSize(u32 compiled_sdk_version);

// Entry points. Each takes the command buffer and the block size in dwords
// and returns the dwords it laid out, or 0 (writing nothing) for a size it
// refuses or a null buffer.
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalSize();
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);

} // namespace Libraries::GnmDriver
