// Images brought up from guest memory and written back into it through the
// real buffer cache, tile manager and transfer runtime: uploads of a linear,
// a micro-tiled and a macro-tiled texture read back their guest texels, and
// a write-back re-tiles the image into guest memory. One scenario per fresh
// process, one "name value" line per fact.
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "end_to_end_fixture.h"
#include "tc_descriptors.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile.h"

namespace {

using AmdGpu::TileMode;
using VideoCore::TextureCache;

void Fact(const std::string& name, unsigned long long value) {
    std::printf("%s %llu\n", name.c_str(), value);
}

constexpr u32 kSize = 64;

struct Case {
    const char* name;
    TileMode mode;
};
constexpr Case kCases[] = {
    {"linear", TileMode::DisplayLinearAligned},
    {"micro", TileMode::Thin1DThin},
    {"macro", TileMode::Display2DThin},
};

// Level 0 of the image through a held readback, rows of kSize texels.
std::vector<u8> ReadLevel0(e2e::World& world, VideoCore::Image& image) {
    vk::BufferImageCopy region{};
    region.bufferRowLength = kSize;
    region.bufferImageHeight = kSize;
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{kSize, kSize, 1};
    const u64 bytes = u64{kSize} * kSize * 4;
    const auto copy = world.runtime.RecordReadback(image, region, bytes, true);
    world.scheduler.Finish();
    if (!copy) {
        return {};
    }
    const u8* data = world.runtime.ReadReadback(*copy);
    std::vector<u8> out(data, data + bytes);
    world.runtime.ReleaseReadback(*copy);
    return out;
}

int Transfers(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    TextureCache* cache = Vulkan::RealTextureCache(world.rasterizer->GetTextureCache());
    Fact("route", world.runtime.guest_route != nullptr);
    std::mt19937 rng{77};
    for (const Case& c : kCases) {
        const std::string name = c.name;
        AmdGpu::Image sharp = tctest::Texture(kSize, kSize, c.mode);
        u8* guest = world.Alloc(1u << 20, 1u << 16);
        sharp.base_address = e2e::World::Address(guest) >> 8;
        TextureCache::ImageDesc desc{tctest::Describe(sharp), VideoCore::ImageViewInfo{sharp, {}}};
        const VideoCore::ImageInfo& info = desc.info;
        const u32 pitch = info.mips_layout[0].pitch;
        // The texels in the linear layout, and the guest bytes in the
        // image's own layout.
        std::vector<u8> linear(info.guest_size);
        for (u8& b : linear) {
            b = static_cast<u8>(rng());
        }
        std::vector<u8> guest_bytes = linear;
        if (info.props.is_tiled) {
            VideoCore::CpuTile(info, linear, guest_bytes);
        }
        std::memcpy(guest, guest_bytes.data(), info.guest_size);
        Fact(name + "_tiled", info.props.is_tiled);

        const Common::SlotId id = cache->FindImage(desc, false);
        if (!id) {
            Fact(name + "_found", 0);
            continue;
        }
        cache->PrepareForUse(id);
        VideoCore::Image& image = cache->GetImage(id);
        Fact(name + "_clean", (image.flags & (VideoCore::MaybeCpuDirty | VideoCore::CpuDirty | VideoCore::GpuDirty)) == 0);
        const std::vector<u8> texels = ReadLevel0(world, image);
        u32 wrong = texels.empty() ? kSize * kSize : 0;
        for (u32 y = 0; !texels.empty() && y < kSize; ++y) {
            wrong += std::memcmp(&texels[y * kSize * 4], &linear[y * pitch * 4], kSize * 4) != 0;
        }
        Fact(name + "_upload_wrong_rows", wrong);

        // The guest bytes lost (through the backing view: the pages are
        // watched), then written back from the image.
        const std::vector<u8> zeros(info.guest_size, 0);
        runtime_memory_write_backing(e2e::World::Address(guest), zeros.data(), zeros.size());
        const u64 size = TextureCache::DownloadSize(info);
        Fact(name + "_written_back", world.runtime.WriteBackImage(image, size));
        // The texels, not the padding a tiled layout may hold around them.
        std::vector<u8> back(guest, guest + info.guest_size);
        if (info.props.is_tiled) {
            VideoCore::CpuDetile(info, std::vector<u8>(back), back);
        }
        u32 wrong_back = 0;
        for (u32 y = 0; y < kSize; ++y) {
            wrong_back += std::memcmp(&back[y * pitch * 4], &linear[y * pitch * 4], kSize * 4) != 0;
        }
        Fact(name + "_write_back_wrong_rows", wrong_back);
        // More than the image holds is refused.
        Fact(name + "_oversize_written", world.runtime.WriteBackImage(image, u64{info.guest_size} + 1));
    }
    return 0;
}

// A texture in guest memory: random texels in its linear layout, the guest
// bytes in its own layout, the image found and brought up to date, then
// marked as holding GPU-written contents only, and the guest bytes lost.
struct GuestTexture {
    u8* guest = nullptr;
    std::vector<u8> guest_bytes;
    VideoCore::ImageInfo info;
    Common::SlotId id;
};

GuestTexture PlaceTexture(e2e::World& world, TextureCache& cache, AmdGpu::Image sharp, u32 seed,
                          TextureCache::BindingType type = TextureCache::BindingType::Texture) {
    GuestTexture t;
    t.guest = world.Alloc(1u << 20, 1u << 16);
    sharp.base_address = e2e::World::Address(t.guest) >> 8;
    TextureCache::ImageDesc desc{tctest::Describe(sharp), VideoCore::ImageViewInfo{sharp, {}}};
    desc.type = type;
    t.info = desc.info;
    std::mt19937 rng{seed};
    std::vector<u8> linear(t.info.guest_size);
    for (u8& b : linear) {
        b = static_cast<u8>(rng());
    }
    t.guest_bytes = linear;
    if (t.info.props.is_tiled) {
        VideoCore::CpuTile(t.info, linear, t.guest_bytes);
    }
    std::memcpy(t.guest, t.guest_bytes.data(), t.info.guest_size);
    t.id = cache.FindImage(desc, false);
    if (!t.id) {
        return t;
    }
    if (type == TextureCache::BindingType::RenderTarget) {
        cache.FindRenderTarget(t.id, desc);
    }
    cache.PrepareForUse(t.id);
    VideoCore::Image& image = cache.GetImage(t.id);
    image.flags |= VideoCore::GpuModified;
    image.flags &= ~VideoCore::kDirtyBits;
    return t;
}

void LoseGuestBytes(const GuestTexture& t) {
    const std::vector<u8> zeros(t.info.guest_size, 0);
    runtime_memory_write_backing(e2e::World::Address(t.guest), zeros.data(), zeros.size());
}

// One pressured pass over ten clean GPU-written tiled images: their write-
// backs are drained by one submission, then the images go.
int EvictionPass(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    TextureCache& cache = *Vulkan::RealTextureCache(world.rasterizer->GetTextureCache());
    cache.UseDeviceMemoryUsage(false);
    constexpr u64 kNever = ~u64{0};
    cache.SetMemoryLevels({kNever, kNever, kNever});
    std::vector<GuestTexture> textures;
    for (u32 i = 0; i < 10; ++i) {
        textures.push_back(PlaceTexture(world, cache, tctest::Texture(kSize, kSize, TileMode::Thin1DThin), 100 + i));
    }
    world.scheduler.Finish();
    for (const GuestTexture& t : textures) {
        LoseGuestBytes(t);
    }
    // Older than a pressured pass spares, then one pass under pressure.
    for (int i = 0; i < 100; ++i) {
        cache.RunGarbageCollector();
    }
    cache.SetMemoryLevels({0, 0, kNever});
    const u64 tick = world.scheduler.CurrentTick();
    cache.RunGarbageCollector();
    Fact("pass_submissions", world.scheduler.CurrentTick() - tick);
    u32 evicted = 0;
    u32 wrong = 0;
    for (const GuestTexture& t : textures) {
        evicted += !cache.IsLive(t.id) || !(cache.GetImage(t.id).flags & VideoCore::Registered);
        wrong += std::memcmp(t.guest, t.guest_bytes.data(), t.info.guest_size) != 0;
    }
    Fact("pass_evicted", evicted);
    Fact("pass_wrong_images", wrong);
    return 0;
}

// A linear render target whose layout pads its pitch (20 texels to 32),
// downloaded: every row lands at the layout's pitch.
int PaddedDownload(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    TextureCache& cache = *Vulkan::RealTextureCache(world.rasterizer->GetTextureCache());
    cache.SetReadbackLinearImages(true);
    constexpr u32 kWidth = 20;
    constexpr u32 kHeight = 8;
    const GuestTexture t = PlaceTexture(world, cache, tctest::Texture(kWidth, kHeight, TileMode::DisplayLinearAligned),
                                        7, TextureCache::BindingType::RenderTarget);
    const u32 pitch = t.info.mips_layout[0].pitch;
    Fact("padded_descriptor_pitch", t.info.pitch);
    Fact("padded_layout_pitch", pitch);
    world.scheduler.Finish();
    LoseGuestBytes(t);
    cache.ProcessDownloadImages();
    world.scheduler.Finish();
    // A deferred readback lands when its range is next needed.
    cache.ResolveReadbacks(t.info.guest_address, t.info.guest_size, true, VideoCore::ReadbackSource::CpuRead);
    u32 wrong_rows = 0;
    for (u32 y = 0; y < kHeight; ++y) {
        const u64 at = u64{y} * pitch * 4;
        wrong_rows += std::memcmp(t.guest + at, t.guest_bytes.data() + at, kWidth * 4) != 0;
    }
    const u64 last = u64{kHeight - 1} * pitch * 4;
    Fact("padded_last_row_same", std::memcmp(t.guest + last, t.guest_bytes.data() + last, kWidth * 4) == 0);
    Fact("padded_wrong_rows", wrong_rows);
    return 0;
}

// A GPU-written tiled image read through a texel buffer: the buffer holds
// the image tiled again, as the tile manager writes it and as the CPU
// reference tiles the texels.
int TexelRead(const Vulkan::Instance& instance) {
    e2e::World world(instance);
    TextureCache& cache = *Vulkan::RealTextureCache(world.rasterizer->GetTextureCache());
    VideoCore::BufferCache& buffers = *Vulkan::RealBufferCache(world.rasterizer->GetBufferCache());
    // Larger than the stream path's 16 KiB: the arena's copy is synchronised
    // with the image.
    constexpr u32 kTexels = 128;
    const GuestTexture t = PlaceTexture(world, cache, tctest::Texture(kTexels, kTexels, TileMode::Thin1DThin), 21);
    Fact("texel_tiled", t.info.props.is_tiled);
    world.scheduler.Finish();
    LoseGuestBytes(t);
    const auto [buffer, offset] = buffers.ObtainBuffer(t.info.guest_address, t.info.guest_size, false, true);
    VideoCore::Buffer out(instance, 0, t.info.guest_size, VideoCore::MemoryType::HostUncached, "Texels");
    const vk::BufferCopy region{offset, 0, t.info.guest_size};
    world.runtime.CopyBuffer(buffer, &out, std::span(&region, 1));
    world.runtime.FlushBarriers();
    world.scheduler.Record([](vk::CommandBuffer cmdbuf) { Vulkan::Transfer::RecordTransferToHostBarrier(cmdbuf); });
    world.scheduler.Finish();
    out.Invalidate(0, t.info.guest_size);
    Fact("texel_cpu_tiling", std::memcmp(out.Mapped().data(), t.guest_bytes.data(), t.info.guest_size) == 0);
    // The tile manager's own write-back of the image into guest memory.
    VideoCore::Image& image = cache.GetImage(t.id);
    Fact("texel_written_back", world.runtime.WriteBackImage(image, TextureCache::DownloadSize(t.info)));
    Fact("texel_tile_manager", std::memcmp(out.Mapped().data(), t.guest, t.info.guest_size) == 0);
    return 0;
}

// Without the buffer cache's road the runtime refuses write-backs.
int NoRoute(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::Runtime runtime(instance, scheduler);
    Common::SlotVector<VideoCore::ImageView> views;
    AmdGpu::Image sharp = tctest::Texture(kSize, kSize, TileMode::DisplayLinearAligned);
    VideoCore::Image image{instance, &runtime, views, tctest::Describe(sharp)};
    Fact("written_back", runtime.WriteBackImage(image, 256));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "transfers") {
        status = Transfers(instance);
    } else if (command == "eviction-pass") {
        status = EvictionPass(instance);
    } else if (command == "padded-download") {
        status = PaddedDownload(instance);
    } else if (command == "texel-read") {
        status = TexelRead(instance);
    } else if (command == "no-route") {
        status = NoRoute(instance);
    }
    std::fflush(stdout);
    return status;
}
