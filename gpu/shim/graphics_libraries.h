// The guest libraries that live in the GPU library and register their NIDs
// in its symbol table: the kernel event queues and the media player when the
// kernel is registered, the graphics driver and video output once the window
// exists. Each seam is where its library's registration goes.
#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

namespace KwGpu {

// Libraries::Kernel::RegisterEventQueue.
void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver);
// Libraries::AvPlayer::RegisterLib.
void RegisterMediaPlayer(Core::Loader::SymbolsResolver* resolver);
// Libraries::GnmDriver::RegisterLib, then Libraries::VideoOut::RegisterLib;
// they create the command processor and the presenter with the Vulkan device.
void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver* resolver);

} // namespace KwGpu
