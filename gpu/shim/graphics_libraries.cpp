// The registration seams. The kernel seam registers the event queues and the
// graphics seam the graphics driver, which makes the command processor; the
// media-player seam registers nothing, so the symbol table (and its count)
// holds exactly what was registered.
#include "graphics_libraries.h"

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/event_queues.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver) { Libraries::Kernel::RegisterEventQueue(resolver); }

void RegisterMediaPlayer(Core::Loader::SymbolsResolver*) {}

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver* resolver) {
    Libraries::GnmDriver::RegisterLib(resolver);
}

} // namespace KwGpu
