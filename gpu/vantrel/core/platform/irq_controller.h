// Carries the GPU's interrupts from the command processor to the guest
// libraries' handlers.
#pragma once

#include <array>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string_view>

#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 0x40,
};

// Empty for an id without a name.
std::string_view NameOf(InterruptId irq);

// Process-wide through Common::Singleton<IrqController>; separate instances
// are independent.
class IrqController {
public:
    using Handler = std::function<void(InterruptId)>;

    // Adds a persistent handler keyed by `uid` (null is a key too). Fatal for
    // an invalid id or a key already registered for that id.
    void Register(InterruptId irq, Handler handler, void* uid);
    // Queues a handler that runs once, at the first signal after the ones
    // queued before it.
    void RegisterOnce(InterruptId irq, Handler handler);
    // Removes the persistent handler of `uid`, if there is one.
    void Unregister(InterruptId irq, void* uid);
    // The persistent handlers registered for the id.
    std::size_t HandlerCount(InterruptId irq);
    // Runs every persistent handler, then the oldest one-shot handler. The
    // handlers run on this thread with the id's lock held: they must not
    // register, unregister or signal the same id.
    void Signal(InterruptId irq);

private:
    static constexpr u32 kMaxId = 0x40;

    struct IrqContext {
        std::mutex mutex;
        std::map<void*, Handler> persistent_handlers;
        std::list<Handler> one_time_subscribers;
    };

    // All contexts exist from construction, so looking one up needs no lock.
    std::array<IrqContext, kMaxId + 1> contexts;
};

} // namespace Platform
