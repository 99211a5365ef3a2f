/*
 * Copies members and binary attributes from parsed server messages into fixed-size room slots.
 * read_member picks a slot in the current room, fills it and hands each of the member's attributes
 * to read_bin, which writes one of the slot's two. Neither takes a lock: callers that pass in room
 * state hold m2_lock around the call.
 */
#include "server_decode.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "vantnet.pb.h"

namespace {

constexpr std::size_t kAddressText = 63;

} // namespace

// Ids are matched before empty slots are tried, so an id cannot land twice: with slots {0, 7}, id
// 7 rewrites the second slot instead of filling the first. With {5, 6}, id 7 is dropped.
void read_bin(room_bin_slot* slots, bool pair, const vantnet::BinAttribute& attribute) {
    const u64 id = attribute.id();
    if (id == 0 || id > 0xFFFF) {
        return;
    }
    room_bin_slot* target = nullptr;
    if (slots[0].id == id) {
        target = &slots[0];
    } else if (pair && slots[1].id == id) {
        target = &slots[1];
    } else if (slots[0].id == 0) {
        target = &slots[0];
    } else if (pair && slots[1].id == 0) {
        target = &slots[1];
    }
    if (!target) {
        return;
    }
    const std::string& data = attribute.data();
    const std::size_t size = std::min<std::size_t>(data.size(), kBinBytes);
    target->id = static_cast<u16>(id);
    target->size = static_cast<u32>(size);
    // Zeroed first so that a shorter value leaves no tail of the previous one.
    std::memset(target->data, 0, sizeof target->data);
    std::memcpy(target->data, data.data(), size);
    target->writer = static_cast<u16>(attribute.writer());
    target->date = console_ticks_now();
}

room_member_slot* read_member(const vantnet::Member& m) {
    const u64 id = m.member_id();
    if (id == 0 || id > 0xFFFF) {
        return nullptr;
    }
    room& r = rooms().current;
    room_member_slot* slot = find_member(r, static_cast<u16>(id));
    const bool update = slot != nullptr;
    if (!slot) {
        for (room_member_slot& s : r.members) {
            if (!s.in_use) {
                slot = &s;
                break;
            }
        }
        if (!slot) {
            return nullptr;
        }
        std::memset(slot, 0, sizeof *slot);
    }
    const std::string& name = m.online_id();
    if (!update || !name.empty()) {
        std::memset(slot->npid, 0, sizeof slot->npid);
        std::memcpy(slot->npid, name.data(), std::min<std::size_t>(name.size(), kOnlineIdChars));
    }
    slot->member = static_cast<u16>(id);
    slot->team = static_cast<u8>(m.team());
    slot->flags = static_cast<u32>(m.flags());
    for (const vantnet::BinAttribute& a : m.attributes()) {
        read_bin(slot->bins, true, a);
    }
    if (m.join_date()) {
        slot->join_date = m.join_date();
    }
    // Keeps the date nonzero when neither the message nor the slot has one.
    if (slot->join_date == 0) {
        slot->join_date = console_ticks_now();
    }
    const std::string text = m.address().substr(0, kAddressText);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1 && address.s_addr != 0) {
        slot->address = address.s_addr;
    }
    if (m.port()) {
        // Stored in network byte order, as inet_pton leaves the address.
        slot->port = htons(static_cast<u16>(m.port()));
    }
    slot->in_use = 1;
    if (m.owner()) {
        r.owner = static_cast<u16>(id);
    }
    return slot;
}
