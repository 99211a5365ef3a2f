// Server mode's decoding of the matching server's messages into the room:
// binary attributes, members, and the top-level lists of a reply walked one
// element at a time, so that a reply's length decides nothing but how much
// is read.
#pragma once

#include <cstddef>

#include "room_state.h"
#include "types.h"

namespace vantnet {
class BinAttribute;
class Member;
} // namespace vantnet

// A binary attribute into a pair of slots (pair) or one slot: the slot that
// holds its id, else an empty one, else it is dropped; id 0 changes nothing.
void read_bin(room_bin_slot* slots, bool pair, const vantnet::BinAttribute& attribute);

// A member into the slot with its id, else the first free slot: the slot,
// or null (id 0 or above 65535, or no slot free). Fields the message leaves
// empty keep what a slot in use holds.
room_member_slot* read_member(const vantnet::Member& member);

// Walks the message's fields: on_bytes(field, data, size) for each
// length-delimited field, on_number(field, value) for each varint; a false
// from a callback stops the walk. False when the bytes are not a message.
template <typename Bytes, typename Number>
bool walk_message(const u8* data, std::size_t size, Bytes&& on_bytes, Number&& on_number);

#include "server_decode_walk.h"
