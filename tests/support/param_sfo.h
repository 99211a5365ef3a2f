// Writes small param.sfo files for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwtest {

struct SfoEntry {
    std::string key;
    std::uint16_t format; // 0x0204 text, 0x0404 integer
    std::string data;     // text with its NUL, or sfo_integer()
    std::uint32_t data_offset_bias = 0; // moves the entry's data past the end
};

std::string sfo_integer(std::uint32_t value);
std::string sfo_text(const std::string& text); // with its NUL

// Header, entries, key table, data table; count_override replaces the entry count.
std::vector<std::uint8_t> make_param_sfo(const std::vector<SfoEntry>& entries, std::uint32_t count_override = ~0u);

} // namespace kwtest
