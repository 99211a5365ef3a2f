// This build of the library has no presenter: the command processor runs
// without a rasterizer and the window shows nothing.
#include "core/libraries/gnmdriver/presenter_factory.h"

namespace Libraries::GnmDriver {

PresenterOwner MakePresenter(Frontend::WindowSDL&, AmdGpu::Liverpool*) {
    return PresenterOwner{nullptr, [](Vulkan::Presenter*) {}};
}

} // namespace Libraries::GnmDriver
