// Runs the buffer cache on the device in a fresh process, over guest memory
// that the probe maps at a fixed address below 2^40 and lists in the fake
// runtime. Page watches are recorded instead of changing host protection.
// Prints "name value" facts.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "fake_runtime.h"
#include "kw_copy.h"
#include "kw_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "vk_probe_facts.h"
#include "watch_fakes.h"

namespace {

using probe::Fact;
using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryType;

// The base is 2^36, and the 16 MiB from there hold the ranges that the scenarios compare with
// guest bytes. Scenarios that need unmapped addresses use numbers far above it.
constexpr u64 kGuestBase = 0x10'0000'0000;
constexpr u64 kGuestSize = 16 << 20;

// The texture cache as the buffer cache sees it: metadata and one image
// registered by the scenario; the calls are counted.
struct FakeTextures final : VideoCore::TextureLink {
    // A scenario raises this to tell the cache that the set of images has changed, so an earlier
    // search result no longer counts.
    u64 generation = 0;
    // All ones serves as "not set", as no scenario asks for that address. A scenario turns the
    // metadata or the image on by storing a real address.
    u64 htile_address = ~u64{0};
    u64 image_address = ~u64{0};
    VideoCore::TexelImage image;
    u32 finds = 0;
    u32 touches = 0;
    u32 tiles = 0;
    u32 tiled_copies = 0;
    u32 readbacks = 0;

    // Nothing is read back, so the cache goes on with whatever bytes the guest and the GPU buffers
    // already hold.
    void ResolveReadbacks(u64, u64, bool, VideoCore::ReadbackSource) override { ++readbacks; }
    u64 ImageGeneration() const override { return generation; }
    // Only the exact start address counts as metadata. An address inside the HTile range gives -1
    // like any other.
    s64 MetadataAt(u64 address) const override {
        return address == htile_address ? static_cast<s64>(VideoCore::MetaType::HTile) : -1;
    }
    // Matches on the start address alone and ignores the size. The id 7 is arbitrary, since the
    // calls that take an id here ignore it. Each search is counted, found or not, which is what
    // the memo checks in Texel measure.
    u32 FindImageFromRange(u64 address, u64, bool) override {
        ++finds;
        return address == image_address ? 7 : kNoImage;
    }
    VideoCore::TexelImage DescribeImage(u32) override { return image; }
    void TouchImage(u32) override { ++touches; }
    // tiles adds up over calls, while tiled_copies keeps the number from the latest call. The
    // image stays untouched, so a scenario can check the requested copies but not the pixels.
    void TileImage(u32, std::span<vk::BufferImageCopy> copies, const Buffer&, u64) override {
        ++tiles;
        tiled_copies = static_cast<u32>(copies.size());
    }
};

struct Rig {
    explicit Rig(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler), page_manager(&target),
          cache(instance, scheduler, runtime, nullptr, textures, page_manager) {
        // The rasterizer's hook: the submission itself waits for the guest
        // bytes that host copies and pool jobs put into staging.
        scheduler.submit_hook = [this](Vulkan::SubmitInfo& info) {
            // Barriers still held back by the runtime are flushed before the submission goes out.
            // The wait count is then taken before and after the cache's call, so waits_added grows
            // just by what the cache itself appended.
            runtime.FlushBarriers();
            const u32 before = info.num_wait_semas;
            cache.SubmitPendingArenaBinds(info);
            waits_added += info.num_wait_semas - before;
        };
    }
    // The last Finish may still submit work that depends on pending binds, so the hook has to be
    // in place for it. It is cleared afterwards because it captures this rig, and the scheduler is
    // destroyed later than the cache the hook uses.
    ~Rig() {
        scheduler.Finish();
        scheduler.submit_hook = {};
    }

    // The buffer's bytes at offset as the GPU sees them after all work
    // recorded so far.
    std::vector<u8> Read(const Buffer* buffer, u64 offset, u64 size) {
        // The readback buffer is a local, so the copy into it must be finished before this method
        // returns. Finish below sees to that.
        Buffer readback(instance, 0, size, MemoryType::HostCached, "Readback");
        const vk::BufferCopy copy{offset, 0, size};
        runtime.CopyBuffer(buffer, &readback, std::span(&copy, 1));
        // Makes the copied bytes available to host reads. Waiting for the GPU alone does not do
        // so, and cached host memory needs the Invalidate as well.
        scheduler.Record([](vk::CommandBuffer cmdbuf) { probe::HostBarrier(cmdbuf); });
        scheduler.Finish();
        readback.Invalidate(0, size);
        // The bytes are copied out because the mapping ends with the local buffer.
        return {readback.Mapped().begin(), readback.Mapped().end()};
    }

