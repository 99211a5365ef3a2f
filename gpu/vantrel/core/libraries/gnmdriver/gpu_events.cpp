#include "core/libraries/gnmdriver/gpu_events.h"

#include <memory>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/platform/irq_controller.h"

namespace Libraries::GnmDriver {

namespace {

using Kernel::OrbisKernelEvent;
using Platform::InterruptId;

constexpr u64 kHighestInterrupt = static_cast<u64>(InterruptId::GfxEop);

// The interrupts that carry an event: the compute release-memory ones and
// the graphics end of pipe.
bool TriggersEvent(InterruptId irq) {
    const u32 n = static_cast<u32>(irq);
    return n <= static_cast<u32>(InterruptId::Compute6RelMem) || irq == InterruptId::GfxEop;
}

InterruptId InterruptOf(u64 id) { return static_cast<InterruptId>(static_cast<u32>(id)); }

} // namespace

s32 sceGnmAddEqEvent(s64 queue_handle, u64 id, void* udata) {
    GNM_LOG_CALLED();
    const std::shared_ptr<Kernel::EqueueInternal> queue = Kernel::GetEqueue(static_cast<u64>(queue_handle));
    if (!queue) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    if (id > kHighestInterrupt) {
        LOG_ERROR(kLogClass, "Event id {:#x} names no interrupt", id);
        return kErrorInvalidArgument;
    }
    Kernel::EqueueEvent event;
    event.event = {id, OrbisKernelEvent::GraphicsCore, OrbisKernelEvent::Add, 0, static_cast<s64>(id), udata};
    if (!queue->AddEvent(std::move(event))) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF; // deleted meanwhile
    }

    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    const InterruptId interrupt = InterruptOf(id);
    void* const key = queue.get();
    // The same id again: one handler per queue and interrupt.
    irq->Unregister(interrupt, key);
    // The handler does not keep the queue alive; the queue takes its handler
    // with it when the game deletes it without deleting the event first, so
    // that no interrupt runs it and its key is never another queue's.
    irq->Register(
        interrupt,
        [id, weak = std::weak_ptr<Kernel::EqueueInternal>(queue)](InterruptId raised) {
            ASSERT_MSG(raised == InterruptOf(id), "An unexpected IRQ occured");
            if (!TriggersEvent(raised)) {
                return;
            }
            if (const std::shared_ptr<Kernel::EqueueInternal> target = weak.lock()) {
                target->TriggerEvent(id, OrbisKernelEvent::GraphicsCore, reinterpret_cast<void*>(id));
            }
        },
        key);
    if (!queue->SetCloseHook(id, [irq, interrupt, key] { irq->Unregister(interrupt, key); })) {
        irq->Unregister(interrupt, key);
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    return 0;
}

s32 sceGnmDeleteEqEvent(s64 queue_handle, u64 id) {
    GNM_LOG_CALLED();
    const std::shared_ptr<Kernel::EqueueInternal> queue = Kernel::GetEqueue(static_cast<u64>(queue_handle));
    if (!queue) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    queue->RemoveEvent(id, OrbisKernelEvent::GraphicsCore);
    // An id above the interrupts was never connected.
    if (id <= kHighestInterrupt) {
        queue->RemoveCloseHook(id);
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(InterruptOf(id), queue.get());
    }
    return 0;
}

u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* event) {
    GNM_LOG_CALLED();
    return static_cast<u64>(Kernel::sceKernelGetEventData(event));
}

} // namespace Libraries::GnmDriver
