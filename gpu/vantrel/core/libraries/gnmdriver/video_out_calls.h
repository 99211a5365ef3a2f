// The video-out functions the graphics driver calls in the running system.
#pragma once

#include "core/libraries/gnmdriver/gnm_driver.h"

namespace Libraries::GnmDriver {

VideoOutCalls SystemVideoOut();

} // namespace Libraries::GnmDriver
