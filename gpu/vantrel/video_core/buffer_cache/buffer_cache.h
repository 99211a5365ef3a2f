// The buffer cache: guest memory seen by the GPU. The whole 40-bit guest
// space is reserved as a few huge sparse buffers (arenas), so one guest
// address has one fixed offset in one arena; device memory is bound in
// blocks where the GPU needs it, and a GPU-visible page table holds the
// device address of every resident block. Small read-only ranges go through
// the stream buffer instead. CPU-modified pages are uploaded before use.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_link.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core {
class MemoryManager;
}
namespace KwCopy {
struct Item;
}
namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class PageManager;

// Bits of the runtime's toggle mask tested by the buffer cache (set = that
// optimisation off).
inline constexpr u64 kToggleSyncPretest = u64{1} << 6;
inline constexpr u64 kToggleDeferredUploads = u64{1} << 8;
inline constexpr u64 kToggleTexelMemo = u64{1} << 10;
inline constexpr u64 kToggleSmallCopyDefer = u64{1} << 14;
inline constexpr u64 kToggleFaultWindow = u64{1} << 16;
inline constexpr u64 kToggleRecordedHostCopy = u64{1} << 19;

// KW_FAULT_WINDOW in KiB (null when unset: 256 KiB): clamped to 4..1024 and
// rounded up to a power of two; the window in bytes. 4 KiB and less is off.
u64 FaultWindowFor(const char* setting);
// The setting, read once.
u64 FaultWindow();

// The lowest memory type index allowed by type_bits whose flags hold all of
// `wanted`.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 type_bits);

// Arena and block sizes for a device's limits.
struct ArenaGeometry {
    u64 arena_shift = 32;
    u64 arena_size = u64{1} << 32;
    u64 num_arenas = 256;
    u32 sparse_block_size = 0;
    u32 sparse_block_shift = 0;
    u32 blocks_per_arena = 0;
    u32 arena_block_shift = 0;

    // Every block of the 2^40-byte guest space.
    u64 TotalBlocks() const { return u64{blocks_per_arena} * num_arenas; }

    // Two arenas fit under the limit: 32, 31, else 30.
    static u64 ArenaShiftFor(u64 max_buffer_size);
    // Logs the arena size when it is below 4 GiB; a block size that is not
    // a power of two is fatal.
    static ArenaGeometry For(u64 max_buffer_size, u64 sparse_alignment);
};

class BufferCache {
public:
    using Backing = BufferBacking;
    using RangeSet = boost::icl::interval_set<u64>;

    struct ArenaBinds {
        Buffer* arena = nullptr;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };

    struct MissEntry {
        u64 address = 0;
        u32 size = 0;
        u64 generation = ~u64{0};
    };

    using CopyList = boost::container::small_vector<vk::BufferCopy, 4>;

