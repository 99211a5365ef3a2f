// The object motion's buffers, slots, frame ring and image, and the history
// maps that match draws across frames.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <vk_mem_alloc.h>

#include "common/logging/log.h"
#include "kw_settings.h"
#include "kw_stats.h"
#include "kw_toggle.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_render_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace Motion {

namespace {

// Odd, so multiplying by it modulo 2^64 maps different hashes to different products.
constexpr u64 kK = 0x9e3779b97f4a7c15ULL;

// Depends on the order of the fields, as the shifted h feeds into the next step. Adding kK makes a
// zero field count too: Mix(0, 0) is kK, not 0.
constexpr u64 Mix(u64 h, u64 field) {
    return h ^ (field + kK + (h << 6) + (h >> 2));
}

// The maps take their slot from the low bits, but a multiplication carries differences only
// upwards; the shift folds the high bits back down.
constexpr u64 Finish(u64 h) {
    h *= kK;
    return h ^ (h >> 29);
}

} // namespace

u64 History::Hash::operator()(const Key& k) const noexcept {
    u64 h = 0;
    for (const u64 field : {k.vs_hash, k.motion_key, k.index_address, k.index_hash, u64{k.count}, u64{k.instances},
                            u64{k.first_instance}, u64{k.first_vertex}, u64{k.vertex_count}, u64{k.occurrence}}) {
        h = Mix(h, field);
    }
    return Finish(h);
}

// Takes in no index hash, first vertex or vertex count, unlike the hash above, so draws that
// differ only in those get the same gate hash.
u64 History::GateHash::operator()(const GateKey& k) const noexcept {
    u64 h = 0;
    for (const u64 field : {k.vs_hash, k.motion_key, k.index_address, u64{k.count}, u64{k.instances},
                            u64{k.first_instance}, u64{k.occurrence}}) {
        h = Mix(h, field);
    }
    return Finish(h);
}

// Linear probing from the hashed slot, wrapping at the end. A slot whose stamp is not the map's
// counts as empty and ends the search. The mask needs a power of two as slot count, and the search
// ends on a missing key only because Insert keeps slots free.
template <typename K, typename V, typename H>
const V* FlatMap<K, V, H>::find(const K& key) const {
    const u64 mask = slots.size() - 1;
    for (u64 i = H{}(key) & mask; slots[i].stamp == stamp; i = (i + 1) & mask) {
        if (slots[i].key == key) {
            return &slots[i].value;
        }
    }
    return nullptr;
}

// Finds the key or adds it with a zeroed value; the bool tells whether it was added. The slot
// pointer holds only until the next Insert, which may grow the table and move everything.
template <typename K, typename V, typename H>
std::pair<typename FlatMap<K, V, H>::Slot*, bool> FlatMap<K, V, H>::Insert(const K& key) {
    // Keeps the table at most half full. With 16 slots the eighth key still fits (16 is not below
    // 16), while the next call sees 8 keys, needs 18 and grows to 32, even if its key is already
    // there.
    if (slots.size() < 2 * size + 2) {
        Grow();
    }
    const u64 mask = slots.size() - 1;
    u64 i = H{}(key) & mask;
    for (; slots[i].stamp == stamp; i = (i + 1) & mask) {
        if (slots[i].key == key) {
            return {&slots[i], false};
        }
    }
    Slot& slot = slots[i];
    slot.key = key;
    slot.value = V{};
    slot.stamp = stamp;
    ++size;
    return {&slot, true};
}

template <typename K, typename V, typename H>
void FlatMap<K, V, H>::Grow() {
    // Doubling keeps a power of two a power of two, as the mask requires.
    const u64 count = u64{slots.size()} * 2;
    if (count > slots.max_size()) {
        throw std::length_error("FlatMap::Grow");
    }
    // Allocated before any member changes, so a failed allocation leaves the map as it was.
    std::vector<Slot> old(count);
    old.swap(slots);
    const u32 old_stamp = stamp;
    stamp = 1;
    size = 0;
    // Only live slots move over. They fill at most a quarter of the doubled table, so these
    // inserts never grow it again.
    for (const Slot& slot : old) {
        if (slot.stamp == old_stamp) {
            Insert(slot.key).first->value = slot.value;
        }
    }
}

