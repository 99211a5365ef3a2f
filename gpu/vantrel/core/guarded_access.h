// Guest memory touched with the runtime's fault handler told to come back
// here: a page without access, or a range unmapped meanwhile, makes the call
// answer false instead of stopping the process.
#pragma once

#include <setjmp.h>

#include <cstddef>

#include "runtime_interface.h"

namespace Core {

// Copies `size` guest bytes at `source` to `destination`; false when a byte
// could not be read (the destination then holds what was read before).
bool GuardedRead(void* destination, const void* source, std::size_t size);

// Runs `body` under the guard; false when it faulted. Kept out of line so
// that the jump buffer outlives every access the body makes.
template <typename Body>
[[gnu::noinline]] bool RunGuarded(Body&& body) {
    sigjmp_buf* volatile outer = runtime_fault_recover;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        runtime_fault_recover = outer;
        return false;
    }
    runtime_fault_recover = &jump;
    body();
    asm volatile("" : : : "memory");
    runtime_fault_recover = outer;
    return true;
}

} // namespace Core
