// The index of trophy00.trp: its header, its "TROP%03d.PNG" entries and the
// icons they point to. The file is the game's and may be damaged; every
// read is bounded by the bytes held, never by what the file claims.
#include <cstdio>
#include <cstring>

#include "trophy.h"

namespace {

constexpr u8 kMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
constexpr u64 kEntriesAt = 96;
constexpr u32 kEntrySizeMin = 48;
constexpr u32 kEntrySizeMax = 256;
constexpr u64 kNameBytes = 32;
constexpr u64 kEntryHeadBytes = 48;

u32 big32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
u64 big64(const u8* p) { return static_cast<u64>(big32(p)) << 32 | big32(p + 4); }

// Whether entry i's first `bytes` bytes lie inside the data.
bool entry_inside(const trp_index& index, u32 i, u64 bytes) {
    const u64 at = kEntriesAt + static_cast<u64>(i) * index.entry_size;
    return at <= index.size && bytes <= index.size - at;
}

const u8* entry(const trp_index& index, u32 i) {
    return index.data + kEntriesAt + static_cast<u64>(i) * index.entry_size;
}

// The trophy id of an icon entry's name, or -1.
int icon_id(const u8* name) {
    char text[kNameBytes + 1] = {};
    std::memcpy(text, name, kNameBytes);
    if (std::strlen(text) != 11 || std::strncmp(text, "TROP", 4) != 0 || std::strcmp(text + 7, ".PNG") != 0) {
        return -1;
    }
    int id = 0;
    for (int k = 4; k < 7; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return -1;
        }
        id = id * 10 + (text[k] - '0');
    }
    return id < kTrophyIds ? id : -1;
}

} // namespace

trp_check trp_open(const u8* data, u64 size, trp_index& index) {
    index = {};
    if (!data || size < kEntriesAt || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        return trp_check::bad_header;
    }
    const u32 entry_size = big32(data + 20);
    if (entry_size < kEntrySizeMin || entry_size > kEntrySizeMax) {
        return trp_check::bad_entry_size;
    }
    index = {data, size, big32(data + 16), entry_size};
    return trp_check::ok;
}

int trp_trophy_ids(const trp_index& index, int (&ids)[kTrophyIds]) {
    int count = 0;
    for (u32 i = 0; i < index.files && entry_inside(index, i, kNameBytes) && count < kTrophyIds; ++i) {
        if (const int id = icon_id(entry(index, i)); id >= 0) {
            ids[count++] = id;
        }
    }
    return count;
}

bool trp_icon(const trp_index& index, int id, const void** png, u64* png_size) {
    *png = nullptr;
    *png_size = 0;
    char name[kNameBytes] = {};
    std::snprintf(name, sizeof name, "TROP%03d.PNG", id);
    for (u32 i = 0; i < index.files && entry_inside(index, i, kEntryHeadBytes); ++i) {
        const u8* e = entry(index, i);
        if (std::memcmp(e, name, kNameBytes) != 0) {
            continue;
        }
        const u64 offset = big64(e + 32);
        const u64 size = big64(e + 40);
        if (offset > index.size || size < 1 || size > index.size - offset) {
            return false;
        }
        *png = index.data + offset;
        *png_size = size;
        return true;
    }
    return false;
}
