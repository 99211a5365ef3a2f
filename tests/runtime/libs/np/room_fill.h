// Rooms for the room-state cases, written straight into the room record as
// the two modes would fill it, and a view of a game record read through
// the offsets of the game's layouts.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>
#include <string>

#include "m2_game.h"
#include "room_state.h"

namespace kwtest {

struct MemberFill {
    std::uint16_t member;
    const char* name;
    int slot = -1;          // -1: the next slot
    int attributes = 0;     // 0 to 2 member attributes: ids 0x10 + i, data "<name><i>"
    std::uint8_t team = 0;
    std::uint32_t flags = 0;
};

// Under m2_lock (taken here): the room record replaced by one in a room.
inline void fill_room(std::uint64_t id, std::uint16_t max_slots, std::uint16_t owner,
                      const std::vector<MemberFill>& members, std::uint16_t context = 0,
                      std::uint16_t my_member = 0) {
    std::lock_guard guard(m2_lock);
    room_state& s = rooms();
    std::memset(&s.current, 0, sizeof s.current);
    room& r = s.current;
    r.in_room = 1;
    r.id = id;
    r.max_slots = max_slots;
    r.owner = owner;
    r.flags = 0x40;
    int next = 0;
    for (const MemberFill& m : members) {
        const int slot = m.slot >= 0 ? m.slot : next;
        next = slot + 1;
        room_member_slot& out = r.members[slot];
        out.in_use = 1;
        out.member = m.member;
        std::memcpy(out.npid, m.name, std::strlen(m.name));
        out.team = m.team;
        out.flags = m.flags;
        out.join_date = 1000 + m.member;
        for (int i = 0; i < m.attributes; ++i) {
            room_bin_slot& b = out.bins[i];
            b.id = static_cast<std::uint16_t>(0x10 + i);
            const std::string data = std::string(m.name) + std::to_string(i);
            b.size = static_cast<std::uint32_t>(data.size());
            std::memcpy(b.data, data.data(), data.size());
            b.writer = m.member;
        }
    }
    s.context = context;
    s.my_member = my_member;
}

// The room record emptied again, for cases that fill it in the test's own
// process, where the cases after them (and their children) would find it.
struct ClearsRoom {
    ~ClearsRoom() {
        std::lock_guard guard(m2_lock);
        room_clear();
    }
};

// A game record read as the game reads it.
inline GameEvent view_of(const void* block) {
    GameEvent v;
    v.has_data = block != nullptr;
    if (block) {
        v.base = reinterpret_cast<std::uintptr_t>(block);
        v.bytes.assign(static_cast<const char*>(block), malloc_usable_size(const_cast<void*>(block)));
    }
    return v;
}

} // namespace kwtest