    // Guest addresses are valid host pointers in this process, as MapGuest maps them one to one.
    // The range must therefore lie inside that mapping.
    bool SameAsGuest(const Buffer* buffer, u64 offset, u64 address, u64 size) {
        const std::vector<u8> bytes = Read(buffer, offset, size);
        return std::memcmp(bytes.data(), reinterpret_cast<const void*>(address), size) == 0;
    }

    // The order of the members matters. They are built from top to bottom and destroyed in
    // reverse, so the cache, which is given the scheduler, runtime, textures and page manager,
    // comes after them and goes first. The page manager likewise follows the target whose address
    // it takes.
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    WatchFakes::ProtectRecorder protect;
    WatchFakes::FaultTarget target;
    VideoCore::PageManager page_manager;
    FakeTextures textures;
    BufferCache cache;
    u32 waits_added = 0;
};

bool MapGuest() {
    // The flag makes the call fail rather than replace an existing mapping. Kernels that do not
    // know it treat the address as a hint and may map elsewhere, so the result is compared with
    // the wanted address and not just with MAP_FAILED.
    void* at = mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(kGuestBase)) {
        std::printf("guest_map_failed 1\n");
        return false;
    }
    u8* bytes = static_cast<u8*>(at);
    for (u64 i = 0; i < kGuestSize; ++i) {
        // Adding the page number makes neighbouring pages differ, so a copy from the wrong page is
        // noticed. The byte at 0x3000 is 3, because 0x3000 * 7 has a zero low byte. The pattern
        // repeats after 256 pages, or 1 MiB, so an error of exactly that distance would go unseen.
        bytes[i] = static_cast<u8>((i * 7 + (i >> 12)) & 0xFF);
    }
    FakeRuntime::regions = {{kGuestBase, kGuestBase + kGuestSize, true}};
    return true;
}

// Device calls the probe counts or fails.
u32 memory_allocations = 0;
PFN_vkAllocateMemory forward_allocate = nullptr;
// VK_SUCCESS means "pass the call on". Any other value is returned in place of a real bind.
VkResult forced_bind_result = VK_SUCCESS;
PFN_vkQueueBindSparse forward_bind = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CountAllocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                             const VkAllocationCallbacks* callbacks, VkDeviceMemory* memory) {
    // Counts attempts, including ones the driver refuses.
    ++memory_allocations;
    return forward_allocate(device, info, callbacks, memory);
}

VKAPI_ATTR VkResult VKAPI_CALL FailBind(VkQueue queue, uint32_t count, const VkBindSparseInfo* infos, VkFence fence) {
    if (forced_bind_result != VK_SUCCESS) {
        return forced_bind_result;
    }
    return forward_bind(queue, count, infos, fence);
}

// Call this once per process, after the instance exists and before a Rig is made. The dispatcher's
// real functions must already be loaded to be saved here. A second call would save CountAllocate
// as its own target and recurse without end.
void InterceptDevice() {
    forward_allocate = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateMemory;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateMemory = CountAllocate;
    forward_bind = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueBindSparse;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueBindSparse = FailBind;
}

// The counter runs for the whole process, so callers take the difference between two readings.
u64 Uploaded() {
    return KwStats::Read(KwStats::buffer_upload_bytes);
}

int Geometry(const Vulkan::Instance& instance) {
    Rig rig(instance);
    const auto& g = rig.cache.Geometry();
    Fact("arena_shift", g.arena_shift);
    Fact("block_size", g.sparse_block_size);
    // The table must hold one 8-byte entry for each block of the address space.
    Fact("table_size_ok", rig.cache.GetPageTableBuffer().SizeBytes() == g.TotalBlocks() * 8);
    // The table is sampled at its first and last MiB instead of being read whole. The tail shows
    // that clearing reached the end.
    const std::vector<u8> head = rig.Read(&rig.cache.GetPageTableBuffer(), 0, 1 << 20);
    const u64 tail_offset = rig.cache.GetPageTableBuffer().SizeBytes() - (1 << 20);
    const std::vector<u8> tail = rig.Read(&rig.cache.GetPageTableBuffer(), tail_offset, 1 << 20);
    bool zero = true;
    for (const u8 b : head) {
        zero = zero && b == 0;
    }
    for (const u8 b : tail) {
        zero = zero && b == 0;
    }
    Fact("table_zero", zero);
    return 0;
}

