// The presenter the graphics driver's registration makes: the whole
// renderer over the library's window.
#include "core/libraries/gnmdriver/presenter_factory.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

namespace Libraries::GnmDriver {

PresenterOwner MakePresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool) {
    return PresenterOwner{new Vulkan::Presenter(window, liverpool), [](Vulkan::Presenter* made) { delete made; }};
}

VideoOut::PresenterLink* PresenterLinkOf(Vulkan::Presenter* made) { return made; }

} // namespace Libraries::GnmDriver
