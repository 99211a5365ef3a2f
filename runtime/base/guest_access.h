// Pointers the game passes to the runtime's services, checked before use:
// a bad one is the game's error to answer (the console's 0x8002000E, or
// EFAULT in the POSIX forms), not a reason to stop the host.
#pragma once

#include <cstddef>

#include "console_error.h"
#include "types.h"

// True when every byte of [buffer, buffer + size) is mapped and writable;
// makes its pages present on the way. A null buffer or a range that wraps
// is not. The probe is an atomic add of 0, so a concurrent write by a game
// thread or the GPU side is not lost.
bool guest_writable(void* buffer, std::size_t size);

// Copies to guest memory that may be unmapped or read-only; false, with the
// destination possibly partly written, when it is.
bool guest_copy_out(void* destination, const void* source, std::size_t size);

// The length of a string in guest memory, at most max: false when a byte
// before its end or max cannot be read.
bool guest_string_length(const char* text, std::size_t max, std::size_t* length);

// guest_copy_out of one object.
template <typename T>
bool guest_store(T* destination, const T& value) {
    return guest_copy_out(destination, &value, sizeof(T));
}