int Residency(const Vulkan::Instance& instance) {
    InterceptDevice();
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    // Block ranges include both ends, so this arena request covers ten blocks. Their guest
    // addresses are used only as numbers; the scenario maps no guest memory.
    Buffer* arena = cache.GetArena(10, 19);
    cache.EnsureResident(arena, 12, 14);
    // The list may be empty, and indexing it then would be invalid, hence the test before reading
    // the first entry. This has to be read before Flush, which submits the pending binds through
    // the hook.
    Fact("first_binds", cache.PendingArenaBinds().empty() ? 0 : cache.PendingArenaBinds()[0].binds.size());
    rig.scheduler.Flush();
    Fact("first_waits", rig.waits_added);
    // Allocations made by the rig's own buffers are already in the counter, so a reading is taken
    // here and subtracted later.
    const u32 allocations_before = memory_allocations;
    // Blocks 12 to 14 are resident by now, which leaves two separate gaps: 10 and 11 before them,
    // and 15 to 19 after.
    cache.EnsureResident(arena, 10, 19);
    const auto& pending = cache.PendingArenaBinds();
    Fact("second_entries", pending.size());
    const u64 block = cache.Geometry().sparse_block_size;
    if (!pending.empty()) {
        const auto& binds = pending[0].binds;
        Fact("second_binds", binds.size());
        for (std::size_t i = 0; i < binds.size(); ++i) {
            // Offsets and sizes are printed in blocks so the output does not depend on the
            // device's block size. The offset counts from the start of the arena's buffer, not
            // from guest address 0.
            std::printf("bind%zu %llu %llu\n", i, static_cast<unsigned long long>(binds[i].resourceOffset / block),
                        static_cast<unsigned long long>(binds[i].size / block));
        }
    }
    Fact("allocations", memory_allocations - allocations_before);
    rig.scheduler.Flush();
    Fact("second_waits", rig.waits_added);
    Fact("backings", cache.Backings().size());
    for (const auto& b : cache.Backings()) {
        std::printf("backing %llu %llu\n", static_cast<unsigned long long>(b.start),
                    static_cast<unsigned long long>(b.end));
    }
    // Already resident: nothing to bind, no wait added.
    cache.EnsureResident(arena, 11, 18);
    Fact("again_pending", cache.PendingArenaBinds().size());
    rig.scheduler.Flush();
    Fact("again_waits", rig.waits_added);

    // Reads 14 entries of 8 bytes starting at block 8, which takes in two blocks on either side of
    // 10 to 19.
    const std::vector<u8> table = rig.Read(&cache.GetPageTableBuffer(), 8 * 8, 14 * 8);
    u64 entries[14];
    std::memcpy(entries, table.data(), sizeof(entries));
    // Indices 0 and 1 are blocks 8 and 9, and 12 and 13 are blocks 20 and 21. They were not made
    // resident, so their entries must still be zero.
    bool match = entries[0] == 0 && entries[1] == 0 && entries[12] == 0 && entries[13] == 0;
    for (u64 b = 10; b < 20; ++b) {
        // An entry holds the device address of its block: the block's guest address, moved by the
        // distance between the arena's device address and its guest start.
        match = match && entries[b - 8] == arena->DeviceAddress() + b * block - arena->CpuAddr();
    }
    Fact("table_entries", match);

    // Under an allocation limit of three blocks, 8 missing blocks take three
    // allocations, and the page table still points at each block.
    cache.SetMaxAllocationSize(3 * block);
    // With room for three blocks in an allocation, 8 blocks split as 3, 3 and 2.
    const u32 limited_before = memory_allocations;
    cache.EnsureResident(arena, 30, 37);
    Fact("limited_allocations", memory_allocations - limited_before);
    // Taken before the table is read, because Read finishes the scheduler and so submits the
    // pending binds.
    Fact("limited_binds", cache.PendingArenaBinds().empty() ? 0 : cache.PendingArenaBinds()[0].binds.size());
    const std::vector<u8> limited = rig.Read(&cache.GetPageTableBuffer(), 30 * 8, 8 * 8);
    bool limited_match = true;
    for (u64 b = 30; b < 38; ++b) {
        u64 entry = 0;
        std::memcpy(&entry, limited.data() + (b - 30) * 8, 8);
        limited_match = limited_match && entry == arena->DeviceAddress() + b * block - arena->CpuAddr();
    }
    Fact("limited_entries", limited_match);

    // The bind wait the cache appends holds back every stage, whatever its
    // position in the submission.
    cache.EnsureResident(arena, 40, 41);
    // This submission is built by hand and never sent. The cache's method is called directly,
    // outside the rig's hook, so waits_added does not change.
    Vulkan::SubmitInfo info{};
    // An unrelated wait for a narrow stage takes index 0, so the wait added by the cache is
    // expected at index 1. If the cache set the stage by a fixed position, the check below would
    // show it.
    info.AddWait(vk::Semaphore{}, 0, vk::PipelineStageFlagBits2::eColorAttachmentOutput);
    cache.SubmitPendingArenaBinds(info);
    Fact("bind_waits", info.num_wait_semas);
    Fact("bind_wait_stage_all", info.WaitStage(1) == vk::PipelineStageFlagBits2::eAllCommands);
    return 0;
}

