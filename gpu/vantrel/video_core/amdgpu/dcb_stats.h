// KW_DCB_STATS: a scan of each graphics buffer's packets (without executing
// them) and a periodic report of the rates on standard output.
#pragma once

#include <span>

#include "common/types.h"

namespace AmdGpu::DcbStats {

// KW_DCB_STATS starting with 1, y or t; read once.
bool Enabled();
// Counts one buffer; `depth` 0 is a submitted buffer, more an indirect one.
// A submitted buffer also prints the report when its interval is over.
void Count(std::span<const u32> dcb, u32 depth);

} // namespace AmdGpu::DcbStats
