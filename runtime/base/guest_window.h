// Where the guest's address ranges lie: the low range (images, stacks and
// the GPU library's low mappings) and the window of the guest's own
// mappings. A build under AddressSanitizer cannot use them where they
// normally lie (its shadow covers them), so that build moves both by
// KW_GUEST_ADDRESS_SHIFT; every other build keeps the console's addresses.
#pragma once

#include "types.h"

#ifndef KW_GUEST_ADDRESS_SHIFT
#define KW_GUEST_ADDRESS_SHIFT 0
#endif

namespace guest_window {

constexpr u64 kShift = KW_GUEST_ADDRESS_SHIFT;
constexpr u64 kLowStart = kShift + 0x800000000;   // 32 GiB
constexpr u64 kLowEnd = kShift + 0x1000000000;    // 64 GiB
constexpr u64 kStart = kShift + 0x1000000000;     // 64 GiB
constexpr u64 kEnd = kShift + 0xFC00000000;       // 1008 GiB

} // namespace guest_window