int BindFailure(const Vulkan::Instance& instance) {
    InterceptDevice();
    Rig rig(instance);
    Buffer* arena = rig.cache.GetArena(4, 4);
    rig.cache.EnsureResident(arena, 4, 4);
    // Set after the rig is ready and the bind is queued, so that earlier binds are passed on and
    // this one fails.
    forced_bind_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    std::printf("binding 1\n");
    // Flushed by hand, as buffered output would be lost if the failed bind ends the process
    // abruptly. The line "bound 1" is printed only if Flush returns.
    std::fflush(stdout);
    rig.scheduler.Flush();
    std::printf("bound 1\n");
    return 0;
}

int Arenas(const Vulkan::Instance& instance) {
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    const u64 per_arena = cache.Geometry().blocks_per_arena;
    const u64 arena_size = cache.Geometry().arena_size;
    // The two blocks lie on either side of a boundary, the last of arena 5 and the first of arena
    // 6, so a single buffer has to span both arenas.
    Buffer* both = cache.GetArena(6 * per_arena - 1, 6 * per_arena);
    Fact("pair_start", both->CpuAddr() / arena_size);
    Fact("pair_size", both->SizeBytes() / arena_size);
    // A request wholly inside arena 6 must be served by the same pair, not by a new buffer.
    Fact("pair_reused", cache.GetArena(6 * per_arena + 4, 6 * per_arena + 5) == both);
    // Makes two blocks resident on each side of the boundary, so the migration that follows has
    // bound memory to carry over.
    cache.EnsureResident(both, 6 * per_arena - 2, 6 * per_arena + 1);
    rig.scheduler.Flush();
    // This request crosses from arena 6 into arena 7. Arena 6 already belongs to the first pair,
    // so the cache has to decide which buffer covers it from now on.
    Buffer* wide = cache.GetArena(7 * per_arena - 1, 7 * per_arena);
    Fact("wide_start", wide->CpuAddr() / arena_size);
    Fact("wide_size", wide->SizeBytes() / arena_size);
    // Blocks that were resident in the old buffer need their memory bound into the new one too.
    // Those binds are counted while they are still pending.
    Fact("wide_rebinds", cache.PendingArenaBinds().empty() ? 0 : cache.PendingArenaBinds()[0].binds.size());
    Fact("arenas", cache.ArenaCount());
    // The pointers show which buffer each slot names after the move: slot 5 is compared with the
    // old pair and slot 7 with the new one.
    Fact("slot5_kept", cache.GetArena(5 * per_arena, 5 * per_arena) == both);
    Fact("slot7_moved", cache.GetArena(7 * per_arena, 7 * per_arena) == wide);
    rig.scheduler.Flush();
    return 0;
}

// Requests over arenas (0, 1), (1, 2), (2, 3) on the device's own geometry:
// each migration stays two arenas large, and a block shared by two requests
// holds the same bytes through both buffers.
int MigrationChain(const Vulkan::Instance& instance) {
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    const VideoCore::ArenaGeometry& g = cache.Geometry();
    const u64 per_arena = g.blocks_per_arena;
    const u64 limit = instance.GetVk13Properties().maxBufferSize;
    constexpr u64 kBytes = 4096;
    bool within = true;
    bool covers = true;
    bool same = true;
    Buffer* previous = nullptr;
    for (u64 a = 0; a < 3; ++a) {
        // For a = 0 these are the last block of arena 0 and the first block of arena 1, and each
        // round moves up by one arena.
        const u64 first = (a + 1) * per_arena - 1;
        const u64 last = (a + 1) * per_arena;
        Buffer* buffer = cache.GetArena(first, last);
        // Growth is the risk here: merging all earlier arenas at each step would exceed two arenas
        // and in time the device's maxBufferSize.
        within = within && buffer->SizeBytes() <= 2 * g.arena_size && buffer->SizeBytes() <= limit;
        covers = covers && buffer->CpuAddr() <= (first << g.sparse_block_shift) &&
                 buffer->CpuAddr() + buffer->SizeBytes() >= ((last + 1) << g.sparse_block_shift);
        // The block both this request and the one before cover.
        const u64 shared = a * per_arena;
        // The first round has no earlier buffer to compare with. Later rounds read the block
        // through the old pointer even though GetArena has since made a new buffer, so the old one
        // must stay alive after the migration.
        if (previous != nullptr) {
            const std::vector<u8> before = rig.Read(previous, (shared << g.sparse_block_shift) - previous->CpuAddr(),
                                                    kBytes);
            const std::vector<u8> now = rig.Read(buffer, (shared << g.sparse_block_shift) - buffer->CpuAddr(), kBytes);
            // The round before filled this block with 0xA1 + (a - 1), which is 0xA0 + a. Checking
            // the value as well as equality rules out two buffers that agree on wrong bytes.
            same = same && before == now && before[0] == static_cast<u8>(0xA0 + a);
        }
        // Bytes for the next request, written through this one.
        const u64 next = (a + 1) * per_arena;
        cache.EnsureResident(buffer, next, next);
        // Multiplying by 0x01010101 repeats one byte in all four bytes of the fill word, so 0xA1
        // becomes 0xA1A1A1A1.
        rig.runtime.FillBuffer(buffer, (next << g.sparse_block_shift) - buffer->CpuAddr(), kBytes,
                               0x01010101u * (0xA1 + static_cast<u32>(a)));
        rig.scheduler.Flush();
        previous = buffer;
    }
    Fact("chain_within_limit", within);
    Fact("chain_covers", covers);
    Fact("chain_same", same);
    Fact("chain_arenas", cache.ArenaCount());
    return 0;
}

