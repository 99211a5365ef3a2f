/*
 * Links guest memory, whose mappings the runtime knows, to one registered client. The map, unmap
 * and invalidate hooks take a counted ClientUse of the process-wide manager before they call the
 * client. SetRasterizer swaps the client under client_mutex and then waits for the uses counted
 * under the old binding. Reads cut a range at region borders and put zeros where nothing can be
 * read. Writes are journaled, stored through the installed backing write and, when larger than 8
 * bytes, reported to the client.
 */
#include "core/memory.h"

#include <setjmp.h>

#include <algorithm>
#include <cstring>

#include "common/singleton.h"
#include "core/guarded_access.h"
#include "kw_copy.h"
#include "kw_stats.h"
#include "kw_write_log.h"
#include "runtime_interface.h"

namespace Core {

namespace {

constexpr u64 kHostPage = 0x1000;

// A mapped piece: in one go, and after a fault page by page so that only the
// pages that cannot be read become zeros.
void CopyMapped(u64 address, u8* destination, u64 length) {
    if (GuardedRead(destination, reinterpret_cast<const u8*>(address), length)) {
        return;
    }
    for (u64 done = 0; done < length;) {
        const u64 at = address + done;
        // Runs to the end of at's host page, capped by what is left. For at = 0x1234 that is
        // 0x2000 - 0x1234 = 0xDCC bytes, so the following pieces start on page borders.
        const u64 piece = std::min(length - done, (at | (kHostPage - 1)) + 1 - at);
        if (!GuardedRead(destination + done, reinterpret_cast<const u8*>(at), piece)) {
            std::memset(destination + done, 0, piece);
        }
        done += piece;
    }
}

MemoryManager& Manager() {
    return *Common::Singleton<MemoryManager>::Instance();
}

} // namespace

void CopyGuestRange(u64 address, u8* destination, u64 length) {
    while (length > 0) {
        u64 start = 0;
        u64 end = 0;
        s32 mapped = 0;
        u64 piece = length;
        // Requiring end > address keeps piece above zero, without which the loop would not
        // advance.
        if (runtime_memory_region(address, &start, &end, &mapped) && end > address) {
            piece = std::min(length, end - address);
        } else {
            mapped = 0;
        }
        if (mapped) {
            CopyMapped(address, destination, piece);
        } else {
            std::memset(destination, 0, piece);
        }
        address += piece;
        destination += piece;
        length -= piece;
    }
}

void GpuMapHook(u64 address, u64 size) {
    const MemoryManager::ClientUse use{Manager()};
    if (GuestMemoryClient* const client = use.Client()) {
        client->RegisterMemory(address, size);
        client->MapMemory(address, size);
    }
}

void GpuUnmapHook(u64 address, u64 size) {
    const MemoryManager::ClientUse use{Manager()};
    if (GuestMemoryClient* const client = use.Client()) {
        client->UnmapMemory(address, size);
    }
}

void GpuInvalidateHook(u64 address, u64 size) {
    Manager().InvalidateMemory(address, size);
}

// The count and the client are taken under the mutex that SetRasterizer holds while it changes
// both, so a use is counted under the generation whose client it reads.
MemoryManager::ClientUse::ClientUse(MemoryManager& manager_) : manager{manager_} {
    std::scoped_lock lock{manager.client_mutex};
    generation = manager.generation;
    manager.uses[generation & 1].fetch_add(1, std::memory_order_relaxed);
    client = manager.rasterizer.load(std::memory_order_relaxed);
}

MemoryManager::ClientUse::~ClientUse() {
    std::atomic<u32>& count = manager.uses[generation & 1];
    // fetch_sub returns the value before the subtraction, so 1 means the last use of this parity.
    // The release pairs with the acquire loads in SetRasterizer.
    if (count.fetch_sub(1, std::memory_order_release) == 1) {
        count.notify_all();
    }
}

void MemoryManager::SetRasterizer(GuestMemoryClient* rasterizer_) {
    // Held through the wait at the end: with two counters, another binding meanwhile would send
    // new uses to the count being waited on.
    std::scoped_lock bind{bind_mutex};
    GuestMemoryClient* old = nullptr;
    u64 old_generation = 0;
    {
        // Released before the hooks are installed, because the mappings replayed during that call
        // run GpuMapHook, whose ClientUse locks this mutex.
        std::scoped_lock lock{client_mutex};
        old = rasterizer.exchange(rasterizer_, std::memory_order_acq_rel);
        old_generation = generation++;
    }
    // A null client (the renderer going away) takes the hooks down.
    if (rasterizer_) {
        runtime_memory_set_gpu_hooks(GpuMapHook, GpuUnmapHook, GpuInvalidateHook);
    } else {
        runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    }
    if (!old || old == rasterizer_) {
        return;
    }
    // Hooks that read the old client may still run. A hook running on this
    // thread (a client that unbinds itself from inside a hook) would wait
    // for itself; none does.
    std::atomic<u32>& count = uses[old_generation & 1];
    for (u32 now = count.load(std::memory_order_acquire); now != 0; now = count.load(std::memory_order_acquire)) {
        count.wait(now, std::memory_order_acquire);
    }
}

void MemoryManager::InvalidateMemory(u64 address, u64 size) {
    const ClientUse use{*this};
    if (GuestMemoryClient* const client = use.Client()) {
        client->InvalidateMemory(address, size, false);
    }
}

u64 MemoryManager::ClampRangeSize(u64 address, u64 size) {
    return runtime_memory_clamp(address, size);
}

void MemoryManager::CopySparseMemory(u64 address, u8* destination, u64 size) {
    if (size >= kSparseSplitSize && KwCopy::Enabled()) {
        // Rounds up: 0x210000 bytes make 5 chunks, and the min below cuts the last one to 0x10000.
        const u64 chunks = (size + kSparseChunkSize - 1) / kSparseChunkSize;
        KwCopy::ParallelFor(chunks, [&](u64 i) {
            const u64 offset = i * kSparseChunkSize;
            CopyGuestRange(address + offset, destination + offset, std::min(size, offset + kSparseChunkSize) - offset);
        });
        return;
    }
    CopyGuestRange(address, destination, size);
}

bool MemoryManager::TryWriteBacking(void* address, const void* data, u64 size) {
    KwWriteLog::Note(reinterpret_cast<u64>(address), data, size, KwWriteLog::Source::Backing);
    const BackingWrite write = backing_write.load(std::memory_order_acquire);
    bool ok = true;
    if (!write) {
        std::memcpy(address, data, size);
    } else {
        ok = write(reinterpret_cast<u64>(address), data, size) != 0;
    }
    // Labels and fences (8 bytes and less) never touch images.
    if (ok && size > 8) {
        const ClientUse use{*this};
        if (GuestMemoryClient* const client = use.Client()) {
            client->NoteBackingWrite(reinterpret_cast<u64>(address), size);
        }
    }
    return ok;
}

void MemoryManager::SetBackingWrite(BackingWrite write) {
    backing_write.store(write, std::memory_order_release);
}

} // namespace Core
