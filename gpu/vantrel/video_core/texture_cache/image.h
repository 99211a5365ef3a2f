// One entry of the texture cache: the host image made for a guest image
// description, with its flags, tracking range, ticks, synchronisation state
// per subresource and the views made of it.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>
#include <vk_mem_alloc.h>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

enum ImageFlagBits : u32 {
    MaybeCpuDirty = 0x1, // guest memory may have changed: compare a hash before uploading
    CpuDirty = 0x2,      // contents must be uploaded again
    GpuDirty = 0x4,      // a GPU write to the memory bypassed this image
    GpuModified = 0x8,   // produced on the GPU: download before the CPU reads
    Registered = 0x40,   // in the page table
    Picked = 0x80,       // already in a page-table walk's result
    Aliased = 0x100,     // writes are published to the alias group
};

// The flag word of an image. Guest threads (write faults) and the
// command-processor thread change it concurrently, so every change is one
// atomic read-modify-write; a plain |= would lose a concurrent CpuDirty.
class ImageFlagWord {
public:
    constexpr ImageFlagWord(u32 bits = 0) : value{bits} {}
    ImageFlagWord(const ImageFlagWord& other) : value{other.value.load(std::memory_order_acquire)} {}
    ImageFlagWord& operator=(const ImageFlagWord& other) {
        value.store(other.value.load(std::memory_order_acquire), std::memory_order_release);
        return *this;
    }
    ImageFlagWord& operator=(u32 bits) {
        value.store(bits, std::memory_order_release);
        return *this;
    }
    operator u32() const { return value.load(std::memory_order_acquire); }
    ImageFlagWord& operator|=(u32 bits) {
        value.fetch_or(bits, std::memory_order_acq_rel);
        return *this;
    }
    ImageFlagWord& operator&=(u32 bits) {
        value.fetch_and(bits, std::memory_order_acq_rel);
        return *this;
    }

private:
    std::atomic<u32> value;
};

inline constexpr u32 kDirtyBits = MaybeCpuDirty | CpuDirty | GpuDirty;

// Bits of Image::bound_as, one per binding type that used the image: the
// binders' usage bits (sampled, storage) and the target lookups' kinds.
inline constexpr u8 kUsageSampled = 1u << 0;
inline constexpr u8 kUsageStorage = 1u << 1;

// A 64-bit stamp of an image that the cache changes under its mutex and the
// binders read without it.
class ImageStamp {
public:
    constexpr ImageStamp(u64 stamp = 0) : value{stamp} {}
    ImageStamp(const ImageStamp& other) : value{other.Load()} {}
    ImageStamp& operator=(const ImageStamp& other) {
        Store(other.Load());
        return *this;
    }
    u64 Load() const { return value.load(std::memory_order_acquire); }
    void Store(u64 stamp) { value.store(stamp, std::memory_order_release); }
    // One writer at a time (the cache mutex): no read-modify-write needed.
    void Bump() { Store(Load() + 1); }

private:
    std::atomic<u64> value;
};

// One Vulkan image with its memory from the allocator. Movable; a move
// destroys the target's image first.
class UniqueImage {
public:
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;

    // Creating over an existing image is a programming error. A failed
    // allocation is logged with the image's size and leaves no image: the
    // caller takes its failure path.
    bool Create(const vk::ImageCreateInfo& create_info);
    void Destroy();

    explicit operator bool() const { return static_cast<bool>(image); }

    vk::Device device;
    VmaAllocator allocator = nullptr;
    VmaAllocation allocation = nullptr;
    vk::Image image;
    vk::ImageCreateInfo image_ci{};
    u64 allocated_size = 0;
};

// A level-0 image copy in host-readable staging: `handle` is the runtime's
// name for the staging.
struct ReadbackCopy {
    u64 handle = 0;
    u64 size = 0;
};

// What an image asks of the transfer runtime: a backing image of another
// sample count, with the contents copied over when asked; uploads from guest
// memory; copies between images that alias one guest address.
class ImageRuntime {
public:
    virtual ~ImageRuntime() = default;
    virtual void SetBackingSamples(struct Image& image, u32 num_samples, bool copy) = 0;
    // Records the buffer-to-image copies from the image's current guest
    // bytes (read through the buffer cache and detiled on the GPU; the
    // copies' buffer offsets are guest offsets from the image's address) and
    // clears the image's dirty bits.
    virtual void UploadImage(struct Image& image, std::span<vk::BufferImageCopy> copies) = 0;
    // Records a copy of the extent from the source image into the
    // destination, both at one guest address.
    virtual void CopyAliasImage(struct Image& source, struct Image& destination, const Extent3D& extent) = 0;
    // Records the write-back of `size` bytes of level 0 in the image's guest
    // layout (tiled again when the image is tiled) into held host-readable
    // staging, like a readback: its bytes are there once the GPU has passed
    // the current tick, for WriteReadback at the image's address and then
    // ReleaseReadback. None when it could not.
    virtual std::optional<ReadbackCopy> RecordWriteBack(struct Image& image, u64 size) = 0;
    // Image-to-image copies of overlap resolution: the whole source into the
    // destination; the source into one level and layer of the destination;
    // colour into depth or back, converting the contents.
    virtual void CopyImage(struct Image& source, struct Image& destination) = 0;
    virtual void CopyMip(struct Image& source, struct Image& destination, u32 level, u32 layer) = 0;
    virtual void CopyColorAndDepth(struct Image& source, struct Image& destination) = 0;

