// How the graphics driver's registration makes the presenter.
#pragma once

#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::GnmDriver {

// The presenter of `window` that shows what `liverpool` renders, with its
// deleter; null when the library has no presenter to make.
PresenterOwner MakePresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);

} // namespace Libraries::GnmDriver
