// Images brought up from guest memory and written back into it through the
// real buffer cache, tile manager and transfer runtime: uploads of a linear,
// a micro-tiled and a macro-tiled texture read back their guest texels, and
// a write-back re-tiles the image into guest memory. One scenario per fresh
// process, one "name value" line per fact.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "end_to_end_fixture.h"
#include "tc_descriptors.h"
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
    } else if (command == "no-route") {
        status = NoRoute(instance);
    }
    std::fflush(stdout);
    return status;
}
