/*
 * Sets up and tears down the sparse arenas' bookkeeping and makes faulted guest ranges resident.
 * The constructor derives the geometry from the device's buffer limit and sparse alignment, then
 * sizes the fault manager and the GPU page table from it, so the geometry must be complete before
 * either is built. At run time, ranges reported by the fault manager go through ObtainArenaBuffer
 * before the next parse is recorded. The destructor waits for outstanding binds, then releases
 * buffers before memory.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <bit>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace VideoCore {

namespace {

constexpr u64 kGuestSpaceBits = 40;
// Lower bound on the block size; it keeps the page table at 2^26 entries or fewer for the
// 2^40-byte space.
constexpr u64 kMinSparseBlock = 16384;

// The requirements of an arena, asked of the device without a buffer.
vk::MemoryRequirements ArenaRequirements(const Vulkan::Instance& instance, u64 arena_size) {
    vk::BufferCreateInfo info{};
    // For a sparse buffer, the alignment Vulkan reports is also the granularity of its memory
    // binds, which is why the block size is built from it.
    info.flags = vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
    info.size = arena_size;
    info.usage = kBufferUsage;
    info.sharingMode = vk::SharingMode::eExclusive;
    vk::DeviceBufferMemoryRequirements request{};
    request.pCreateInfo = &info;
    return instance.GetDevice().getBufferMemoryRequirements(request).memoryRequirements;
}

} // namespace

std::string_view MetaTypeName(u32 type) {
    switch (type) {
    case static_cast<u32>(MetaType::CMask):
        return "CMask";
    case static_cast<u32>(MetaType::FMask):
        return "FMask";
    case static_cast<u32>(MetaType::HTile):
        return "HTile";
    default:
        return "";
    }
}

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 type_bits) {
    // The bound of 32 keeps the shift of `1u` defined. With type_bits 0b110 and the wanted flags
    // on types 0 and 2, type 0 is masked out and 2 is returned.
    for (u32 i = 0; i < properties.memoryTypeCount && i < 32; ++i) {
        if ((type_bits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

u64 ArenaGeometry::ArenaShiftFor(u64 max_buffer_size) {
    // `2 << shift` is twice the arena size: shift 32 needs a limit of 8 GiB, 31 needs 4 GiB. A
    // limit one byte below 4 GiB falls through to 30, which is returned without a test.
    for (const u64 shift : {u64{32}, u64{31}}) {
        if (max_buffer_size >= (u64{2} << shift)) {
            return shift;
        }
    }
    return 30;
}

ArenaGeometry ArenaGeometry::For(u64 max_buffer_size, u64 sparse_alignment) {
    ArenaGeometry g{};
    g.arena_shift = ArenaShiftFor(max_buffer_size);
    g.arena_size = u64{1} << g.arena_shift;
    // 256 arenas at shift 32, up to 1024 at shift 30, which is exactly the number of slots in
    // arena_table.
    g.num_arenas = u64{1} << (kGuestSpaceBits - g.arena_shift);
    if (g.arena_shift != 32) {
        LOG_INFO("Render.Vulkan", "Buffer arenas of {} MiB (driver buffer limit {} MiB)", g.arena_size >> 20,
                 max_buffer_size >> 20);
    }
    // Guards the division below against an alignment of 0.
    const u64 alignment = std::max<u64>(sparse_alignment, 1);
    // Rounds the 16 KiB minimum up to a multiple of the alignment: 4096 gives 16384 and 65536
    // stays 65536, but 12288 gives 24576, which is refused because the shifts below need a power
    // of two.
    const u64 block = (std::max(alignment, kMinSparseBlock) + alignment - 1) / alignment * alignment;
    if (!std::has_single_bit(block)) {
        assert_fail_report(__FILE__, __LINE__, "BufferCache",
                           fmt::format("Assertion Failed!\nSparse block size {} is not a power of 2", block));
    }
    g.sparse_block_size = static_cast<u32>(block);
    g.sparse_block_shift = static_cast<u32>(std::bit_width(block) - 1);
    g.blocks_per_arena = static_cast<u32>(g.arena_size / block);
    // log2 of blocks_per_arena, so shifting a guest block number right by it gives the arena
    // index. With 4 GiB arenas and 16 KiB blocks: 32 - 14 = 18, or 262144 blocks.
    g.arena_block_shift = static_cast<u32>(g.arena_shift - g.sparse_block_shift);
    return g;
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, Vulkan::Runtime& runtime_,
                         AmdGpu::Liverpool* liverpool_, TextureLink& texture_cache_, PageManager& page_manager)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_), staging(runtime_.GetStagingPool()),
      liverpool(liverpool_), memory(Common::Singleton<Core::MemoryManager>::Instance()),
      texture_cache(texture_cache_), memory_tracker(std::make_unique<MemoryTracker>(&page_manager)),
      stream_buffer(instance_, scheduler_, MemoryType::Stream, kStreamBufferSize),
      gds_buffer(instance_, 0, kGdsBufferSize, MemoryType::Stream, "GDS Buffer"), bind_semaphore(instance_),
      readbacks_mode(EmulatorSettingsImpl::GetReadbacksMode()) {
    // The requirements query needs an arena size and the geometry needs the query's alignment, so
    // the shift is worked out first on its own; For then reaches the same shift from the same
    // limit.
    const u64 max_buffer_size = instance.GetVk13Properties().maxBufferSize;
    const u64 arena_size = u64{1} << ArenaGeometry::ArenaShiftFor(max_buffer_size);
    const vk::MemoryRequirements requirements = ArenaRequirements(instance, arena_size);
    geometry = ArenaGeometry::For(max_buffer_size, requirements.alignment);
    // A device with no matching device-local type makes value() throw, ending construction.
    sparse_memory_type =
        FindMemoryType(instance.GetMemoryProperties(), vk::MemoryPropertyFlagBits::eDeviceLocal,
                       requirements.memoryTypeBits)
            .value();
    // Must follow the geometry assignment, since the setter raises the limit to at least one
    // sparse block.
    SetMaxAllocationSize(instance.GetVk11Properties().maxMemoryAllocationSize);
    fault_manager =
        std::make_unique<FaultManager>(instance, scheduler, *this, geometry.sparse_block_shift, geometry.TotalBlocks());
    // Every block reads 0 until it becomes resident: over zero pages where
    // the device can import them (no fill of the whole table, 512 MiB at
    // 16 KiB blocks, and memory only for the entries written), else filled.
    const u64 table_size = geometry.TotalBlocks() * sizeof(u64);
    bda_pagetable_buffer = Buffer::OverZeroPages(instance, table_size, "BDA Page Table Buffer");
    if (!bda_pagetable_buffer) {
        bda_pagetable_buffer =
            std::make_unique<Buffer>(instance, 0, table_size, MemoryType::DeviceLocal, "BDA Page Table Buffer");
        runtime.FillBuffer(bda_pagetable_buffer.get(), 0, table_size, 0);
    }
}

BufferCache::~BufferCache() {
    // Binds still in flight on the bind queue must land before their
    // buffers and memory go.
    const u64 last_bind = bind_semaphore.current_tick.load() - 1;
    // current_tick is read as the next tick to hand out, so one less is the last bind submitted,
    // and 0 means there is nothing to wait for.
    if (last_bind > 0) {
        bind_semaphore.Wait(last_bind);
    }
    // Cleared by hand because members are destroyed only after this body, when the memory bound to
    // the arenas would already be freed.
    arena_buffers.clear();
    for (const vk::DeviceMemory memory_handle : arena_memories) {
        instance.GetDevice().freeMemory(memory_handle);
    }
}

void BufferCache::ProcessFaultBuffer() {
    // Handles the results of earlier parses; the parse recorded next is picked up by a later call.
    // The returned list is not needed here.
    ObtainFaultedRanges();
    fault_manager->ProcessFaultBuffer();
}

std::vector<FaultManager::Range> BufferCache::ObtainFaultedRanges() {
    std::vector<FaultManager::Range> ranges = fault_manager->TakeFaultRanges();
    // The ranges are requested as plain reads, neither written nor texel buffers, since the aim is
    // residency with current guest bytes.
    for (const FaultManager::Range& range : ranges) {
        // Arena path whatever the size: a faulted block must become
        // resident, and a stream copy would not make it so.
        ObtainArenaBuffer(range.address, static_cast<u32>(range.size), false, false);
    }
    return ranges;
}

} // namespace VideoCore
