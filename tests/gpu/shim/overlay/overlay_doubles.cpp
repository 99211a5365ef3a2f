// The library's own entry points that the overlay's scenarios answer in
// place of the system or watch: defined in the test program, they are where
// the dynamic linker binds the library's calls, and each hands on to the
// library's definition (the next one in the lookup order) unless the
// scenario asks otherwise.
#include <dlfcn.h>

#include <memory>
#include <utility>

#include "overlay/kw_ui.h"
#include "overlay/overlay_renderer.h"
#include "overlay_harness.h"

namespace overlay_test {

bool no_cjk_font = false;
bool refuse_renderer_start = false;
int recorded_frames = 0;
KwOverlay::Renderer* renderer = nullptr;

} // namespace overlay_test

namespace {

template <typename Function>
Function Next(const char* symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

// The system's CJK font as the overlay's start looks for it.
KwUi::ChineseFontFile KwUi::FindChineseFont() {
    static const auto next = Next<ChineseFontFile (*)()>("_ZN4KwUi15FindChineseFontEv");
    return overlay_test::no_cjk_font ? ChineseFontFile{} : next();
}

// A renderer that cannot be made, as when a device object is refused.
std::unique_ptr<KwOverlay::Renderer> KwOverlay::Renderer::Start(const Vulkan::Instance& instance,
                                                                Vulkan::Scheduler& scheduler,
                                                                vk::Format surface_format) {
    using Start = std::unique_ptr<Renderer> (*)(const Vulkan::Instance&, Vulkan::Scheduler&, vk::Format);
    static const auto next =
        Next<Start>("_ZN9KwOverlay8Renderer5StartERKN6Vulkan8InstanceERNS1_9SchedulerEN2vk6FormatE");
    if (std::exchange(overlay_test::refuse_renderer_start, false)) {
        return nullptr;
    }
    return next(instance, scheduler, surface_format);
}

// Every frame the renderer records, and the renderer that records it.
void KwOverlay::Renderer::Record(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent,
                                 vk::Format format, const ImDrawData* draw_data) {
    using Record = void (*)(Renderer*, vk::CommandBuffer, vk::ImageView, vk::Extent2D, vk::Format,
                            const ImDrawData*);
    static const auto next = Next<Record>(
        "_ZN9KwOverlay8Renderer6RecordEN2vk13CommandBufferENS1_9ImageViewENS1_8Extent2DENS1_6FormatEPK10ImDrawData");
    ++overlay_test::recorded_frames;
    overlay_test::renderer = this;
    next(this, cmdbuf, view, extent, format, draw_data);
}
