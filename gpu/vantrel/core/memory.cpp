#include "core/memory.h"

#include <cstring>

#include "kw_write_log.h"

namespace Core {

bool MemoryManager::TryWriteBacking(void* address, const void* data, u64 size) {
    KwWriteLog::Note(reinterpret_cast<u64>(address), data, size, KwWriteLog::Source::Backing);
    const BackingWrite write = backing_write.load(std::memory_order_acquire);
    if (!write) {
        std::memcpy(address, data, size);
        return true;
    }
    return write(reinterpret_cast<u64>(address), data, size) != 0;
}

void MemoryManager::SetBackingWrite(BackingWrite write) {
    backing_write.store(write, std::memory_order_release);
}

} // namespace Core
