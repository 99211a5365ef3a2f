/*
 * Reads and changes the registers saved in an x86-64 Linux signal context; a changed value takes
 * effect when the handler returns and the context is restored.
 */
#include "common/signal_context.h"

#include <ucontext.h>

namespace Common {
namespace {

greg_t Register(void* context, int index) { return static_cast<ucontext_t*>(context)->uc_mcontext.gregs[index]; }

} // namespace

void* GetRip(void* context) { return reinterpret_cast<void*>(Register(context, REG_RIP)); }

void SetRip(void* context, void* rip) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(rip);
}

void SetGpr(void* context, Gpr reg, u64 value) {
    // Anything but Rdi goes to R10, so a new Gpr value needs its own case.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[reg == Gpr::Rdi ? REG_RDI : REG_R10] =
        static_cast<greg_t>(value);
}

bool IsWriteError(void* context) { return (Register(context, REG_ERR) & 0x2) != 0; }

bool IsExecuteError(void* context) { return (Register(context, REG_ERR) & 0x10) != 0; }

} // namespace Common
