#include "kw_init.h"

namespace KwGpu {

std::atomic<u32> sdk_version{0};

} // namespace KwGpu
