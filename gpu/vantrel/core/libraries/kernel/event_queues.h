// The kernel library's event-queue functions as the game calls them, and
// their registration in the GPU library's symbol table.
#pragma once

#include "common/types.h"
#include "core/libraries/kernel/equeue.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

// A queue as the kernel library names it; the low 32 bits are the handle.
using SceKernelEqueue = u64;

// The POSIX pair: -1 with the guest's errno on failure.
s32 posix_kqueue();
s32 posix_kevent(s32 queue, const OrbisKernelEvent* changes, s32 nchanges, OrbisKernelEvent* events, s32 nevents,
                 const OrbisKernelTimespec* timeout);

s32 sceKernelCreateEqueue(SceKernelEqueue* out, const char* name);
s32 sceKernelDeleteEqueue(SceKernelEqueue queue);
// timeout: microseconds, or null for no limit.
s32 sceKernelWaitEqueue(SceKernelEqueue queue, OrbisKernelEvent* events, s32 max, s32* out, const u32* timeout);
s32 sceKernelAddUserEvent(SceKernelEqueue queue, s32 ident);
s32 sceKernelAddUserEventEdge(SceKernelEqueue queue, s32 ident);
s32 sceKernelAddHRTimerEvent(SceKernelEqueue queue, s32 ident, const OrbisKernelTimespec* time, void* udata);
s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue queue, s32 ident);
s32 sceKernelAddTimerEvent(SceKernelEqueue queue, s32 ident, u32 microseconds, void* udata);
s32 sceKernelDeleteTimerEvent(SceKernelEqueue queue, s32 ident);
s32 sceKernelTriggerUserEvent(SceKernelEqueue queue, s32 ident, void* udata);
s32 sceKernelDeleteUserEvent(SceKernelEqueue queue, s32 ident);

// The record's fields; 0 for a null record.
void* sceKernelGetEventUserData(const OrbisKernelEvent* event);
u64 sceKernelGetEventId(const OrbisKernelEvent* event);
s32 sceKernelGetEventFilter(const OrbisKernelEvent* event);
s64 sceKernelGetEventData(const OrbisKernelEvent* event);

// Enters the 17 functions into the symbol table.
void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::Kernel
