// The runtime as the GPU library's core sees it, for the programs that test
// the core without the runtime: its exported data, and the one video-output
// query the core reads. Tests set the values they need.
#include "common/types.h"

extern "C" {
u64 runtime_disabled_optimizations = 0;
}

int KwDisplayRefreshHz() { return 144; }
