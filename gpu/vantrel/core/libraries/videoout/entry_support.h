// What the video-out entry points share: the log class (the driver's too)
// and the port a handle names.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Libraries::VideoOut {

struct VideoOutPort;

namespace Entry {

inline constexpr std::string_view kLog = "Lib.VideoOut";

// The port of the process's driver that the handle names; null for a handle
// that names none or before the registration.
VideoOutPort* PortOf(s32 handle);

} // namespace Entry
} // namespace Libraries::VideoOut
