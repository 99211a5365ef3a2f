// The room and every record built from it for the game, as fixed layouts.
// The room record is also what a direct-mode host sends its joiners, so its
// layout is a wire format. All integers little-endian; pointers in the game
// records point into the same heap block.
#pragma once

#include <cstddef>

#include "m2_state.h"
#include "types.h"

// Defines the fixed layouts of the room record and of the records handed to the game, along with
// the event codes and the owner flag. The room holds binary data inline in slots, while game
// records hold entries that point to copies in the same block's area. Packing is set to 1, so each
// gap is an explicit pad field, and the assertions pin sizes and offsets. Because the pointers
// lead back into their own block, a filled record can't be moved or copied bytewise without
// rebuilding them.
constexpr std::size_t kBinBytes = 512;
// Sizes the member arrays here and the snapshot's data area, so changing it shifts the wire format
// and trips the assertions below.
constexpr std::size_t kRoomMembers = 4;
constexpr std::size_t kRoomInts = 8;

#pragma pack(push, 1)

// One binary attribute stored by value. It has no pointers, which lets the room be sent as plain
// bytes.
struct room_bin_slot {
    u16 id; // 0: empty
    u8 pad0[2];
    // Arrives with the record, so readers cap it at kBinBytes before copying.
    u32 size; // at most 512
    u64 date; // console ticks of the last change
    u16 writer;
    u8 data[kBinBytes];
    // Rounds 18 + 512 = 530 bytes up to 536, a multiple of 8, so date stays aligned in arrays of
    // slots.
    u8 pad1[6];
};

// Takes 56 bytes of fixed fields, two slots of 536 and 8 bytes for address, port and padding: 1136
// in all.
struct room_member_slot {
    // Decides whether the slot counts; the id may still be set for a moment while a leaving member
    // is reported.
    u32 in_use;
    u16 member; // 1 and up; 0 none
    u8 npid[kNpIdBytes]; // the online id is its first 16 bytes
    u8 team;
    u8 pad0;
    u32 flags;
    u64 join_date;
    room_bin_slot bins[2];
    u32 address; // network order (server mode)
    u16 port;    // network order (server mode)
    u8 pad1[2];
};

struct room_int_attr {
    u16 id;
    u8 pad[2];
    u32 value;
};

// The member array starts at 32 and ends at 32 + 4 * 1136 = 4576, where the binary groups begin.
// Inserting or resizing a field changes what host and joiners exchange, so both ends must agree on
// it.
struct room {
    u32 in_room;
    u8 pad0[4];
    u64 id;
    u16 max_slots;
    // Member id of the owner; the builders take 0 as no owner.
    u16 owner;
    u16 next_member; // a direct-mode host's next member id
    u8 pad1[2];
    u32 flags;
    u8 pad2[4];
    room_member_slot members[kRoomMembers];
    // The group that snapshots and room data events copy for the game.
    room_bin_slot internal[2];
    room_bin_slot external_pair[2];
    room_bin_slot external_one;
    room_int_attr ints[kRoomInts];
    // A reader must cap this at kRoomInts: ints has eight places whatever number arrives.
    u32 int_count;
    u8 pad3[4];
};

// The game's records.

struct room_data_record {
    u16 max_slots;
    u8 pad0[2];
    // Computed when the record is built from max_slots and the members in use; it never goes below
    // 0.
    u16 open_slots;
    u8 pad1[2];
    u16 max_slots_again;
    u16 one;
    u32 one_again;
    u8 pad2[8];
    u64 room_id;
    u8 pad3[8];
    // Bit id - 1 for each member: members 1 and 3 give 0b101.
    u64 member_mask;
    u8 pad4[16];
    u32 flags;
    u8 pad5[4];
    const void* bins; // the first room binary entry, or null
    u64 bin_count;
};

// Unlike a member's entry, this one also names the writer, so the two types are not
// interchangeable.
struct room_bin_entry {
    u64 date;
    u16 writer;
    u8 pad0[6];
    u16 id;
    u8 pad1[6];
    // Points to a 512-byte block in the same allocation; size tells how much of it is filled.
    const u8* data;
    u64 size;
};

struct member_bin_entry {
    u64 date;
    u16 id;
    u8 pad[6];
    const u8* data;
    u64 size;
};

