// The GPU library's fault handlers, asked in ascending priority by
// kwgpu_handle_fault from inside the runtime's signal handler.
#pragma once

#include <set>

#include "common/types.h"

namespace Core {

// Returns true when it repaired the cause, so the instruction can be retried.
using AccessViolationHandler = bool (*)(void* context, void* fault_address);

class SignalDispatch {
public:
    struct HandlerEntry {
        AccessViolationHandler handler;
        u32 priority;
        bool operator<(const HandlerEntry& other) const { return priority < other.priority; }
    };

    // One handler per priority: a later one at a taken priority is dropped.
    void RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    // Takes no lock: handlers are registered before the game runs.
    bool DispatchAccessViolation(void* context, void* fault_address) const;

private:
    std::set<HandlerEntry> handlers;
};

} // namespace Core
