// The one room of this player, shared by both modes, and the builders of the
// records the game gets from it. Everything here runs under m2_lock. The
// room's contents come from outside (the server's messages, the host's
// copies), so every builder bounds itself whatever the record holds: data
// sizes at most 512, two slots per group, four members, eight integers.
#pragma once

#include "m2_state.h"
#include "room_records.h"
#include "types.h"

struct room_state {
    room current;
    u16 context; // the context that created or joined it: its callbacks get the events
    u16 my_member; // 0 when not in a room
};

// Under m2_lock.
room_state& rooms();
// Leaving or losing the room: the record and this player's member id zeroed.
void room_clear();

// Console clock ticks now: microseconds since 0001-01-01.
u64 console_ticks_now();
// The member id's bit of a member mask: only ids 1 to 64 have one.
u64 member_bit(u16 member);
// Members in use, at most the four slots.
u32 members_in_use(const room& r);
// The in-use slot with the member id, or null (0 is nobody).
room_member_slot* find_member(room& r, u16 member);

// The game's binary attribute (24 bytes: u16 id, data pointer at 8, u64
// size at 16) into a slot: id, size (at most 512), data, date now, writer.
struct game_bin_attr {
    u16 id;
    u8 pad[6];
    const u8* data;
    u64 size;
};
static_assert(sizeof(game_bin_attr) == 24);
void store_bin(room_bin_slot& slot, const game_bin_attr& attribute, u16 writer);
// store_bin into a pair of slots: the one that holds the attribute's id,
// else the first empty one; neither: the attribute is skipped.
void store_in_pair(room_bin_slot (&slots)[2], const game_bin_attr& attribute, u16 writer);

// Builders: one std::malloc block each, pointers into itself; null when it
// cannot be allocated (or the member is unknown).
room_snapshot* snapshot_into(room_snapshot* block, u16 caller);
room_snapshot* room_snapshot_new(u16 caller);
member_event_data* member_event(u16 member, u8 cause);
member_data_event_data* member_data_event(u16 member, u32 previous_flags);
room_data_event_data* room_data_event(u32 previous_flags);
room_gone_data* room_gone(u8 cause, u32 error);

// Events to the room context's callbacks; without one the data is freed.
void post_room_event(u16 event, void* data);
void post_signaling(u16 member, u16 event);

// A member left: reported to the game (0x1102 and signalling 0x5101) and to
// a direct-mode host's joiners, then its slot freed. Nothing for a member
// not in the room.
void member_left(u16 member, u8 cause);

// Where the game reaches a member (IPv4, network order), and the
// signalling port (network order). Direct mode only needs the link state.
u32 member_address(u16 member);
u16 signaling_port();

// A direct-mode host's broadcast of a room change to its joiners, except
// the link peer `skip` (-1: none).
void send_update(u16 event, u16 member, u32 value, u32 value2, int skip);

// A direct-mode player joins another's room (KW_ONLINE_JOIN is set).
bool direct_joins();
// The address of the direct link's peer holding the member: the host's for
// a joiner; 0 when there is none.
u32 direct_member_address(u16 member);