    static constexpr u64 kStreamBufferSize = u64{128} << 20;
    static constexpr u64 kGdsBufferSize = u64{64} << 10;
    static constexpr u32 kMaxStreamedSize = 16384;
    static constexpr u32 kMemoEntries = 256;
    static constexpr u64 kDeferredBatchBytes = u64{1} << 20;
    static constexpr u64 kParallelUploadBytes = u64{2} << 20;
    static constexpr u64 kImagePieceBytes = u64{1} << 20;

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                AmdGpu::Liverpool* liverpool, TextureLink& texture_cache, PageManager& page_manager);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // The arena covering guest blocks first..last, made or widened as needed.
    Buffer* GetArena(u64 first_block, u64 last_block);
    // Makes blocks first..last of the arena resident (binds are queued).
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block);
    // Submits the queued binds and makes the coming submission wait for them.
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);

    // A buffer and the offset of address in it holding the range's current
    // guest bytes for the GPU.
    std::pair<Buffer*, u64> ObtainBuffer(u64 address, u32 size, bool is_written, bool is_texel_buffer);
    // The same, always from an arena: the range becomes resident.
    std::pair<Buffer*, u64> ObtainArenaBuffer(u64 address, u32 size, bool is_written, bool is_texel_buffer);
    // The range's current guest bytes for an image upload.
    std::pair<Buffer*, u64> ObtainBufferForImage(u64 address, u32 size);
    // Uploads the range's CPU-modified pages into buffer; true when an image
    // wrote the range instead.
    bool SynchronizeMemory(const Buffer* buffer, u64 address, u32 size, bool is_written, bool is_texel_buffer);
    // Brings every resident range up to date.
    void SynchronizeDmaBuffers();
    // Fills staging memory with the copies' guest bytes (now, or by host
    // copies that run before the next submission) and rewrites them for the
    // GPU copy into buffer. Null for an empty list.
    Buffer* UploadCopies(const Buffer* buffer, CopyList& copies, u64 total_size);
    // Runs the item in command order on the recorder thread, or on the pool.
    void SmallGuestCopy(const KwCopy::Item& item);
    static void RunGuestCopy(KwCopy::Item& item);

    // Writes the contents of the image that begins at address into the
    // buffer in the guest's layout, or fills HTile metadata as cleared.
    bool SynchronizeMemoryFromImage(const Buffer* buffer, u64 address, u32 size);

    // The CPU wrote, or is about to write, the range: its pages become
    // CPU-modified; GPU results in them are read back first (readbacks mode
    // other than 0).
    void InvalidateMemory(u64 address, u64 size, bool gpu_thread);
    // Brings the GPU's bytes of the range (widened to 512 KiB) into guest
    // memory; off the GPU side the command processor does it while the
    // caller waits.
    void ReadMemory(u64 address, u64 size, bool mark_cpu_modified, bool gpu_thread);
    // Downloads the GPU-written bytes of the range from the arena.
    void DownloadMemory(const Buffer* arena, u64 address, u64 size);
    // Opens the fault window around a CPU write fault at address.
    void ExtendWriteFault(u64 address);

    // Records a parse of the fault buffer, after making the ranges of
    // earlier parses resident.
    void ProcessFaultBuffer();
    // Makes the ranges that parses found since the last call resident, from
    // arenas; returns them.
    std::vector<FaultManager::Range> ObtainFaultedRanges();
    FaultManager& GetFaultManager() { return *fault_manager; }

    bool IsRegionGpuModified(u64 address, u64 size);
    bool IsRegionCpuModified(u64 address, u64 size);

    StreamBuffer& GetStreamBuffer() { return stream_buffer; }
    Buffer& GetGdsBuffer() { return gds_buffer; }
    Buffer& GetPageTableBuffer() { return *bda_pagetable_buffer; }
    const RangeSet& GpuWrittenRanges() const { return gpu_written_ranges; }
    u32 SparseBlockShift() const { return geometry.sparse_block_shift; }
    const ArenaGeometry& Geometry() const { return geometry; }
    const std::vector<Backing>& Backings() const { return backings.Entries(); }
    const std::vector<ArenaBinds>& PendingArenaBinds() const { return pending_arena_binds; }
    u64 ArenaCount() const { return arena_buffers.size(); }
    MemoryTracker& Tracker() { return *memory_tracker; }
    // The largest device allocation residency makes (the device's limit by
    // default; at least one block).
    void SetMaxAllocationSize(u64 bytes) { max_allocation_size = std::max<u64>(bytes, geometry.sparse_block_size); }
    // Slot of a texel-buffer range in the miss memo.
    static u32 MemoSlot(u64 address, u32 size);
    const MissEntry& MemoEntry(u32 slot) const { return image_miss_memo[slot]; }

private:
    Buffer& CreateArena(u64 cpu_address, u64 size);
    ArenaBinds& BindsOf(const Buffer* arena);
    void FillHtile(const Buffer* buffer, u64 offset, u64 size);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<MissEntry, kMemoEntries> image_miss_memo{};
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureLink& texture_cache;
    std::unique_ptr<MemoryTracker> memory_tracker;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    RangeSet gpu_written_ranges;
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_pagetable_buffer;
    std::array<Buffer*, 1024> arena_table{};
    ArenaGeometry geometry;
    std::deque<Buffer> arena_buffers;
    std::vector<ArenaBinds> pending_arena_binds;
    Vulkan::Semaphore bind_semaphore;
    IntervalList<Backing> backings;
    // Every device memory bound to an arena; freed at teardown.
    std::vector<vk::DeviceMemory> arena_memories;
    u32 sparse_memory_type = 0;
    u64 max_allocation_size = 0;
    s32 readbacks_mode = 1;
};

} // namespace VideoCore