// The templates' members are defined in this source file, so each combination used elsewhere has
// to be instantiated here.
template struct FlatMap<History::Key, u32, History::Hash>;
template struct FlatMap<History::GateKey, u64, History::GateHash>;
template struct FlatMap<History::GateKey, u32, History::GateHash>;

std::size_t IndexRangeCache::KeyHash::operator()(const Key& key) const noexcept {
    u64 h = key.address * kK;
    h ^= ((u64{key.count} << 32) | key.vertex_offset) + (h << 6) + (h >> 2);
    // Doubling the index size frees the lowest bit for restart: size 2 gives 4 without it and 5
    // with it.
    h ^= ((u64{key.index_size} * 2) | key.restart) + (h << 6) + (h >> 2);
    return h;
}

// Drops ranges unused for more than age frames. The subtraction is unsigned, so use_frame must not
// lie ahead of frame, or the difference wraps and the entry goes. At frame 1200 with age 600, an
// entry last used at 600 stays and one from 599 goes.
void IndexRangeCache::EraseUnused(u64 frame, u64 age) {
    std::erase_if(map, [&](const auto& item) { return frame - item.second.use_frame > age; });
}

} // namespace Motion

namespace {

constexpr u64 kStatsFrames = 600;
constexpr u64 kNoObjectMotion = u64{1} << 29;

// From all earlier work on the whole image.
void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout old_layout, vk::ImageLayout new_layout,
                  vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier = HostPasses::ColourBarrier(
        image, old_layout, new_layout, vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, dst_stage, dst_access);
    HostPasses::RecordBarriers(cmd, {&barrier, 1});
}

// Plain handles without a destructor: whoever receives them has to free the buffer.
struct AddressableBuffer {
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
    void* mapped = nullptr;
    u64 address = 0;
};

// A storage buffer with a device address; false when VMA fails or the
// address is 0 (what was created is returned for the caller to free).
bool CreateAddressableBuffer(const Instance& instance, u64 size, bool host_visible, AddressableBuffer& out) {
    vk::BufferCreateInfo info{};
    info.size = size;
    info.usage = vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
    info.sharingMode = vk::SharingMode::eExclusive;
    VmaAllocationCreateInfo request{};
    if (host_visible) {
        // Mapped for its whole life and meant to be written in order, not read back. Coherent
        // memory spares a flush after each record.
        request.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        request.usage = VMA_MEMORY_USAGE_AUTO;
        request.requiredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    } else {
        request.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
    const VkBufferCreateInfo& native = info;
    VkBuffer raw = VK_NULL_HANDLE;
    VmaAllocationInfo allocation_info{};
    if (vmaCreateBuffer(instance.GetAllocator(), &native, &request, &raw, &out.allocation, &allocation_info) !=
        VK_SUCCESS) {
        // Null tells the caller that there is nothing to free.
        out.allocation = nullptr;
        return false;
    }
    out.buffer = raw;
    out.mapped = allocation_info.pMappedData;
    vk::BufferDeviceAddressInfo address_info{};
    address_info.buffer = out.buffer;
    out.address = instance.GetDevice().getBufferAddress(address_info);
    // A false here still leaves a live buffer and allocation in out.
    return out.address != 0 && (!host_visible || out.mapped != nullptr);
}

} // namespace

// Stays off, with the reason printed, unless the settings, the frame hooks, the device and the
// buffers all allow it. The instance is kept in any case, so the destructor also frees what a
// failed CreateBuffers left behind.
ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_, bool frame_hooks)
    : instance(&instance_), scheduler(&scheduler_) {
    const KwSettings::Record& settings = *KwSettings::Get();
    if (settings.upscaler.get() == KwSettings::UpscalerOff || !settings.object_motion.get() || !frame_hooks) {
        std::printf("Object motion: off (enable in menu or KW_OBJECT_MOTION=1)\n");
        return;
    }
    // Vulkan lets vertex shaders write storage buffers only with this feature, and the positions
    // are stored from there.
    if (!instance->GetFeatures().vertexPipelineStoresAndAtomics) {
        std::printf("Object motion: vertexPipelineStoresAndAtomics unsupported, off\n");
        return;
    }
    if (!CreateBuffers()) {
        std::printf("Object motion: buffer creation failed, off\n");
        return;
    }
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", kCapacity);
}

