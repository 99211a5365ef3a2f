// Fields of the ucontext_t that a signal handler receives.
#pragma once

#include "common/types.h"

namespace Common {

void* GetRip(void* context);
// Resumes the interrupted thread at rip.
void SetRip(void* context, void* rip);
// The general registers a fault handler may set before resuming.
enum class Gpr { Rdi, R10 };
void SetGpr(void* context, Gpr reg, u64 value);
// Bit 1 of the page-fault error code: the access was a write.
bool IsWriteError(void* context);
// Bit 4 of the page-fault error code: the access was an instruction fetch.
bool IsExecuteError(void* context);

} // namespace Common