int Upload(const Vulkan::Instance& instance) {
    if (!MapGuest()) {
        return 1;
    }
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    const u64 big = kGuestBase + 0x10000;
    // 256 KiB is well over the 16384-byte stream limit tested further down, so this request
    // belongs in an arena.
    const u32 big_size = 0x40000;
    u64 before = Uploaded();
    auto [arena, offset] = cache.ObtainBuffer(big, big_size, false, false);
    Fact("big_is_stream", arena == &cache.GetStreamBuffer());
    Fact("big_uploaded", Uploaded() - before);
    Fact("big_same", rig.SameAsGuest(arena, offset, big, big_size));
    before = Uploaded();
    // Nothing was written in between, so this second request shows whether clean pages are
    // uploaded again.
    cache.ObtainBuffer(big, big_size, false, false);
    Fact("again_uploaded", Uploaded() - before);

    // A CPU write of 8 bytes: its page alone goes up again.
    u8* guest = reinterpret_cast<u8*>(big + 0x5008);
    // Host protection is not really changed in this probe, so the write raises no fault that would
    // tell the tracker. That is why it is marked by hand on the next line.
    std::memset(guest, 0xAB, 8);
    cache.Tracker().MarkCpuModified(big + 0x5008, 8);
    before = Uploaded();
    auto [arena2, offset2] = cache.ObtainBuffer(big, big_size, false, false);
    Fact("write_uploaded", Uploaded() - before);
    Fact("write_same", rig.SameAsGuest(arena2, offset2, big, big_size));

    // Routing: 16384 bytes unwritten to the stream, one more to an arena,
    // a written range to an arena and the written ranges.
    const u64 small = kGuestBase + 0x200000 + 100;
    auto [stream, stream_offset] = cache.ObtainBuffer(small, 16384, false, false);
    Fact("small_is_stream", stream == &cache.GetStreamBuffer());
    // The stream buffer is host-visible, so its bytes can be compared through the mapping without
    // a readback, once the pending work has finished.
    rig.scheduler.Finish();
    Fact("small_same",
         std::memcmp(stream->Mapped().data() + stream_offset, reinterpret_cast<const void*>(small), 16384) == 0);
    Fact("over_is_stream", cache.ObtainBuffer(small, 16385, false, false).first == &cache.GetStreamBuffer());
    const u64 written = kGuestBase + 0x400000;
    // Read before the written request, so that the difference counts just the items this request
    // puts into a batch.
    const u64 batched = KwCopy::BatchedItems();
    auto [warena, woffset] = cache.ObtainBuffer(written, 64, true, false);
    Fact("written_batched", KwCopy::BatchedItems() - batched);
    Fact("written_is_stream", warena == &cache.GetStreamBuffer());
    Fact("written_ranges", cache.GpuWrittenRanges().iterative_size());
    // The size is tested first, because begin() must not be dereferenced on an empty set. The
    // range has to keep the exact 64 bytes and not be rounded out to pages.
    Fact("written_range_ok", cache.GpuWrittenRanges().iterative_size() == 1 &&
                                 cache.GpuWrittenRanges().begin()->lower() == written &&
                                 cache.GpuWrittenRanges().begin()->upper() == written + 64);
    Fact("written_gpu_modified", cache.IsRegionGpuModified(written, 1));
    Fact("written_same", rig.SameAsGuest(warena, woffset, written, 64));
    // A GPU-modified page keeps an unwritten small range on the arena.
    Fact("dirty_small_is_stream", cache.ObtainBuffer(written + 256, 256, false, false).first ==
                                      &cache.GetStreamBuffer());
    // The fault path: one small block becomes resident.
    const u64 faulted = kGuestBase + 0x800000;
    const u64 block = cache.Geometry().sparse_block_size;
    // The block is asked for directly from the arena, by address and with the size of one block.
    auto [farena, foffset] = cache.ObtainArenaBuffer(faulted, static_cast<u32>(block), false, false);
    bool resident = false;
    for (const auto& b : cache.Backings()) {
        // Backing ranges count blocks and exclude their end, so a block is covered if start <=
        // block < end.
        resident = resident || (b.start <= faulted / block && b.end > faulted / block);
    }
    Fact("fault_resident", resident);
    Fact("fault_same", rig.SameAsGuest(farena, foffset, faulted, block));

    // Queries: a never-used region is CPU-modified, and not GPU-modified.
    const u64 fresh = u64{0x20} << 32;
    Fact("fresh_gpu", cache.IsRegionGpuModified(fresh, 4096));
    Fact("fresh_cpu", cache.IsRegionCpuModified(fresh, 4096));
    Fact("empty_cpu", cache.IsRegionCpuModified(fresh, 0));

    // Every resident range brought up to date, then again after CPU writes.
    cache.SynchronizeDmaBuffers();
    std::memset(reinterpret_cast<void*>(big + 0x20000), 0x5A, 0x2000);
    cache.Tracker().MarkCpuModified(big + 0x20000, 0x2000);
    before = Uploaded();
    cache.SynchronizeDmaBuffers();
    Fact("dma_uploaded", Uploaded() - before);
    // Uses the arena and offset from the first request again. This holds as long as no later
    // request has moved that range to another buffer.
    Fact("dma_same", rig.SameAsGuest(arena, offset, big, big_size));
    return 0;
}

