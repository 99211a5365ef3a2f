// The presenter over the library's own window, whose state the window
// thread keeps.
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "window/sdl_window.h"

namespace Vulkan {

namespace {

class LibraryWindow final : public PresenterWindow {
public:
    explicit LibraryWindow(Frontend::WindowSDL& window_) : window{window_} {}
    const Frontend::WindowSystemInfo& WindowInfo() const override { return window.GetWindowInfo(); }
    s32 Width() const override { return window.GetWidth(); }
    s32 Height() const override { return window.GetHeight(); }
    bool IsMinimized() const override { return window.IsMinimized(); }

private:
    Frontend::WindowSDL& window;
};

} // namespace

Presenter::Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool)
    : Presenter(std::make_unique<LibraryWindow>(window), liverpool) {}

} // namespace Vulkan
