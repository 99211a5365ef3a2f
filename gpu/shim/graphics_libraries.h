// The guest graphics libraries that kwgpu_init registers once the window
// exists: the graphics driver, then video output.
#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

namespace KwGpu {

// Libraries::GnmDriver::RegisterLib, then Libraries::VideoOut::RegisterLib;
// they create the command processor and the presenter with the Vulkan device.
void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver* resolver);

} // namespace KwGpu
