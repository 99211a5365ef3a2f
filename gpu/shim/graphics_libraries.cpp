// The registration seams. No guest library registers anything yet: each
// seam registers nothing, so the symbol table (and its count) holds exactly
// what was registered, and no presenter is made, so the window stays empty.
#include "graphics_libraries.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver*) {}

void RegisterMediaPlayer(Core::Loader::SymbolsResolver*) {}

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver*) {}

} // namespace KwGpu
