// The registration seams. The graphics seam registers the graphics driver,
// which makes the command processor; the kernel seams register nothing, so
// the symbol table (and its count) holds exactly what was registered.
#include "graphics_libraries.h"

#include "core/libraries/gnmdriver/gnmdriver.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver*) {}

void RegisterMediaPlayer(Core::Loader::SymbolsResolver*) {}

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver* resolver) {
    Libraries::GnmDriver::RegisterLib(resolver);
}

} // namespace KwGpu
