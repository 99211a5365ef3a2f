// What the media player's parts share.
#pragma once

#include <string_view>

#include "core/libraries/avplayer/avplayer.h"

namespace Libraries::AvPlayer {

// Every message of the media player goes to this log class.
inline constexpr std::string_view kAvPlayerLog = "Lib.AvPlayer";

// The kind of a source from its path: a URL is cut at its first '?' or '#',
// then the extension of the last '.' up to the next '/' decides, whatever
// its letter case.
AvPlayerSourceType GetSourceType(std::string_view path);

} // namespace Libraries::AvPlayer
