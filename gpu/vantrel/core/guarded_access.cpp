/*
 * Copies guest memory through RunGuarded, which turns a fault into false.
 */
#include "core/guarded_access.h"

#include <cstring>

namespace Core {

bool GuardedRead(void* destination, const void* source, std::size_t size) {
    return RunGuarded([&] { std::memcpy(destination, source, size); });
}

} // namespace Core
