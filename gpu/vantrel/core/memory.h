// The GPU side's bridge to guest memory that the runtime owns. Its backing
// write stores GPU results into guest memory past the guest's page
// protections; the shared library routes it to the runtime's, the core's own
// default is a plain store (programs without a runtime). Every question about
// the guest's mappings is asked of the runtime when it comes up: the bridge
// keeps no table.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "common/types.h"

namespace Core {

// What the bridge tells the renderer about guest mappings; the rasterizer
// implements it and guards its own state (the hooks run on game threads).
class GuestMemoryClient {
public:
    virtual ~GuestMemoryClient() = default;
    virtual void RegisterMemory(u64 address, u64 size) = 0;
    virtual void MapMemory(u64 address, u64 size) = 0;
    virtual void UnmapMemory(u64 address, u64 size) = 0;
    // cpu_only false: the range counts as written by the CPU.
    virtual void InvalidateMemory(u64 address, u64 size, bool cpu_only) = 0;
    // A backing write of more than 8 bytes: images over the range changed.
    virtual void NoteBackingWrite(u64 address, u64 size) = 0;
};

// Sparse copies from this size up are split into chunks over the copy pool.
inline constexpr u64 kSparseSplitSize = 0x200000;
inline constexpr u64 kSparseChunkSize = 0x80000;

// Copies length bytes of guest memory at address into destination; bytes
// outside mapped guest memory, and pages that cannot be read, become zeros.
void CopyGuestRange(u64 address, u8* destination, u64 length);

// The runtime's guest-memory hooks.
void GpuMapHook(u64 address, u64 size);
void GpuUnmapHook(u64 address, u64 size);
void GpuInvalidateHook(u64 address, u64 size);

class MemoryManager {
public:
    // 1 when every byte was written, 0 otherwise (the runtime's form).
    using BackingWrite = int (*)(u64 address, const void* source, u64 length);

    // Stores the client and registers the hooks; the runtime replays every
    // existing mapping before this returns. Null takes the hooks down again.
    // A client replaced or removed is waited for: once this returns, no hook
    // that read it still runs, and none reaches it afterwards.
    void SetRasterizer(GuestMemoryClient* rasterizer);
    GuestMemoryClient* Rasterizer() const { return rasterizer.load(std::memory_order_acquire); }

    // A hook's use of the client, counted under the binding it reads: an
    // unbinding either came first (the use sees null) or waits for it.
    class ClientUse {
    public:
        explicit ClientUse(MemoryManager& manager);
        ~ClientUse();
        ClientUse(const ClientUse&) = delete;
        ClientUse& operator=(const ClientUse&) = delete;
        GuestMemoryClient* Client() const { return client; }

    private:
        MemoryManager& manager;
        GuestMemoryClient* client;
        u64 generation;
    };

    void InvalidateMemory(u64 address, u64 size);
    // Bytes from address, at most size, in consecutive mapped guest memory.
    u64 ClampRangeSize(u64 address, u64 size);
    // Never fails: what is not mapped reads as zeros.
    void CopySparseMemory(u64 address, u8* destination, u64 size);

    // Journals the write, then writes through the backing write; true when
    // every byte was written.
    bool TryWriteBacking(void* address, const void* data, u64 size);

    // Installs the backing write; null restores the plain store.
    void SetBackingWrite(BackingWrite write);

private:
    std::atomic<BackingWrite> backing_write{nullptr};
    std::atomic<GuestMemoryClient*> rasterizer{nullptr};
    // The client's number and the uses by its parity change under the
    // mutex: an unbinding waits for the old client's count only, which new
    // uses never raise. Bindings come one at a time.
    std::mutex client_mutex;
    std::mutex bind_mutex;
    u64 generation = 0;
    std::array<std::atomic<u32>, 2> uses{};
};

} // namespace Core