// Members form a singly linked list through next, though the snapshot also stores them side by
// side. Outside a snapshot the record stands alone and next is null.
struct member_record {
    const member_record* next;
    u64 join_date;
    u8 npid[kNpIdBytes];
    u8 pad0[4];
    u16 member;
    u8 team;
    u8 one;
    u32 flags; // bit 31: owns the room
    u8 pad1[8];
    // Null when bin_count is 0; otherwise the first of up to two adjacent entries.
    const member_bin_entry* bins;
    u64 bin_count;
};

// The first five fields are what the game follows; the rest is the storage they point into.
// Freeing the block ends the life of all its records at once.
struct room_snapshot {
    const room_data_record* data;
    const member_record* members;
    u64 member_count;
    // Null when no caller id was given or that member is not in the room.
    const member_record* me;
    const member_record* owner;
    room_data_record record;
    room_bin_entry room_bins[2];
    member_record records[kRoomMembers];
    // Indexed by room slot, not by position in records, so a gap in the slots leaves an unused
    // pair.
    member_bin_entry member_bins[kRoomMembers][2];
    // Ten blocks, two for the room and two for each of four members: 5120 bytes, enough for every
    // slot a snapshot copies.
    u8 area[(2 + 2 * kRoomMembers) * kBinBytes];
};

// Carries one member with room for both of its binaries: 192 + 2 * 512 = 1216 bytes.
struct member_event_data {
    const member_record* member;
    u8 cause;
    u8 pad[31];
    member_record record;
    member_bin_entry bins[2];
    u8 area[2 * kBinBytes];
};

// Flags and team reach the game through pointers, so their values are stored further down in the
// same block.
struct member_data_event_data {
    const member_record* member;
    const u32* new_flags;
    const u32* previous_flags;
    const u8* team;
    const member_bin_entry* const* bins; // null when there is none
    u64 bin_count;
    member_record record;
    member_bin_entry entries[2];
    u8 area[2 * kBinBytes];
    // Follows the area at 200 + 1024 = 1224, a multiple of 4, which the u32 pointer made by
    // field_at needs.
    u32 new_value;
    u32 previous_value;
    u8 team_value;
    // Moves bin_pointers from 1233 to 1240, so that the pointers in it are 8-byte aligned.
    u8 pad[7];
    const member_bin_entry* bin_pointers[2];
};

struct room_data_event_data {
    const room_data_record* data;
    const u32* new_flags;
    const u32* previous_flags;
    // Left at zero by room_data_event, which allocates the block cleared.
    u8 zero[32];
    const room_bin_entry* const* bins; // null when there is none
    u64 bin_count;
    u32 new_value;
    u32 previous_value;
    // bins points here, and each element points on to an entry in snapshot.room_bins.
    const room_bin_entry* bin_pointers[2];
    // Starts at 96, a multiple of 8, so the snapshot's own 8-byte fields keep their alignment.
    room_snapshot snapshot;
};

// Has no pointers, so room_gone only needs to fill the cause and the error in a zeroed block.
struct room_gone_data {
    u8 cause;
    u8 pad0[3];
    u32 error; // event 0x1103 from the server only
    u8 pad1[24];
};

struct world_record {
    const world_record* next;
    u32 values[6]; // world id, three passed on, room count, member count
    u8 pad[8];
};

struct world_list {
    const world_record* first;
    u64 count;
};

struct search_bin_entry {
    u16 id;
    u8 pad[6];
    const u8* data;
    u64 size;
};

// One found room with its own storage for the owner's id, integers, binaries and data. The two
// lists have separate counts, but there are four binary entries in total behind them.
struct search_room_record {
    const search_room_record* next;
    u16 max_slots;
    u16 members;
    u32 flags;
    u16 value4;
    u8 pad0[2];
    u32 value5;
    u64 value6;
    u64 room_id;
    u64 value8;
    u64 member_mask;
    u16 max_slots_again;
    u16 value11;
    u16 open_slots;
    u16 value13;
    const u8* owner_npid;
    u8 pad1[16];
    const room_int_attr* ints; // null when there is none
    u64 int_count;
    const search_bin_entry* list_a;
    u64 list_a_count;
    const search_bin_entry* list_b;
    u64 list_b_count;
    u8 owner[kNpIdBytes];
    room_int_attr int_attrs[kRoomInts];
    // Begins at 236, since the 36-byte owner field and eight integers come before it. That is not
    // a multiple of 8, so reach the fields through the packed type and not through plain u64
    // pointers.
    search_bin_entry bins[4];
    // Four blocks, one for each entry in bins: 332 + 2048 = 2380 bytes.
    u8 area[4 * kBinBytes];
};

