// Reader of the game's param.sfo key/value file.
#pragma once

#include <cstddef>
#include <cstdint>

// Looks up one key. An integer entry (format 0x0404, length >= 4) is stored
// in *integer when that is non-null; otherwise a text buffer of non-zero
// capacity gets min(length, capacity - 1) bytes and a NUL. Returns 1 when the
// key was found (also when there was nowhere to store it), 0 otherwise.
// Only a regular file is read; anything else counts as absent.
int sfo_value(const char* path, const char* key, char* text, std::size_t capacity, std::uint32_t* integer);

// False when something other than a regular file is at the path.
bool sfo_is_regular_or_absent(const char* path);

// The same over bytes already read.
int sfo_value_in(const std::uint8_t* bytes, std::size_t size, const char* key, char* text, std::size_t capacity,
                 std::uint32_t* integer);
