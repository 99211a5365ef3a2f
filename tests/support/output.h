// Helpers for checking what the programs under test print.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "process.h"

namespace kwtest {

// "0x" and the value in lower-case hexadecimal, as the runtime prints addresses.
inline std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Whether one of the text's lines is exactly line.
inline bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

} // namespace kwtest
