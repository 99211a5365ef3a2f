// Fields of the ucontext_t that a signal handler receives.
#pragma once

namespace Common {

void* GetRip(void* context);
// Bit 1 of the page-fault error code: the access was a write.
bool IsWriteError(void* context);
// Bit 4 of the page-fault error code: the access was an instruction fetch.
bool IsExecuteError(void* context);

} // namespace Common
