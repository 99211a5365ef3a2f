/*
 * Defines two process-wide atomics, both starting at 0.
 */
#include "kw_init.h"

namespace KwGpu {

std::atomic<u32> sdk_version{0};
std::atomic<u64> movie_picture_ms{0};

} // namespace KwGpu
