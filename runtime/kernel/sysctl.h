// The few sysctl values the game asks for: kernel random bytes {1, 37}, the
// page size {6, 7} and the processor count {6, 3}. Any other name ends the
// process (status 21).
#pragma once

#include <cstddef>

#include "types.h"

extern "C" {
// Setting values is refused (errno 22); old_length is in bytes.
int guest_sysctl(const s32* name, u32 name_length, void* old_value, std::size_t* old_length, const void* new_value);
}
