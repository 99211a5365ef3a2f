// Server mode's side of room matching: the callbacks that context start
// registers on the matching-server client and the peer-to-peer layer, and
// the helpers the server requests share.
#pragma once

#include <cstddef>

#include "types.h"

// The room attribute that carries the match-group key (match_key).
inline constexpr u16 kMatchKeyAttribute = 83;
// The most bytes of a binary attribute a debug line shows.
inline constexpr std::size_t kDebugBytes = 24;

// Notifications of the matching server (the client's reader thread).
void vantnet_notify(u16 kind, const u8* message, u32 length);
// Sign-in state: 1 after a sign-in, 0 when a signed-in connection is lost.
void vantnet_session(int signed_in);
// A member became reachable (1) or not (0) over the peer-to-peer layer.
void vantnet_established(u16 member, int up);

// A server answer as the game's error: a transport failure (sent false) and
// every refusal but 16 (full) and 14 (gone) are np_error::server_refused.
s32 vn_refusal(bool sent, u8 result);
// Sends command 100 for the context: 0, or its start error.
s32 vn_start_context(u16 context);

struct vn_job;
// The request thread: sends the record's command, turns the answer into the
// request's result and room events, and frees the record.
void vn_job_main(vn_job* job);
// The room's members to the peer-to-peer layer after a create or join.
void p2p_enter_room();
