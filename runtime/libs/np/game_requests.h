// The game's request structures as the room requests read them: fields at
// fixed offsets, and arrays given as a pointer followed by a 64-bit count.
#pragma once

#include <cstddef>
#include <cstring>

#include "room_state.h"
#include "types.h"

// A view of one game structure.
struct game_request {
    const u8* base;

    template <typename T>
    T at(std::size_t offset) const {
        T value;
        std::memcpy(&value, base + offset, sizeof value);
        return value;
    }
    const u8* pointer(std::size_t offset) const { return at<const u8*>(offset); }
    // The array whose pointer is at `offset` and count at `offset` + 8, as
    // elements of T; a null pointer is an empty array.
    template <typename T>
    std::size_t array(std::size_t offset, const T** elements) const {
        *elements = reinterpret_cast<const T*>(pointer(offset));
        return *elements ? at<u64>(offset + 8) : 0;
    }
};

// The game's integer attribute (8 bytes).
struct game_int_attr {
    u16 id;
    u8 pad[2];
    u32 value;
};
static_assert(sizeof(game_int_attr) == 8);

// The game's binary attribute as a value, copied out of its array.
inline game_bin_attr bin_at(const game_bin_attr* elements, std::size_t i) {
    game_bin_attr a;
    std::memcpy(&a, elements + i, sizeof a);
    return a;
}
inline game_int_attr int_at(const game_int_attr* elements, std::size_t i) {
    game_int_attr a;
    std::memcpy(&a, elements + i, sizeof a);
    return a;
}
inline m2_int_filter filter_at(const m2_int_filter* elements, std::size_t i) {
    m2_int_filter f;
    std::memcpy(&f, elements + i, sizeof f);
    return f;
}
