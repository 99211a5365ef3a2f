// CPU threads of the game that wait for a GPU label sleep here instead of
// spinning; the command processor's guest writes wake them.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace KwLabelWait {

// Called after a fence or WRITE_DATA write of guest memory: wakes the
// waiters when the write covers the watched label, or when more than one
// thread waits (their labels may differ). Any thread, several at once.
void Written(const void* address, std::size_t size);

struct Counts {
    u64 waits = 0;
    u64 wakeups = 0;
    u64 satisfied_timeouts = 0;
    u64 covering_writes = 0;
};
Counts Read();

} // namespace KwLabelWait
