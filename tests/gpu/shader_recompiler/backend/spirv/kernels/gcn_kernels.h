// GCN kernels from LLVM's code generator and assembler for the console's
// GPU generation: gcn_kernels.inc, written by tools/gcn_kernels/gcn_kernels.py
// from the sources in this folder.
#pragma once

#include <vector>

#include "common/types.h"

namespace GcnKernels {

struct GcnKernel {
    // COMPUTE_PGM_RSRC1 of a compiled kernel (0 for assembled ones): its
    // FLOAT_MODE, bits 12..19, holds the rounding and denormal modes.
    u32 rsrc1 = 0;
    std::vector<u32> code;
};

#include "gcn_kernels.inc"

} // namespace GcnKernels