// Runs the bookkeeping on the caller's memory without a device. The memory stays the caller's, and
// a null pointer leaves everything off.
ObjectMotion::ObjectMotion(Motion::DrawParams* host_records) : records(host_records) {
    if (records) {
        // Record 0 stands for a draw without motion: its flags are zero, and PrepareDraw returns 0
        // for such draws.
        std::memset(records, 0, sizeof(Motion::DrawParams));
        enabled = true;
    }
}

bool ObjectMotion::CreateBuffers() {
    // Without the feature no buffer may ask for a device address.
    if (!instance->GetVk12Features().bufferDeviceAddress) {
        return false;
    }
    AddressableBuffer params;
    const bool params_ok = CreateAddressableBuffer(*instance, kParamsBytes, true, params);
    // Stored before the result is checked, so the destructor frees a buffer that was made but has
    // no usable address.
    params_buffer = params.buffer;
    params_allocation = params.allocation;
    if (!params_ok) {
        return false;
    }
    records = static_cast<Motion::DrawParams*>(params.mapped);
    std::memset(records, 0, sizeof(Motion::DrawParams));
    AddressableBuffer positions;
    const bool positions_ok = CreateAddressableBuffer(*instance, kPositionsBytes, false, positions);
    positions_buffer = positions.buffer;
    positions_allocation = positions.allocation;
    if (!positions_ok) {
        return false;
    }
    // Pipeline selection decides on positions_address alone: it goes last.
    Shader::MotionVectors::positions_capacity.store(kPositions, std::memory_order_release);
    Shader::MotionVectors::params_address.store(params.address, std::memory_order_release);
    // The release order lets a thread that acquire-loads this address also see the capacity and
    // the params address stored before it.
    Shader::MotionVectors::positions_address.store(positions.address, std::memory_order_release);
    return true;
}

ObjectMotion::~ObjectMotion() {
    if (!instance) {
        return;
    }
    // Submitted frames may still read the records or write positions, and the image may be in use;
    // nothing is freed before the GPU is done.
    scheduler->Finish();
    // The addresses were published only if CreateBuffers succeeded, which is also when enabled was
    // set.
    if (enabled) {
        // Shaders built from now on must not bake the freed buffers' addresses.
        Shader::MotionVectors::positions_address.store(0, std::memory_order_release);
        Shader::MotionVectors::params_address.store(0, std::memory_order_release);
        Shader::MotionVectors::positions_capacity.store(0, std::memory_order_release);
    }
    if (positions_allocation) {
        vmaDestroyBuffer(instance->GetAllocator(), positions_buffer, positions_allocation);
    }
    if (params_allocation) {
        vmaDestroyBuffer(instance->GetAllocator(), params_buffer, params_allocation);
    }
    // The view goes before the image it was made from.
    view.reset();
    image.reset();
}

vk::Image ObjectMotion::Image() const {
    return image ? image->image : vk::Image{};
}