int ForImage(const Vulkan::Instance& instance) {
    if (!MapGuest()) {
        return 1;
    }
    Rig rig(instance);
    // The 12 bytes put the start off any page boundary. The size is 2.5 MiB, far above the stream
    // limit, and the second request below tries a short range from the same address.
    const u64 address = kGuestBase + 0x100000 + 12;
    const u32 size = (5 << 20) / 2;
    auto [buffer, offset] = rig.cache.ObtainBufferForImage(address, size);
    Fact("image_same", rig.SameAsGuest(buffer, offset, address, size));
    auto [small, small_offset] = rig.cache.ObtainBufferForImage(address, 1000);
    Fact("image_small_same", rig.SameAsGuest(small, small_offset, address, 1000));
    return 0;
}

int Texel(const Vulkan::Instance& instance) {
    if (!MapGuest()) {
        return 1;
    }
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    FakeTextures& textures = rig.textures;

    // HTile metadata of a size that is not a whole number of words.
    const u64 htile = kGuestBase + 0x100000;
    // 20002 is 5000 words and 2 bytes, so a clear that works in whole words must take care at the
    // end. It is also over 16384, which keeps the request off the stream path.
    const u32 htile_size = 20002;
    textures.htile_address = htile;
    auto [hbuf, hoff] = cache.ObtainBuffer(htile, htile_size, false, true);
    // Six more bytes are read to see whether the clear ran past the end of the metadata. This also
    // makes the read 20008 bytes, a whole number of words.
    const std::vector<u8> bytes = rig.Read(hbuf, hoff, htile_size + 6);
    bool cleared = true;
    for (u32 i = 0; i < htile_size; ++i) {
        // The clear value is the word 0x0000000F, stored low byte first as 0F 00 00 00. The last
        // two bytes of the range are therefore 0F 00.
        cleared = cleared && bytes[i] == ((i % 4) == 0 ? 0x0F : 0);
    }
    Fact("htile_cleared", cleared);
    Fact("htile_after_kept",
         std::memcmp(bytes.data() + htile_size, reinterpret_cast<const void*>(htile + htile_size), 6) == 0);
    // Searches are counted from the start of the scenario, so each later figure includes the
    // earlier ones and must be read as a difference.
    Fact("htile_finds", textures.finds);

    // No image there: searched once until the image generation changes.
    const u64 plain = kGuestBase + 0x300000;
    cache.ObtainBuffer(plain, 20000, false, true);
    cache.ObtainBuffer(plain, 20000, false, true);
    Fact("memo_finds", textures.finds);
    textures.generation++;
    cache.ObtainBuffer(plain, 20000, false, true);
    Fact("memo_after_generation", textures.finds);
    // The toggle is global to the process. With the memo off, both requests should search again,
    // and the bit is cleared afterwards so the image case runs with normal settings.
    runtime_disabled_optimizations |= VideoCore::kToggleTexelMemo;
    cache.ObtainBuffer(plain, 20000, false, true);
    cache.ObtainBuffer(plain, 20000, false, true);
    Fact("memo_off_finds", textures.finds);
    runtime_disabled_optimizations &= ~VideoCore::kToggleTexelMemo;

    // An image with three levels whose third ends past the arena.
    const u64 image = kGuestBase + 0x500000;
    // Must equal the address requested below, since the fake finds an image only by its exact
    // start.
    textures.image_address = image;
    textures.image.guest_address = image;
    textures.image.width = 64;
    textures.image.height = 64;
    textures.image.aspect = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    const u64 arena_size = cache.Geometry().arena_size;
    // Each level gives offset, width, height and size. The third starts 4096 bytes before one
    // arena's length and is 8192 bytes long, so it runs past the arena's end. The limit keeps the
    // offset within 32 bits: a 4 GiB arena gives exactly 0xFFFFF000, and a larger one would
    // otherwise be cut by the cast.
    textures.image.levels = {{0, 64, 64, 16384}, {16384, 32, 32, 4096},
                             {static_cast<u32>(std::min<u64>(arena_size - 4096, 0xFFFFF000)), 16, 16, 8192}};
    cache.ObtainBuffer(image, 20000, false, true);
    Fact("image_tiles", textures.tiles);
    Fact("image_copies", textures.tiled_copies);
    Fact("image_touches", textures.touches);
    return 0;
}

