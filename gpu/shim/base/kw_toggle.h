// Run-time switches of the GPU library's optimisations: a set bit of the
// runtime's toggle mask turns the matching optimisation off.
#pragma once

#include "common/types.h"
// runtime_disabled_optimizations: exported by runtime and rewritten from its
// toggle file; never written here.
#include "runtime_interface.h"

namespace KwToggle {

// The whole toggle mask, for an operation that tests several bits and must
// see one value for all of them.
inline u64 Mask() {
    return __atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_RELAXED);
}

// True when any bit of mask is set in the current toggle mask (read anew,
// relaxed, at every call).
inline bool Disabled(u64 mask) {
    return (__atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_RELAXED) & mask) != 0;
}

} // namespace KwToggle
