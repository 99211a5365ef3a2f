// The NP and NpMatching2 functions the game calls while online play is on:
// identity and online state, matching contexts and their callbacks, room
// requests and the signalling queries. Results are the console's codes.
#pragma once

#include "m2_state.h"
#include "types.h"

// The online id: the server's in server mode, else KW_ONLINE_NAME, else
// "KilnWard"; only A-Z, a-z, 0-9, '-' and '_' kept, at most 16 of them,
// "KilnWard" when none is. The 20-byte record, zeros after the text.
void online_id(u8 (&out)[kOnlineIdBytes]);

// Identity and online state.
s32 np_get_state(s32 user, s32* state);
s32 np_get_online_id(s32 user, u8* online_id);
s32 np_get_np_id(s32 user, u8* npid);
s32 np_check_availability(s32 user, const void* b);
s32 np_get_parental_control_info(s32 user, const void* b, u8* age, u8* info);
s32 np_poll(s32 request, s32* result);
s32 np_get_game_presence_status(const void* a, s32* status);
s32 netctl_get_state(s32* state);

// Matching contexts.
s32 m2_initialize(const void* param);
s32 m2_terminate();
s32 m2_create_context(const void* param, u16* id);
s32 m2_destroy_context(u16 id);
s32 m2_register_context_callback(m2_context_fn callback, void* argument);
s32 m2_register_room_event_callback(u16 id, m2_room_event_fn callback, void* argument);
s32 m2_register_signaling_callback(u16 id, m2_signaling_fn callback, void* argument);
s32 m2_register_lobby_event_callback(u16 id, const void* callback, void* argument);
s32 m2_set_default_request_opt(u16 id, const m2_request_option* option);
s32 m2_get_server_id(u16 id, u16* server);
s32 m2_context_start(u16 id);
s32 m2_context_stop(u16 id);

// The match-group key: the integer attribute 83 of every created room and
// the mandatory filter of every search. Computed and reported once.
u32 match_key();

// Signalling queries.
s32 m2_signaling_status(u16 context, u64 room, u16 member, s32* status, u32* address, u16* port);
s32 m2_signaling_info(u16 context, u64 room, u16 member, s32 code, u8* record);
s32 m2_signaling_local_net_info(u8* record);
