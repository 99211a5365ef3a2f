// The text conversions of the dialogs: the game's UTF-16 and the overlay's
// UTF-8, and the cleaning of save parameters, all bounded by their buffers.
#pragma once

#include <cstddef>

#include "types.h"

// UTF-16 (at most `units` code units, ending at a zero) to UTF-8 in out
// (size bytes with the terminating zero; a character that does not fit ends
// the text). Surrogate pairs are joined; an unpaired surrogate is written in
// its 3-byte form. Gives the bytes written without the zero.
std::size_t utf16_to_utf8(const u16* text, std::size_t units, char* out, std::size_t size);

// The next character of UTF-8 text [*at, end): a well-formed sequence gives
// its code point; a bad or cut one gives U+FFFD and skips its longest valid
// beginning (at least one byte). Never reads at or past end.
u32 utf8_next(const char** at, const char* end);

// UTF-8 text to UTF-16 in out, at most `capacity` units followed by a zero
// unit (out holds capacity + 1 units); a character above U+FFFF takes two
// units and ends the text when only one place remains.
void utf8_to_utf16(const char* text, std::size_t length, u16* out, std::size_t capacity);

// A save parameter field (field bytes, ending at a zero) as clean UTF-8:
// well-formed sequences are kept, control bytes and C1 bytes become '?',
// other bytes are Latin-1 characters. Stops when fewer than 5 bytes remain.
void save_utf8(const char* field, std::size_t field_size, char* out, std::size_t out_size);
