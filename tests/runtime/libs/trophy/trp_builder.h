// Synthetic trophy00.trp files for the trophy tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "types.h"

namespace trp_test {

// One record of the entry table plus the bytes it refers to. A nonzero offset or size is written
// as given, even where it disagrees with data.
struct trp_entry {
    std::string name;
    std::string data;
    u64 offset = 0; // 0: placed after the entries
    u64 size = 0;   // 0: the data's size
};

// Writes the most significant byte first, overwriting in place, so bytes must already reach at +
// width: 0x1234 with width 4 gives 00 00 12 34.
inline void put_big(std::string& bytes, std::size_t at, u64 value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    }
}

// A trophy00.trp: the header, 64-byte entries from byte 96, then the data.
inline std::string make_trp(const std::vector<trp_entry>& entries, u32 entry_size = 64, u32 count = 0) {
    // The whole table is zero-filled first, so bytes.size() is the next free data offset: with two
    // 64-byte entries the first data lands at 96 + 128 = 224.
    std::string bytes(96 + entries.size() * entry_size, '\0');
    bytes.replace(0, 4, "\xDC\xA2\x4D\x00", 4);
    put_big(bytes, 16, count ? count : entries.size(), 4);
    put_big(bytes, 20, entry_size, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 96 + i * entry_size;
        bytes.replace(at, entries[i].name.size(), entries[i].name);
        const u64 offset = entries[i].offset ? entries[i].offset : bytes.size();
        put_big(bytes, at + 32, offset, 8);
        put_big(bytes, at + 40, entries[i].size ? entries[i].size : entries[i].data.size(), 8);
        // An entry with its own offset appends no data, so it can point into another entry or past
        // the end.
        if (!entries[i].offset) {
            bytes += entries[i].data;
        }
    }
    return bytes;
}

inline std::string icon_of(int id) { return "\x89PNG icon " + std::to_string(id); }

inline std::vector<trp_entry> four_trophies() {
    std::vector<trp_entry> entries;
    for (int id = 0; id < 4; ++id) {
        char name[16];
        std::snprintf(name, sizeof name, "TROP%03d.PNG", id);
        entries.push_back({name, icon_of(id)});
    }
    entries.push_back({"TROPCONF.SFM", "<conf/>"});
    return entries;
}

} // namespace trp_test
