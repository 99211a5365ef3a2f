// The graphics driver's 254 entry points as the symbol table receives them,
// in registration order.
#pragma once

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

inline constexpr const char* kModuleName = "libSceGnmDriver";

struct EntryPoint {
    const char* name;    // the SDK name, or "Func_" and the NID's 8 bytes in hex
    const char* nid;     // 11 characters
    const char* library; // "libSceGnmDriver" for most
    u64 address;
};

std::span<const EntryPoint> EntryPoints();

} // namespace Libraries::GnmDriver