    // Records a copy of the region into host-readable staging of `size`
    // bytes (the region's buffer offset is the runtime's to fill); its bytes
    // are there once the GPU has passed the current tick. Held staging stays
    // until ReleaseReadback, across frames; other staging is reused after
    // the tick. None when no staging could be had.
    virtual std::optional<ReadbackCopy> RecordReadback(struct Image& image, const vk::BufferImageCopy& region,
                                                       u64 size, bool hold) = 0;
    // The copy's bytes, made visible to the host; only after its tick.
    virtual const u8* ReadReadback(const ReadbackCopy& copy) = 0;
    // Writes the copy's bytes into guest memory at the address past the
    // guest's page protection; false when the memory is not mapped.
    virtual bool WriteReadback(const ReadbackCopy& copy, u64 address) = 0;
    virtual void ReleaseReadback(const ReadbackCopy& copy) = 0;
};

using ImageBarriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

vk::ImageType ConvertImageType(AmdGpu::ImageType type);
// The description's level count, cut to the full chain of its extent
// (floor(log2(largest dimension)) + 1): more levels no device creates.
u32 HostLevels(const ImageInfo& info);
vk::FormatFeatureFlags2 FormatFeaturesForUsage(vk::ImageUsageFlags usage);

struct Image {
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };
    // The last access holds a write: a repeat of the same transition still
    // needs a barrier so that the next access sees it.
    static bool SameState(const State& state, vk::ImageLayout layout, vk::AccessFlags2 mask) {
        constexpr vk::AccessFlags2 kWrites = vk::AccessFlagBits2::eShaderWrite |
                                             vk::AccessFlagBits2::eTransferWrite | vk::AccessFlagBits2::eMemoryWrite;
        return state.layout == layout && state.access_mask == mask && !(state.access_mask & kWrites);
    }

    struct BackingImage {
        UniqueImage image;
        State state{};
        std::vector<State> subresource_states; // level * layers + layer; empty while all equal `state`
        boost::container::small_vector<ImageViewInfo, 4> image_view_infos;
        boost::container::small_vector<Common::SlotId, 4> image_view_ids;
        u32 last_view = 0;
        u32 num_samples = 1;
    };

    // Memory from `allocator`, the instance's when null. The description's
    // level count is cut to the extent's full chain; an image past the
    // device's array or extent limits is not created (exceeds_device_limits).
    Image(const Vulkan::Instance& instance, ImageRuntime* runtime, Common::SlotVector<ImageView>& view_slots,
          const ImageInfo& info, VmaAllocator allocator = nullptr);
    ~Image();
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) = delete;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // False for an image of no format (the null image), one past the device's
    // limits and one whose device memory could not be had.
    bool HasBacking() const { return backing != nullptr; }

    void GetBarriers(ImageBarriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range = std::nullopt);
    // GetBarriers would queue nothing and change nothing: the whole image
    // (the range covers it, or there is none) in one state equal to this
    // access without a write. False for an image without a backing.
    bool Unchanged(vk::ImageLayout layout, vk::AccessFlags2 mask, const SubresourceRange* range) const {
        return backing && backing->subresource_states.empty() && SameState(backing->state, layout, mask) &&
               (!range || (range->base_level == 0 && range->base_layer == 0 && range->level_count == info.levels &&
                           range->layer_count == info.layers));
    }
    // GetBarriers past its test for an access that changes nothing.
    void QueueBarriers(ImageBarriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                       vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> range);

    // The view of the current backing image for the description. Needs a
    // backing image.
    ImageView& FindView(const ImageViewInfo& view_info, bool match_guest_samples);

    // Appends a backing image made like the first one but with another
    // sample count; the caller makes it current.
    BackingImage* AddBacking(vk::SampleCountFlagBits samples, u32 num_samples);

    static inline std::atomic<u64> global_image_uid{0};

    ImageFlagWord flags{kDirtyBits};
    u32 binding_marks = 0;
    // kUsageSampled and kUsageStorage from the binders, 1 << BindingType
    // from the target lookups.
    u8 bound_as = 0;
    u64 track_addr = 0;
    u64 track_addr_end = 0;
    u64 guest_begin = 0;
    u64 guest_end = 0;
    BackingImage* backing = nullptr;
    u64 touch_tick = ~u64{0};
    u64 last_access_tick = 0;
    Common::SlotId depth_owner{};
    u64 depth_owner_uid = 0;
    u64 uid = 0;
    // Set once the scene targets made a proxy of the image; never cleared.
    bool proxy = false;
    u64 write_seq = 0;
    // Modification stamps, in pairs that agree while the image holds what
    // it should. CPU pair: guest memory under the image was written by the
    // CPU or stopped being watched / a preparation found the image clean and
    // wholly watched again. GPU pair: GPU work wrote guest memory under the
    // image / a preparation brought the image up to date with it. A binding
    // cached while a pair disagreed, or recorded before it moved, is stale.
    ImageStamp cpu_modified;
    ImageStamp cpu_synced;
    ImageStamp gpu_modified;
    ImageStamp gpu_synced;
    // The cache's view generation when a binding last took a view of the
    // image: views handed out before the cache destroyed views may dangle.
    ImageStamp view_generation;
    // The image that replaced this one at its address (expansion, rebuild),
    // with its uid: a binding still holding this slot follows it while the
    // replacement lives.
    Common::SlotId forward{};
    u64 forward_uid = 0;
    ImageInfo info;
    const Vulkan::Instance* instance;
    ImageRuntime* runtime;
    Common::SlotVector<ImageView>* view_slots;
    VmaAllocator allocator;
    bool exceeds_device_limits = false;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    boost::container::static_vector<u64, ImageInfo::kMaxLevels> mip_hashes;
    u64 lru_id = 0;
    u64 hash = 0;
    // Hashes of the image's bytes in its released head and tail pages, taken
    // at release: writes there no longer fault, so re-watching compares.
    u64 head_hash = 0;
    u64 tail_hash = 0;
};

} // namespace VideoCore
