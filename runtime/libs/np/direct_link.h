// Direct mode's links: a host holds one link peer per joiner (three at
// most), a joiner one, to its host. Frames are an 8-byte header {u32
// payload length, u16 type, u16 version 1} and the payload. State is under
// m2_lock, except that each peer's sends are serialised by its send mutex.
// Nothing on a link is authenticated: every record a peer sends is checked
// before it is used.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "m2_state.h"
#include "room_records.h"
#include "types.h"

constexpr std::size_t kLinkPeers = 3;
constexpr u16 kDefaultLinkPort = 31470;

enum link_type : u16 {
    kLinkHello = 1,
    kLinkRoomQuery = 2,
    kLinkRoomCopy = 3,
    kLinkJoin = 4,
    kLinkJoinAccepted = 5,
    kLinkJoinRefused = 6,
    kLinkRoomUpdate = 7,
    kLinkMemberData = 8,
    kLinkLeave = 9,
    kLinkRoomClosed = 10,
};

#pragma pack(push, 1)
// Type 4 (and a direct join request's body).
struct link_join {
    u64 room_id;
    u8 team;
    u8 pad0[3];
    u32 flags;
    room_bin_slot bins[2];
};
// Types 5 and 6.
struct link_join_reply {
    u16 member; // 5
    u8 pad0[2];
    u32 error; // 6
    room current;
};
// Type 7.
struct link_update {
    u16 event;
    u16 member;
    u32 value;  // previous flags
    u32 value2; // cause
    u8 pad0[4];
    room current;
};
// Type 8.
struct link_member_data {
    u16 member;
    u8 team;
    u8 pad0;
    u32 mask;
    u32 values;
    u32 count; // attributes, 0 to 2
    room_bin_slot bins[2];
};
#pragma pack(pop)
static_assert(sizeof(link_join) == 1088 && offsetof(link_join, flags) == 12 && offsetof(link_join, bins) == 16);
static_assert(sizeof(link_join_reply) == 7336 && offsetof(link_join_reply, error) == 4);
static_assert(offsetof(link_join_reply, current) == 8);
static_assert(sizeof(link_update) == 7344 && offsetof(link_update, value2) == 8);
static_assert(offsetof(link_update, current) == 16);
static_assert(sizeof(link_member_data) == 1088 && offsetof(link_member_data, count) == 12);
static_assert(offsetof(link_member_data, bins) == 16);

// The largest message; a header announcing more ends the link before
// anything is allocated.
constexpr std::size_t kLinkMaxPayload = sizeof(link_update);

struct link_peer {
    bool in_use;
    int socket;
    u16 member; // the joiner's member id (host side)
    u8 npid[kNpIdBytes]; // from the other side's hello
    u32 address; // of the other side, network order
};

// Frames waiting for the link's thread to write them, under the peer's
// send mutex. Nothing writes to a link's socket but its own thread, so no
// thread that holds m2_lock (or a game thread) ever waits on a peer that
// does not read.
struct link_outbox {
    struct frame {
        std::vector<u8> bytes; // header and payload
        u64 queued;            // online_now_ms()
    };
    std::deque<frame> frames;
    std::size_t bytes = 0;
    bool overflowed = false; // more was queued than the peer took: the link ends
    int wake = -1;           // an eventfd the link's thread polls
};

struct direct_state {
    link_peer peers[kLinkPeers];
    std::mutex send_locks[kLinkPeers];
    link_outbox outboxes[kLinkPeers]; // under send_locks
    // A joiner's reply slot: the last reply of type 3, 5 or 6, handed to the
    // one thread waiting for it.
    bool reply_full;
    u16 reply_type;
    std::vector<u8> reply_data;
    std::condition_variable reply_cond;
    int listener = -1; // the host's, open for the rest of the process
};

// Under m2_lock.
direct_state& direct();

// A new link's socket options (no delay) and its outbox, for link peer
// `peer` (under m2_lock): false when the outbox cannot be made.
bool link_open(std::size_t peer, int socket);
// Queues one frame for the link peer's thread (under m2_lock): 0, or -1
// when the peer has no link. A peer that lets more than its outbox's limit
// wait loses the link.
int link_send(std::size_t peer, u16 type, const void* payload, std::size_t length);
// Reads one frame: 0 with its type and payload, or -1 when the socket
// closed or failed, the version is not 1, or the payload is too long.
// With a deadline (online_now_ms), -1 also when the frame is not complete
// by then.
int link_receive(int socket, u16* type, std::vector<u8>* payload, u64 deadline = 0);
// Runs link peer `peer` on its own thread until the link ends: writes what
// was queued (each frame within a time limit), reads frames and hands each
// to `handle` under m2_lock, sends `hello` again as a keep-alive, and ends
// the link when nothing came for 10 s. Returns with the socket still open.
using link_handler = void (*)(std::size_t peer, u16 type, std::vector<u8>& payload);
void link_run(std::size_t peer, int socket, const u8 (&hello)[kNpIdBytes], link_handler handle);
// Closes the link peer's socket and outbox and frees it (under m2_lock).
void link_close(std::size_t peer);
// An NP id from a hello: the online id's 16 characters and zeros after
// them, whatever the peer sent there.
void link_keep_npid(u8 (&to)[kNpIdBytes], const std::vector<u8>& payload);

// Why a room record from the host cannot be used, or null when it can.
const char* room_record_problem(const room& r);
// The same checks for a joiner's attribute slots.
bool slots_acceptable(const room_bin_slot (&bins)[2]);

// The host's side (under m2_lock): one message from the joiner of link peer
// `peer`.
void host_handle(std::size_t peer, u16 type, std::vector<u8>& payload);
// The joiner's side (under m2_lock): one message from the host.
void joiner_handle(std::size_t peer, u16 type, std::vector<u8>& payload);
// A join reply (type 5 or 6) made the local room, for the join request's
// context: the result's error and snapshot (under m2_lock).
s32 apply_join_reply(u16 type, const std::vector<u8>& payload, u16 context, room_snapshot** snapshot);
// A room copy (type 3) that passes the search's integer filters, as the
// one-room search result; null when it does not qualify (under m2_lock).
search_result* search_match(const std::vector<u8>& payload, const new_job& job);
// Opens the host's listener and its thread, once it succeeded (says why
// when it cannot).
void host_listen();