// Writes the record that tells the vertex shader where to store this draw's positions and where
// last frame's lie, and returns its slot. 0 means no motion: when off, past the frame's draw
// limit, for invalid ranges, or when there is neither room nor history.
u32 ObjectMotion::PrepareDraw(const Motion::Draw& draw) {
    if (!enabled || KwToggle::Disabled(kNoObjectMotion) || frame_draws >= kDrawsPerFrame) {
        return 0;
    }
    Motion::History& h = history;
    ++h.draws;
    Motion::History::Key key = Motion::History::KeyOf(draw, 0);
    // Identical draws in a frame are told apart by their order. The counter sits under the key
    // with occurrence 0, so the first such draw gets 0, the second 1, and each can match its own
    // counterpart.
    key.occurrence = h.occurrences.Insert(key).first->value++;
    const u64 n = u64{draw.vertex_count} * draw.instances;
    // Testing n first keeps the "- 1" from wrapping for an empty draw at vertex 0. The sums are
    // taken in 64 bits, so a range past the limit is caught instead of wrapping.
    if (n == 0 || u64{draw.first_vertex} + draw.vertex_count - 1 > 0x7FFFFFFF ||
        u64{draw.first_instance} + draw.instances > 0xFFFFFFFF) {
        ++h.invalid;
        return 0;
    }
    const u32* previous = h.previous.find(key);
    const u32 previous_base = previous ? *previous : 0;
    if (previous) {
        ++h.with_history;
    } else {
        ++h.unmatched;
    }
    u32 current_base = 0;
    u32 flags = 0;
    // When the frame's half is full, a draw with history still gets a record that refers to its
    // old positions, but it is not entered in current.
    if (u32{h.capacity - h.used} < n) {
        ++h.capacity_skips;
        if (previous_base == 0) {
            return 0;
        }
        // Bit 0 means that positions are stored now, bit 1 that previous ones exist: 1 is a new
        // draw, 2 history only, 3 both.
        flags = 2;
    } else {
        // The parity of the generation picks one of two halves, and the added 1 keeps base 0 free
        // to mean none. With a capacity of 1000 and 40 vertices used, an even generation gives 41
        // and an odd one 1041.
        current_base = h.used + ((h.generation & 1) ? h.capacity : 0) + 1;
        h.used += static_cast<u32>(n);
        h.current.Insert(key).first->value = current_base;
        ++h.stored;
        flags = previous_base != 0 ? 3 : 1;
    }
    const u32 ring = static_cast<u32>(frame % kRing);
    // The increment comes first, so slot 0 is never handed out. Ring part 0 covers slots 1 to
    // kDrawsPerFrame, and part 1 starts right after.
    const u32 slot = ring * kDrawsPerFrame + ++frame_draws;
    records[slot] = {current_base,        previous_base, draw.vertex_count, flags, draw.first_vertex,
                     draw.first_instance, draw.instances, 0};
    if (scheduler) {
        // Each draw overwrites the tick, so the last one stands for all records of the frame, even
        // if the frame is split over several submissions.
        ring_ticks[ring] = scheduler->CurrentTick();
    }
    return slot;
}

void ObjectMotion::PrintStatistics() const {
    const Motion::History& h = history;
    // The 600 in the text is kStatsFrames written out; the two have to change together.
    std::printf("Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, %llu capacity skips, "
                "%llu invalid, %llu still (600 frames); last frame %u/%u vertices; index ranges %llu reused, "
                "%llu scanned (%llu found changed), %zu cached\n",
                static_cast<unsigned long long>(h.draws), static_cast<unsigned long long>(h.stored),
                static_cast<unsigned long long>(h.with_history), static_cast<unsigned long long>(h.unmatched),
                static_cast<unsigned long long>(h.capacity_skips), static_cast<unsigned long long>(h.invalid),
                static_cast<unsigned long long>(h.still), h.used, kCapacity, static_cast<unsigned long long>(reused),
                static_cast<unsigned long long>(scanned), static_cast<unsigned long long>(found_changed),
                index_ranges.size());
}

// Closes the old frame before opening the new one: the statistics are printed before the history
// advances, and the frame number moves on before the ring part is chosen.
void ObjectMotion::OnFrameStart() {
    if (!enabled) {
        return;
    }
    if (KwStats::enabled && frame % kStatsFrames == 0 && history.draws != 0) {
        PrintStatistics();
        history.ZeroCounters();
        reused = scanned = found_changed = 0;
    }
    history.Advance();
    ++frame;
    if (frame % kStatsFrames == 0) {
        index_ranges.EraseUnused(frame, kStatsFrames);
    }
    const u32 ring = static_cast<u32>(frame % kRing);
    // The GPU may still read the records this part held kRing frames ago, so they are overwritten
    // only after that tick. Without a scheduler the ticks stay 0 and no wait is tried.
    if (ring_ticks[ring] != 0) {
        scheduler->Wait(ring_ticks[ring]);
        ring_ticks[ring] = 0;
    }
    frame_draws = 0;
    // Makes the first Attach of the new frame clear the image.
    image_written = false;
    if (!scheduler) {
        return;
    }
    // The barrier has to be recorded outside a rendering pass.
    scheduler->EndRendering();
    scheduler->Record([](vk::CommandBuffer cmd) {
        // Makes the positions written by the last frame's vertex shaders visible to this frame's,
        // and keeps new writes behind earlier reads of the same memory.
        vk::MemoryBarrier2 barrier{};
        barrier.srcStageMask = vk::PipelineStageFlagBits2::eVertexShader;
        barrier.srcAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eVertexShader;
        barrier.dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
        vk::DependencyInfo dependency{};
        dependency.setMemoryBarriers(barrier);
        cmd.pipelineBarrier2(dependency);
    });
}

