/*
 * Assembles a param.sfo image in memory. The header and the entry records have a known size, so
 * they are allocated first and filled in place, while the keys and data grow in two separate
 * strings. The offsets in the records are relative to those tables, whose own starts go into the
 * header once all entries are placed. The tables are appended last.
 */
#include "param_sfo.h"

namespace kwtest {
namespace {

// Stores the low `bytes` bytes of v, lowest first; b must already reach at + bytes. The value
// 0x101 in four bytes becomes 01 01 00 00.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        b[at + i] = (v >> (8 * i)) & 0xff;
    }
}

} // namespace

std::string sfo_integer(std::uint32_t value) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return s;
}

std::string sfo_text(const std::string& text) { return text + '\0'; }

std::vector<std::uint8_t> make_param_sfo(const std::vector<SfoEntry>& entries, std::uint32_t count_override) {
    std::string keys, data;
    std::vector<std::uint8_t> b(20 + 16 * entries.size());
    put(b, 0, 0x46535000, 4);
    put(b, 4, 0x101, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // With two entries the records start at 20 and 36, and the key table at 52.
        const std::size_t at = 20 + 16 * i;
        const auto length = static_cast<std::uint32_t>(entries[i].data.size());
        put(b, at, static_cast<std::uint32_t>(keys.size()), 2);
        put(b, at + 2, entries[i].format, 2);
        put(b, at + 4, length, 4);
        put(b, at + 8, length, 4);
        // data does not hold this entry yet, so its size is the entry's offset in the data table.
        put(b, at + 12, static_cast<std::uint32_t>(data.size()) + entries[i].data_offset_bias, 4);
        keys += entries[i].key + '\0';
        data += entries[i].data;
    }
    // Must come before the inserts below: b still ends where the key table will begin.
    put(b, 8, static_cast<std::uint32_t>(b.size()), 4);
    put(b, 12, static_cast<std::uint32_t>(b.size() + keys.size()), 4);
    put(b, 16, count_override != ~0u ? count_override : static_cast<std::uint32_t>(entries.size()), 4);
    b.insert(b.end(), keys.begin(), keys.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

} // namespace kwtest