// The GPU writes a buffer obtained as written; then the CPU writes 8 bytes
// into one of its pages.
int CpuWrite(const Vulkan::Instance& instance) {
    if (!MapGuest()) {
        return 1;
    }
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    const u64 written = kGuestBase + 0x480000;
    const u32 size = 0x2000;
    // Saved before any GPU work. The pattern gives 0x81 here, which differs from 0xDE, the first
    // byte of the GPU's fill, so the two guest facts below cannot both be true.
    const u8 old_byte = *reinterpret_cast<const u8*>(written + 0x1000);
    auto [arena, offset] = cache.ObtainBuffer(written, size, true, false);
    rig.runtime.FillBuffer(arena, offset, size, 0xC0DEC0DE);
    // The fill must be complete before the CPU write is reported, or the result would depend on
    // timing.
    rig.scheduler.Finish();
    // The write hits the second of the two pages, which leaves the first one purely GPU-written.
    const u64 target = written + 0x1000;
    cache.InvalidateMemory(target, 8, true);
    u32 word = 0;
    std::memcpy(&word, reinterpret_cast<const void*>(target), 4);
    // This fact and the next tell the two possible outcomes apart: the GPU's bytes were copied
    // into guest memory, or guest memory was left as it was.
    Fact("guest_has_gpu_bytes", word == 0xC0DEC0DE);
    Fact("guest_unchanged", *reinterpret_cast<const u8*>(target) == old_byte);
    Fact("written_left", cache.GpuWrittenRanges().iterative_size());
    Fact("gpu_modified", cache.IsRegionGpuModified(written, size));
    Fact("cpu_modified", cache.IsRegionCpuModified(target, 8));
    // The next obtain uploads the CPU's view of the page.
    std::memset(reinterpret_cast<void*>(target), 0x11, 8);
    auto [again, again_offset] = cache.ObtainBuffer(written, size, false, false);
    // Compares both pages, so it is true only if the first page also holds guest bytes and not the
    // GPU's fill.
    Fact("reuploaded_same", rig.SameAsGuest(again, again_offset, written, size));

    // The fault window opens over watched, GPU-clean pages around a write.
    const u64 window_base = kGuestBase + 0x100000;
    // Obtaining the range uploads it, so its pages should no longer count as CPU-modified.
    // window_before records that, as the check after the fault means nothing without it.
    cache.ObtainBuffer(window_base, 0x40000, false, false);
    Fact("window_before", cache.IsRegionCpuModified(window_base, 0x40000));
    cache.ExtendWriteFault(window_base + 0x12345);
    // Looks at the first page and the last one, 0x3F000, of the 256 KiB. The fault at 0x12345 is
    // in neither, so both must have been opened by the window.
    Fact("window_opened", cache.IsRegionCpuModified(window_base, 4096) &&
                              cache.IsRegionCpuModified(window_base + 0x3F000, 4096));
    return 0;
}

