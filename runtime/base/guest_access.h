// Pointers the game passes to the runtime's services, checked before use:
// a bad one is the game's error to answer (the console's 0x8002000E, or
// EFAULT in the POSIX forms), not a reason to stop the host.
#pragma once

#include <cstddef>
#include <type_traits>

#include "console_error.h"
#include "types.h"

// True when every byte of [buffer, buffer + size) is mapped and writable;
// makes its pages present on the way. A null buffer or a range that wraps
// is not. The probe is an atomic add of 0, so a concurrent write by a game
// thread or the GPU side is not lost.
bool guest_writable(void* buffer, std::size_t size);

// True when every byte of [buffer, buffer + size) can be read; a null
// buffer or a range that wraps cannot.
bool guest_readable(const void* buffer, std::size_t size);

// Copies to guest memory that may be unmapped or read-only; false, with the
// destination possibly partly written, when it is.
bool guest_copy_out(void* destination, const void* source, std::size_t size);

// Copies from guest memory that may be unmapped; false, with the
// destination possibly partly written, when a byte cannot be read.
bool guest_copy_in(void* destination, const void* source, std::size_t size);

// The length of a string in guest memory, at most max: false when a byte
// before its end or max cannot be read.
bool guest_string_length(const char* text, std::size_t max, std::size_t* length);

// Runs access(context) with a fault on guest memory answered by false
// instead of a stop. The access must hold nothing (a lock, an allocation)
// that the jump out of it would leave behind.
bool guest_guarded(void (*access)(void*), void* context);

// guest_guarded over a callable.
template <typename Access>
bool guest_guarded_call(Access&& access) {
    return guest_guarded([](void* context) { (*static_cast<std::remove_reference_t<Access>*>(context))(); },
                         &access);
}

// guest_copy_out of one object.
template <typename T>
bool guest_store(T* destination, const T& value) {
    return guest_copy_out(destination, &value, sizeof(T));
}

// guest_copy_in of one object.
template <typename T>
bool guest_load(const T* source, T* value) {
    return guest_copy_in(value, source, sizeof(T));
}
