// Filled by the guest graphics and media libraries' issue: until the driver
// and video output land, nothing is registered and no presenter is made, so
// the window stays empty.
#include "graphics_libraries.h"

namespace KwGpu {

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver*) {}

} // namespace KwGpu
