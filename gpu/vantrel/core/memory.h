// The GPU side's bridge to guest memory that the runtime owns. Its backing
// write stores GPU results into guest memory past the guest's page
// protections; the shared library routes it to the runtime's, the core's own
// default is a plain store (programs without a runtime).
#pragma once

#include <atomic>

#include "common/types.h"

namespace Core {

class MemoryManager {
public:
    // 1 when every byte was written, 0 otherwise (the runtime's form).
    using BackingWrite = int (*)(u64 address, const void* source, u64 length);

    // Journals the write, then writes through the backing write; true when
    // every byte was written.
    bool TryWriteBacking(void* address, const void* data, u64 size);

    // Installs the backing write; null restores the plain store.
    void SetBackingWrite(BackingWrite write);

private:
    std::atomic<BackingWrite> backing_write{nullptr};
};

} // namespace Core