// Records a write of the words into the fault buffer, as shaders would.
void SetFaultWords(Rig& rig, u64 first_word, const std::vector<u32>& words) {
    const vk::Buffer buffer = rig.cache.GetFaultManager().GetFaultBuffer().Handle();
    // The words are captured by value because recorded commands may run after this function has
    // returned. The same goes for the buffer handle.
    rig.scheduler.Record([buffer, first_word, words](vk::CommandBuffer cmdbuf) {
        // Vulkan wants the offset and size in multiples of 4 and at most 65536 bytes in one
        // update. The largest call here writes 63 words, or 252 bytes.
        cmdbuf.updateBuffer(buffer, first_word * 4, words.size() * 4, words.data());
        vk::MemoryBarrier2 barrier{};
        // Without this barrier the shader that parses the faults could read the words before the
        // transfer has written them. Shader writes are included because parsing also clears the
        // words.
        barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer;
        barrier.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
        barrier.dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
        vk::DependencyInfo dependency{};
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        cmdbuf.pipelineBarrier2(&dependency);
    });
}

std::vector<VideoCore::FaultManager::Range> Parse(Rig& rig) {
    // The order matters: this records the parsing, Finish waits for the GPU, and
    // PopPendingOperations then runs the deferred work that reads the results. Only after that can
    // the ranges be collected.
    rig.cache.ProcessFaultBuffer();
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
    std::printf("parsed 1\n");
    std::fflush(stdout);
    return rig.cache.ObtainFaultedRanges();
}

int Faults(const Vulkan::Instance& instance) {
    Rig rig(instance);
    BufferCache& cache = rig.cache;
    const u64 block = cache.Geometry().sparse_block_size;
    const u64 first_block = (u64{0x30} << 32) / block;
    // The fault buffer has one bit per block, 32 to a word. The division rounds down, so the
    // checks below count from word * 32 and not from first_block.
    const u64 word = first_block / 32;

    // With no bits set there should be no ranges, which also shows that the buffer starts out
    // cleared.
    Fact("none_ranges", Parse(rig).size());

    // Sets bits 4 and 5, so blocks word * 32 + 4 and + 5 are faulted. They are neighbours and can
    // be reported as one range of two blocks.
    SetFaultWords(rig, word, {0x3u << 4});
    const auto pair = Parse(rig);
    Fact("pair_ranges", pair.size());
    Fact("pair_at", !pair.empty() && pair[0].address == (word * 32 + 4) * block);
    Fact("pair_blocks", pair.empty() ? 0 : pair[0].size / block);
    bool resident = false;
    for (const auto& b : cache.Backings()) {
        // The end is exclusive, so + 6 is needed for a single backing to hold both blocks.
        resident = resident || (b.start <= word * 32 + 4 && b.end >= word * 32 + 6);
    }
    Fact("pair_resident", resident);

    // 2000 bits: 62 full words and 16 bits of the next.
    std::vector<u32> flood(63, ~0u);
    flood[62] = 0xFFFF;
    // Placed 64 words, or 2048 blocks, further on, so the flood cannot merge with the pair handled
    // before.
    SetFaultWords(rig, word + 64, flood);
    const auto many = Parse(rig);
    u64 blocks = 0;
    // Blocks are added up over all ranges, because a long run may be reported in several pieces.
    for (const auto& r : many) {
        blocks += r.size / block;
    }
    Fact("flood_blocks", blocks);
    // The parsed words must be zero again, or the same faults would be reported by the next pass.
    const std::vector<u8> after = rig.Read(&cache.GetFaultManager().GetFaultBuffer(), (word + 64) * 4, 63 * 4);
    bool zero = true;
    for (const u8 b : after) {
        zero = zero && b == 0;
    }
    Fact("flood_cleared", zero);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A missing argument becomes an empty command, which matches no scenario.
    const std::string command = argc > 1 ? argv[1] : "";
    FakeRuntime::CatchGuardedFaults();
    // Scenarios that replace device functions rely on this coming first, since they save the
    // function pointers it has loaded.
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // 2 stands for an unknown command, while a scenario returns 1 if guest memory cannot be
    // mapped. A scenario returns 0 even when a fact it prints is false, so the caller has to judge
    // the printed facts.
    int status = 2;
    if (command == "geometry") {
        status = Geometry(instance);
    } else if (command == "residency") {
        status = Residency(instance);
    } else if (command == "bind-failure") {
        status = BindFailure(instance);
    } else if (command == "cpu-write") {
        status = CpuWrite(instance);
    } else if (command == "faults") {
        status = Faults(instance);
    } else if (command == "migration-chain") {
        status = MigrationChain(instance);
    } else if (command == "arenas") {
        status = Arenas(instance);
    } else if (command == "upload") {
        status = Upload(instance);
    } else if (command == "for-image") {
        status = ForImage(instance);
    } else if (command == "texel") {
        status = Texel(instance);
    }
    std::fflush(stdout);
    return status;
}
