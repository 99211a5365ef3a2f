// Device addresses of the object-motion buffers, process-wide: 0 while object
// motion is off. Set once by the motion tracker; read by pipeline selection
// and the back end when they decide whether a draw captures motion.
#pragma once

#include <atomic>

#include "common/types.h"

namespace Shader::MotionVectors {

inline std::atomic<u64> params_address{0};
inline std::atomic<u64> positions_address{0};
// Slots (16 bytes each) of the position buffer; accesses past it are skipped.
inline std::atomic<u32> positions_capacity{0};

} // namespace Shader::MotionVectors
