/*
 * Checks how interrupt signals are handed to registered handlers. Persistent handlers are held per
 * interrupt id and owner key and run on every signal until removed; one-shot handlers queue up
 * without a key, and each signal uses up one, after the persistent ones. The tests register named
 * recorders, send signals and compare the resulting call list, so order and count are checked
 * together. Misuse ends the process, so those cases run in a child whose status and error text are
 * examined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/irq_controller.h"
#include "process.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;

// Each handler appends "name:id" to the shared list, with the id as a number: "first:8" is a
// GfxFlip signal. Handlers keep a pointer to the recorder, so it must be alive at every signal.
struct Recorder {
    std::vector<std::string> calls;
    IrqController::Handler Make(std::string name) {
        return [this, name](InterruptId irq) { calls.push_back(name + ":" + std::to_string(static_cast<int>(irq))); };
    }
};

TEST(IrqController, OneShotHandlersRunOnePerSignalOldestFirst) {
    IrqController irq;
    Recorder r;
    irq.RegisterOnce(InterruptId::GfxFlip, r.Make("first"));
    irq.RegisterOnce(InterruptId::GfxFlip, r.Make("second"));
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"first:8"}));
    irq.Signal(InterruptId::GfxFlip);
    // This third signal finds the one-shot queue empty and adds no call.
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"first:8", "second:8"}));
}

TEST(IrqController, PersistentHandlersRunOnEverySignalBeforeTheOneShot) {
    IrqController irq;
    Recorder r;
    int queue = 0;
    // Registered first yet expected last in the first signal, which shows that the order comes
    // from the kind of handler and not from the time of registration.
    irq.RegisterOnce(InterruptId::GpuIdle, r.Make("once"));
    // A null owner is a key like any other and can stand beside &queue.
    irq.Register(InterruptId::GpuIdle, r.Make("driver"), nullptr);
    irq.Register(InterruptId::GpuIdle, r.Make("queue"), &queue);
    irq.Register(InterruptId::GfxEop, r.Make("eop"), &queue); // another id, same key
    irq.Signal(InterruptId::GpuIdle);
    irq.Signal(InterruptId::GpuIdle);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"driver:9", "queue:9", "once:9", "driver:9", "queue:9"}));
}

TEST(IrqController, UnregisterRemovesOnlyThatOwnersHandler) {
    IrqController irq;
    Recorder r;
    int a = 0, b = 0;
    irq.Register(InterruptId::GfxEop, r.Make("a"), &a);
    irq.Register(InterruptId::GfxEop, r.Make("b"), &b);
    irq.Register(InterruptId::GpuIdle, r.Make("a-idle"), &a);
    irq.Unregister(InterruptId::GfxEop, &a);
    irq.Unregister(InterruptId::GfxEop, &a);      // no longer there: silent
    irq.Unregister(InterruptId::Compute3RelMem, &b); // never registered: silent
    irq.Signal(InterruptId::GfxEop);
    irq.Signal(InterruptId::GpuIdle);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"b:64", "a-idle:9"}));
    // The key can be registered again once removed.
    irq.Register(InterruptId::GfxEop, r.Make("a2"), &a);
    irq.Signal(InterruptId::GfxEop);
    // Two calls from before plus b and a2 from this signal. Only the number is checked, not which
    // of the two ran first.
    EXPECT_EQ(r.calls.size(), 4u);
}

TEST(IrqController, SignalWithoutHandlersDoesNothing) {
    IrqController irq;
    irq.Signal(InterruptId::Compute6RelMem);
    EXPECT_EQ(Platform::NameOf(InterruptId::Compute6RelMem), "Compute6RelMem");
    EXPECT_EQ(Platform::NameOf(static_cast<InterruptId>(7)), "");
}

TEST(IrqController, MisuseStops) {
    struct Case {
        const char* what;
        void (*fn)(IrqController&);
        const char* message;
    };
    // The first case repeats both id and key, as either one alone may recur. 0x41 is one above
    // GfxEop, 64, and is already refused.
    const Case cases[] = {
        {"register twice",
         [](IrqController& irq) {
             irq.Register(InterruptId::GpuIdle, [](InterruptId) {}, nullptr);
             irq.Register(InterruptId::GpuIdle, [](InterruptId) {}, nullptr);
         },
         "Assertion Failed!\nThe handler is already registered!"},
        {"register invalid", [](IrqController& irq) { irq.Register(static_cast<InterruptId>(0x41), [](InterruptId) {}, nullptr); },
         "Assertion Failed!\nInvalid IRQ number"},
        {"unregister invalid", [](IrqController& irq) { irq.Unregister(static_cast<InterruptId>(0x41), nullptr); },
         "Assertion Failed!\nInvalid IRQ number"},
        {"signal invalid", [](IrqController& irq) { irq.Signal(static_cast<InterruptId>(0x100)); },
         "Assertion Failed!\nUnexpected IRQ signaled"},
    };
    for (const auto& c : cases) {
        // The controller is built inside the child. Had the misuse gone unnoticed, the child would
        // return 0 instead of the 23 expected below.
        const auto r = kwtest::run_in_child([&c] {
            IrqController irq;
            c.fn(irq);
            return 0;
        });
        EXPECT_EQ(r.status, 23) << c.what;
        // Only the end of the error text is compared, so whatever the log puts before the message
        // does not matter.
        EXPECT_TRUE(r.err.ends_with(std::string(": ") + c.message +
                                    "\nSTOP: GPU library assertion failed (see GPU log above)\n"))
            << c.what << ": " << r.err;
    }
}

} // namespace
