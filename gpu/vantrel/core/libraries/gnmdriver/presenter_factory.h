// How the graphics driver's registration makes the presenter, and how video
// out reaches it.
#pragma once

#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::VideoOut {
class PresenterLink;
}

namespace Libraries::GnmDriver {

// The presenter of `window` that shows what `liverpool` renders, with its
// deleter.
PresenterOwner MakePresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
// The presenter's side of video out; null for no presenter.
VideoOut::PresenterLink* PresenterLinkOf(Vulkan::Presenter* presenter);

} // namespace Libraries::GnmDriver