struct search_result {
    u32 first_index;
    u32 total;
    u32 count;
    u8 pad[4];
    const search_room_record* rooms;
};

#pragma pack(pop)

// These stop the build when an edit moves a field. The room's numbers are also the wire layout, so
// adjusting an assertion to fit an edit changes the protocol.
static_assert(sizeof(room_bin_slot) == 536);
static_assert(offsetof(room_bin_slot, size) == 4 && offsetof(room_bin_slot, date) == 8);
static_assert(offsetof(room_bin_slot, writer) == 16 && offsetof(room_bin_slot, data) == 18);
static_assert(sizeof(room_member_slot) == 1136);
static_assert(offsetof(room_member_slot, member) == 4 && offsetof(room_member_slot, npid) == 6);
static_assert(offsetof(room_member_slot, team) == 42 && offsetof(room_member_slot, flags) == 44);
static_assert(offsetof(room_member_slot, join_date) == 48 && offsetof(room_member_slot, bins) == 56);
static_assert(offsetof(room_member_slot, address) == 1128 && offsetof(room_member_slot, port) == 1132);
static_assert(sizeof(room_int_attr) == 8 && offsetof(room_int_attr, value) == 4);
static_assert(sizeof(room) == 7328);
static_assert(offsetof(room, id) == 8 && offsetof(room, max_slots) == 16 && offsetof(room, owner) == 18);
static_assert(offsetof(room, next_member) == 20 && offsetof(room, flags) == 24 && offsetof(room, members) == 32);
static_assert(offsetof(room, internal) == 4576 && offsetof(room, external_pair) == 5648);
static_assert(offsetof(room, external_one) == 6720 && offsetof(room, ints) == 7256);
static_assert(offsetof(room, int_count) == 7320);

// From here on the layouts are those the game reads at fixed offsets; a shifted field would be
// misread with no error at run time.
static_assert(sizeof(room_data_record) == 88);
static_assert(offsetof(room_data_record, open_slots) == 4 && offsetof(room_data_record, max_slots_again) == 8);
static_assert(offsetof(room_data_record, one) == 10 && offsetof(room_data_record, one_again) == 12);
static_assert(offsetof(room_data_record, room_id) == 24 && offsetof(room_data_record, member_mask) == 40);
static_assert(offsetof(room_data_record, flags) == 64 && offsetof(room_data_record, bins) == 72);
static_assert(offsetof(room_data_record, bin_count) == 80);
static_assert(sizeof(room_bin_entry) == 40);
static_assert(offsetof(room_bin_entry, writer) == 8 && offsetof(room_bin_entry, id) == 16);
static_assert(offsetof(room_bin_entry, data) == 24 && offsetof(room_bin_entry, size) == 32);
static_assert(sizeof(member_bin_entry) == 32);
static_assert(offsetof(member_bin_entry, id) == 8 && offsetof(member_bin_entry, data) == 16);
static_assert(offsetof(member_bin_entry, size) == 24);
static_assert(sizeof(member_record) == 88);
static_assert(offsetof(member_record, join_date) == 8 && offsetof(member_record, npid) == 16);
static_assert(offsetof(member_record, member) == 56 && offsetof(member_record, team) == 58);
static_assert(offsetof(member_record, one) == 59 && offsetof(member_record, flags) == 60);
static_assert(offsetof(member_record, bins) == 72 && offsetof(member_record, bin_count) == 80);