// Keeps a live image of the right size and otherwise replaces it, losing its contents. On failure
// the image is null and the size 0, so the next call tries again.
void ObjectMotion::EnsureImage(u32 width_, u32 height_) {
    if (!instance || (image && *image && width == width_ && height == height_)) {
        return;
    }
    // Submitted work may still use the old image, so replacing it costs a full wait.
    if (image && *image) {
        scheduler->Finish();
    }
    view.reset();
    image.reset();
    width = height = 0;
    layout = vk::ImageLayout::eUndefined;
    image_written = false;
    vk::ImageCreateInfo info{};
    info.imageType = vk::ImageType::e2D;
    info.format = vk::Format::eR32G32B32A32Sfloat;
    info.extent = vk::Extent3D{width_, height_, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    info.tiling = vk::ImageTiling::eOptimal;
    info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eColorAttachment;
    info.sharingMode = vk::SharingMode::eExclusive;
    info.initialLayout = vk::ImageLayout::eUndefined;
    auto made = std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(), instance->GetAllocator());
    if (!made->Create(info)) {
        // Logged by the allocation; without an image no pass gets attachment 7.
        return;
    }
    vk::ImageViewCreateInfo view_info{};
    view_info.image = made->image;
    view_info.viewType = vk::ImageViewType::e2D;
    view_info.format = info.format;
    view_info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    view = Check(instance->GetDevice().createImageViewUnique(view_info));
    // Set only once the view exists: callers test the image alone and then use the view.
    image = std::move(made);
    width = width_;
    height = height_;
}

void ObjectMotion::Attach(RenderState& state, u32 width_, u32 height_) {
    EnsureImage(width_, height_);
    RenderState::Color& color = state.color_attachments[7];
    color = {};
    // Colour attachment 7 is the eighth, so the count has to reach 8 even if the pass itself uses
    // fewer.
    state.color_count = std::max<u16>(state.color_count, 8);
    if (!image) {
        // The pipeline still has eight targets; a null view discards writes.
        return;
    }
    color.view = *view;
    color.layout = vk::ImageLayout::eColorAttachmentOptimal;
    // Needed on the first use in a frame and again after PrepareRead moved the image to the
    // general layout. Further passes in between need no barrier.
    if (!image_written || layout != vk::ImageLayout::eColorAttachmentOptimal) {
        scheduler->EndRendering();
        // Image and layout are captured by value because the layout member changes right below.
        scheduler->Record([target = image->image, old = layout](vk::CommandBuffer cmd) {
            ImageBarrier(cmd, target, old, vk::ImageLayout::eColorAttachmentOptimal,
                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                         vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite);
        });
        layout = vk::ImageLayout::eColorAttachmentOptimal;
        // Only the frame's first use clears; after a read in mid-frame the motion already drawn is
        // kept. The flag must be read before the next line sets it.
        color.clear = image_written ? 0 : 1;
        image_written = true;
    }
}

vk::ImageView ObjectMotion::PrepareRead(vk::CommandBuffer cmd, u32 width_, u32 height_, bool& valid) {
    // Asks for the size the image already has, not the caller's, so a read never throws away
    // contents. With no image yet, a 1x1 one is made so that there is a view to bind.
    EnsureImage(std::max(width, 1u), std::max(height, 1u));
    // False when nothing was drawn this frame or the size differs; the view may still be bound
    // then, but its contents mean nothing to the caller.
    valid = image && image_written && width == width_ && height == height_;
    if (!image) {
        return {};
    }
    ImageBarrier(cmd, image->image, layout, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                 vk::AccessFlagBits2::eShaderRead);
    // Attach sees this layout and moves the image back before the next pass draws to it.
    layout = vk::ImageLayout::eGeneral;
    return *view;
}

} // namespace Vulkan
