// Server mode's decoding of the matching server's messages into the room:
// binary attributes, members, and the top-level lists of a reply walked one
// element at a time, so that a reply's length decides nothing but how much
// is read.
#pragma once

#include <cstddef>

#include "message_walk.h"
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
