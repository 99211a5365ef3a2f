// The registration seams. The kernel event queues register their entry
// points; the other seams register nothing, so the symbol table (and its
// count) holds exactly what was registered, and no presenter is made, so the
// window stays empty.
#include "graphics_libraries.h"

#include "core/libraries/kernel/event_queues.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver) { Libraries::Kernel::RegisterEventQueue(resolver); }

void RegisterMediaPlayer(Core::Loader::SymbolsResolver*) {}

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver*) {}

} // namespace KwGpu
