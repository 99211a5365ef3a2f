// The registration seams: the kernel seam registers the event queues, the
// media-player seam the media player, and the graphics seam the graphics
// driver, which makes the command processor and the presenter, then video
// output over both.
#include "graphics_libraries.h"

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/presenter_factory.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/video_out.h"

namespace KwGpu {

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver) { Libraries::Kernel::RegisterEventQueue(resolver); }

void RegisterMediaPlayer(Core::Loader::SymbolsResolver* resolver) { Libraries::AvPlayer::RegisterLib(resolver); }

void RegisterGraphicsLibraries(Core::Loader::SymbolsResolver* resolver) {
    Libraries::GnmDriver::RegisterLib(resolver);
    Libraries::VideoOut::RegisterLib(resolver, Libraries::GnmDriver::liverpool.get(),
                                     Libraries::GnmDriver::PresenterLinkOf(Libraries::GnmDriver::presenter.get()));
}

} // namespace KwGpu
