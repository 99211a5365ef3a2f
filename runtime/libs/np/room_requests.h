// The eight room requests of the game. Each entry checks its arguments and
// takes the path of its mode: direct (a host and its joiners over TCP) or
// server (the matching server). A path runs with m2_lock held through
// `guard`, and may release it.
#pragma once

#include <mutex>

#include "game_requests.h"
#include "m2_state.h"

struct room_call {
    std::unique_lock<std::mutex>& guard;
    m2_context context; // a copy: the path may release the lock
    game_request request;
    const m2_request_option* option;
    u32* request_id;
};

using room_path = s32 (*)(room_call& call);

// The direct-mode paths.
s32 direct_create_join_room(room_call& call);
s32 direct_join_room(room_call& call);
s32 direct_leave_room(room_call& call);
s32 direct_search_room(room_call& call);
s32 direct_set_room_data_internal(room_call& call);
s32 direct_set_room_data_external(room_call& call);
s32 direct_get_world_info_list(room_call& call);
s32 direct_set_room_member_data_internal(room_call& call);

// The server-mode paths.
s32 vn_create_join_room(room_call& call);
s32 vn_join_room(room_call& call);
s32 vn_leave_room(room_call& call);
s32 vn_search_room(room_call& call);
s32 vn_set_room_data_internal(room_call& call);
s32 vn_set_room_data_external(room_call& call);
s32 vn_get_world_info_list(room_call& call);
s32 vn_set_room_member_data_internal(room_call& call);

// The game's entry points: context id, request structure, optional request
// option, out request id.
s32 m2_create_join_room(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_join_room(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_leave_room(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_search_room(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_set_room_data_internal(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_set_room_data_external(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_get_world_info_list(u16 context, const void* request, const m2_request_option* option, u32* request_id);
s32 m2_set_room_member_data_internal(u16 context, const void* request, const m2_request_option* option,
                                     u32* request_id);