static_assert(sizeof(room_snapshot) == 5936);
static_assert(offsetof(room_snapshot, members) == 8 && offsetof(room_snapshot, member_count) == 16);
static_assert(offsetof(room_snapshot, me) == 24 && offsetof(room_snapshot, owner) == 32);
static_assert(offsetof(room_snapshot, record) == 40 && offsetof(room_snapshot, room_bins) == 128);
static_assert(offsetof(room_snapshot, records) == 208 && offsetof(room_snapshot, member_bins) == 560);
static_assert(offsetof(room_snapshot, area) == 816);
static_assert(sizeof(member_event_data) == 1216);
static_assert(offsetof(member_event_data, cause) == 8 && offsetof(member_event_data, record) == 40);
static_assert(offsetof(member_event_data, bins) == 128 && offsetof(member_event_data, area) == 192);
static_assert(sizeof(member_data_event_data) == 1256);
static_assert(offsetof(member_data_event_data, new_flags) == 8);
static_assert(offsetof(member_data_event_data, previous_flags) == 16);
static_assert(offsetof(member_data_event_data, team) == 24 && offsetof(member_data_event_data, bins) == 32);
static_assert(offsetof(member_data_event_data, bin_count) == 40 && offsetof(member_data_event_data, record) == 48);
static_assert(offsetof(member_data_event_data, entries) == 136 && offsetof(member_data_event_data, area) == 200);
static_assert(offsetof(member_data_event_data, new_value) == 1224);
static_assert(offsetof(member_data_event_data, previous_value) == 1228);
static_assert(offsetof(member_data_event_data, team_value) == 1232);
static_assert(offsetof(member_data_event_data, bin_pointers) == 1240);
static_assert(sizeof(room_data_event_data) == 6032);
static_assert(offsetof(room_data_event_data, new_flags) == 8);
static_assert(offsetof(room_data_event_data, previous_flags) == 16);
static_assert(offsetof(room_data_event_data, zero) == 24 && offsetof(room_data_event_data, bins) == 56);
static_assert(offsetof(room_data_event_data, bin_count) == 64 && offsetof(room_data_event_data, new_value) == 72);
static_assert(offsetof(room_data_event_data, previous_value) == 76);
static_assert(offsetof(room_data_event_data, bin_pointers) == 80 && offsetof(room_data_event_data, snapshot) == 96);
static_assert(sizeof(room_gone_data) == 32 && offsetof(room_gone_data, error) == 4);

static_assert(sizeof(world_list) == 16 && sizeof(world_record) == 40 && offsetof(world_record, values) == 8);
static_assert(sizeof(search_result) == 24 && offsetof(search_result, rooms) == 16);
static_assert(sizeof(search_bin_entry) == 24 && offsetof(search_bin_entry, data) == 8);
static_assert(sizeof(search_room_record) == 2380);
static_assert(offsetof(search_room_record, max_slots) == 8 && offsetof(search_room_record, members) == 10);
static_assert(offsetof(search_room_record, flags) == 12 && offsetof(search_room_record, value4) == 16);
static_assert(offsetof(search_room_record, value5) == 20 && offsetof(search_room_record, value6) == 24);
static_assert(offsetof(search_room_record, room_id) == 32 && offsetof(search_room_record, value8) == 40);
static_assert(offsetof(search_room_record, member_mask) == 48);
static_assert(offsetof(search_room_record, max_slots_again) == 56);
static_assert(offsetof(search_room_record, value11) == 58 && offsetof(search_room_record, open_slots) == 60);
static_assert(offsetof(search_room_record, value13) == 62 && offsetof(search_room_record, owner_npid) == 64);
static_assert(offsetof(search_room_record, ints) == 88 && offsetof(search_room_record, int_count) == 96);
static_assert(offsetof(search_room_record, list_a) == 104 && offsetof(search_room_record, list_a_count) == 112);
static_assert(offsetof(search_room_record, list_b) == 120 && offsetof(search_room_record, list_b_count) == 128);
static_assert(offsetof(search_room_record, owner) == 136 && offsetof(search_room_record, int_attrs) == 172);
static_assert(offsetof(search_room_record, bins) == 236 && offsetof(search_room_record, area) == 332);

// A field of a packed record as the pointer the game reads: the records
// lie in std::malloc blocks at offsets their types align to.
template <typename T, typename R>
T* field_at(R* record, std::size_t offset) {
    // The offset is in bytes, hence the step through u8*. Taking the address of a packed member
    // directly would give a pointer the compiler may regard as misaligned; the caller must pass an
    // offset that suits T, such as 1224 for a u32.
    return reinterpret_cast<T*>(reinterpret_cast<u8*>(record) + offset);
}

// Room events, signalling events and their causes.
constexpr u16 kRoomMemberJoined = 0x1101;
constexpr u16 kRoomMemberLeft = 0x1102;
constexpr u16 kRoomRemoved = 0x1103;
constexpr u16 kRoomLost = 0x1104;
constexpr u16 kRoomDataChanged = 0x1106;
// post_room_event treats this code specially: its data must be a member_data_event_data, from
// which the member id is read.
constexpr u16 kRoomMemberDataChanged = 0x1107;
constexpr u16 kSignalingDead = 0x5101;
constexpr u16 kSignalingEstablished = 0x5102;
// Bit 31 of a member's flags, added by fill_member by comparing ids with the room's owner.
constexpr u32 kOwnerFlag = 0x80000000u;
