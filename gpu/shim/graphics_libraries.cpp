// The registration seams: the kernel seam registers the event queues, the
// media-player seam the media player, and the graphics seam the graphics
// driver, which makes the command processor.
#include "graphics_libraries.h"

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/event_queues.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver) { Libraries::Kernel::RegisterEventQueue(resolver); }

void RegisterMediaPlayer(Core::Loader::SymbolsResolver* resolver) { Libraries::AvPlayer::RegisterLib(resolver); }

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver* resolver) {
    Libraries::GnmDriver::RegisterLib(resolver);
}

} // namespace KwGpu
