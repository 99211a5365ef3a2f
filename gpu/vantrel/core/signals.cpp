/*
 * Offers a fault to the registered handlers from the lowest priority number up and stops at the
 * first that returns true; kwgpu_handle_fault gives 1 for that and 0 when none did.
 */
#include "core/signals.h"

#include "common/singleton.h"
#include "kwgpu.h"

namespace Core {

void SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    handlers.insert({handler, priority});
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    for (const HandlerEntry& entry : handlers) {
        if (entry.handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core

extern "C" int kwgpu_handle_fault(void* context, void* fault_address) {
    return Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(context, fault_address) ? 1 : 0;
}
