// What the runtime and video output provide to the GPU library, for the
// programs that test it without them.
#include "common/types.h"

extern "C" {
u64 runtime_disabled_optimizations = 0;
}

int KwDisplayRefreshHz() { return 144; }
