// The registration seams. A seam without its library registers nothing, so
// the symbol table (and its count) holds exactly what was registered, and no
// presenter is made, so the window stays empty.
#include "graphics_libraries.h"

#include "core/libraries/avplayer/avplayer.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver*) {}

void RegisterMediaPlayer(Core::Loader::SymbolsResolver* resolver) { Libraries::AvPlayer::RegisterLib(resolver); }

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver*) {}

} // namespace KwGpu
