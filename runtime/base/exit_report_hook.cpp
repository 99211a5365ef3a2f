/*
 * Keeps one atomic function pointer; runtime_report loads it once, so the pointer tested is the
 * pointer called.
 */
#include "exit_report_hook.h"

#include <atomic>

#include "runtime_interface.h"

namespace {
std::atomic<void (*)()> installed_report{nullptr};
}

void runtime_set_exit_report(void (*report)()) { installed_report.store(report); }

extern "C" void runtime_report() {
    if (void (*report)() = installed_report.load()) {
        report();
    }
}
