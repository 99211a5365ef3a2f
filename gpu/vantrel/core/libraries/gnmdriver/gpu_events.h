// The graphics driver's events: a game's kernel event queue learns of the
// GPU's end-of-pipe and compute release-memory interrupts.
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

namespace Libraries::GnmDriver {

// Adds the event {ident id, filter GraphicsCore, data id, udata} to the queue
// and connects it to the interrupt numbered by the id's low 32 bits: 0,
// 0x80020009 when the handle names no queue, or 0x80D11000 for an id above
// 0x40, which names no interrupt. The same id again updates the event and
// keeps its one connection.
s32 sceGnmAddEqEvent(s64 queue, u64 id, void* udata);
// Removes the event and its connection; 0 whether or not it was there, or
// 0x80020009 when the handle names no queue.
s32 sceGnmDeleteEqEvent(s64 queue, u64 id);
// The event record's data: for the driver's own events, the id.
u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* event);

} // namespace Libraries::GnmDriver
