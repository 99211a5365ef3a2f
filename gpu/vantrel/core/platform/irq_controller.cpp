/*
 * Keeps persistent handlers by key and a queue of one-shot handlers for each interrupt id, both
 * guarded by that id's own mutex. Signal calls handlers while it holds the mutex, so another
 * thread that registers for the same id waits until they return, while other ids are unaffected.
 * Ids index the context array directly, which is why the range is asserted before each access.
 */
#include "core/platform/irq_controller.h"

#include "common/assert.h"
#include "common/enum_name.h"
#include "common/logging/log.h"

namespace Platform {

std::string_view NameOf(InterruptId irq) {
    return Common::EnumName(irq);
}

void IrqController::Register(InterruptId irq, Handler handler, void* uid) {
    ASSERT_MSG(static_cast<u32>(irq) <= kMaxId, "Invalid IRQ number");
    auto& ctx = contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.mutex};
    // try_emplace leaves an existing entry untouched and returns false, which the assert below
    // reports.
    const bool added = ctx.persistent_handlers.try_emplace(uid, std::move(handler)).second;
    ASSERT_MSG(added, "The handler is already registered!");
}

void IrqController::RegisterOnce(InterruptId irq, Handler handler) {
    ASSERT_MSG(static_cast<u32>(irq) <= kMaxId, "Invalid IRQ number");
    auto& ctx = contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.mutex};
    ctx.one_time_subscribers.push_back(std::move(handler));
}

void IrqController::Unregister(InterruptId irq, void* uid) {
    ASSERT_MSG(static_cast<u32>(irq) <= kMaxId, "Invalid IRQ number");
    auto& ctx = contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.mutex};
    ctx.persistent_handlers.erase(uid);
}

std::size_t IrqController::HandlerCount(InterruptId irq) {
    ASSERT_MSG(static_cast<u32>(irq) <= kMaxId, "Invalid IRQ number");
    auto& ctx = contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.mutex};
    return ctx.persistent_handlers.size();
}

void IrqController::Signal(InterruptId irq) {
    ASSERT_MSG(static_cast<u32>(irq) <= kMaxId, "Unexpected IRQ signaled");
    auto& ctx = contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.mutex};
    LOG_TRACE("Core", "IRQ signaled: {}", NameOf(irq));
    for (const auto& [uid, handler] : ctx.persistent_handlers) {
        handler(irq);
    }
    if (!ctx.one_time_subscribers.empty()) {
        // Taken off the queue before it runs. With two queued, this signal runs the first and the
        // next signal the second.
        const Handler handler = std::move(ctx.one_time_subscribers.front());
        ctx.one_time_subscribers.pop_front();
        handler(irq);
    }
}

} // namespace Platform
