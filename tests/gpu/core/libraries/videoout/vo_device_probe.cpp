// Display-buffer registration over a texture cache on the device, in a
// fresh process per scenario. Prints one "name value" line per fact.
#include <algorithm>
#include <future>
#include <vector>

#include "core/libraries/videoout/driver.h"
#include "recording_presenter.h"
#include "video_core/amdgpu/liverpool.h"
#include "tc_probe_main.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/presenter/presenter_link.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using namespace Libraries::VideoOut;
using tctest::Fact;

// The presenter as far as video out reaches it: its texture cache and its
// list of display-buffer addresses, with the surface test that frame
// preparation and the rasterizer ask of that list.
struct StandInPresenter final : VoTest::RecordingPresenter {
    explicit StandInPresenter(const Vulkan::Instance& instance)
        : scheduler{instance, false}, cache{instance, scheduler, nullptr, nullptr} {}
    VideoCore::TextureCache* GetTextureCache() override { return &cache; }
    void AddVideoOutAddress(u64 address) override { video_out_addresses.push_back(address); }
    bool IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const {
        u64 address = u64{buffer.base_address} << 8;
        if (buffer.info.linear_general) {
            address |= buffer.view.raw & 0xFF;
        }
        return std::find(video_out_addresses.begin(), video_out_addresses.end(), address) !=
               video_out_addresses.end();
    }

    Vulkan::Scheduler scheduler;
    VideoCore::TextureCache cache;
    std::vector<u64> video_out_addresses;
};

constexpr u64 kDisplay = 0x80000000;
constexpr u64 kRefused = 0x88000000;
constexpr u64 kNever = 0x90000000;

int Register(const Vulkan::Instance& instance) {
    StandInPresenter presenter{instance};
    VideoOutDriver driver{1920, 1080, nullptr, &presenter};
    Fact("open", static_cast<u64>(driver.Open(nullptr)));
    VideoOutPort* port = driver.GetPort(1);
    const BufferAttribute linear{static_cast<u32>(PixelFormat::A8R8G8B8Srgb), 1, 0, 1920, 1080, 1920, 0, 0, 0};
    void* const display = reinterpret_cast<void*>(kDisplay);
    Fact("group", static_cast<u64>(driver.RegisterBuffers(port, 0, &display, 1, &linear)));

    const std::vector<Common::SlotId> images = presenter.cache.PageEntry(kDisplay);
    Fact("images", images.size());
    if (!images.empty()) {
        const VideoCore::Image& image = presenter.cache.GetImage(images[0]);
        constexpr u32 kVideoOutBit = 1u << static_cast<u32>(VideoCore::TextureCache::BindingType::VideoOut);
        Fact("video_out_bit", (image.bound_as & kVideoOutBit) != 0);
        Fact("image_width", image.info.width);
        Fact("image_address", image.info.guest_address == kDisplay);
    }
    Fact("listed", std::count(presenter.video_out_addresses.begin(), presenter.video_out_addresses.end(), kDisplay));
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = static_cast<u32>(kDisplay >> 8);
    Fact("surface", presenter.IsVideoOutSurface(buffer));
    buffer.base_address = static_cast<u32>(kNever >> 8);
    Fact("surface_never", presenter.IsVideoOutSurface(buffer));
    Fact("display_buffer", Vulkan::FrameCapture::IsDisplayBuffer(kDisplay));
    Fact("display_buffer_never", Vulkan::FrameCapture::IsDisplayBuffer(kNever));

    // A format the cache makes no image of is refused before anything changes.
    BufferAttribute half_float = linear;
    half_float.pixel_format = static_cast<u32>(PixelFormat::A16R16G16B16Float);
    void* const refused = reinterpret_cast<void*>(kRefused);
    Fact("refused", static_cast<u32>(driver.RegisterBuffers(port, 1, &refused, 1, &half_float)));
    Fact("refused_images", presenter.cache.PageEntry(kRefused).size());
    Fact("refused_listed", presenter.video_out_addresses.size());
    presenter.scheduler.Finish();
    return 0;
}

// With a command processor, the image is made on its thread, between
// packets, where the draws' bindings read the cache without its lock; not on
// the game's thread that registers. The command processor is held in a job
// while the game registers: the image comes once the job is done.
int RegisterBesideTheCommandProcessor(const Vulkan::Instance& instance) {
    StandInPresenter presenter{instance};
    AmdGpu::Liverpool liverpool;
    {
        VideoOutDriver driver{1920, 1080, &liverpool, &presenter};
        VideoOutPort* port = driver.GetPort(1);
        Fact("open", static_cast<u64>(driver.Open(nullptr)));
        std::promise<void> held, release;
        std::shared_future<void> released = release.get_future().share();
        liverpool.SendCommand([&held, released] {
            held.set_value();
            released.wait();
        });
        held.get_future().wait();
        const BufferAttribute linear{static_cast<u32>(PixelFormat::A8R8G8B8Srgb), 1, 0, 1920, 1080, 1920, 0, 0, 0};
        void* const display = reinterpret_cast<void*>(kDisplay);
        Fact("group", static_cast<u64>(driver.RegisterBuffers(port, 0, &display, 1, &linear)));
        Fact("images_while_held", presenter.cache.PageEntry(kDisplay).size());
        release.set_value();
        liverpool.SendCommand<true>([] {});
        const std::vector<Common::SlotId> images = presenter.cache.PageEntry(kDisplay);
        Fact("images", images.size());
        if (!images.empty()) {
            constexpr u32 kVideoOutBit = 1u << static_cast<u32>(VideoCore::TextureCache::BindingType::VideoOut);
            Fact("video_out_bit", (presenter.cache.GetImage(images[0]).bound_as & kVideoOutBit) != 0);
        }
    }
    presenter.scheduler.Finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv,
                               {{"register", Register}, {"register-beside-the-command-processor",
                                                         RegisterBesideTheCommandProcessor}});
}
