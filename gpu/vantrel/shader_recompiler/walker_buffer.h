// The process's executable buffer of resource-table walkers: generated or
// reloaded x86-64 code is copied in once and stays at its address for the
// life of the process.
#pragma once

#include "common/types.h"

namespace Shader {

// Copies size bytes of machine code into the walker buffer and returns the
// copy's entry address; null for an empty code or when the system refuses
// the memory. Safe from any thread.
void* RegisterWalkerCode(const void* code, u64 size);

} // namespace Shader
