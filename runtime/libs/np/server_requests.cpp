// Room requests over the matching server.
#include "np_errors.h"
#include "room_requests.h"

namespace {

s32 refused(room_call& call, u16 event) {
    answer(call.context, call.option, call.request_id, event, np_error::server_refused, nullptr);
    return kConsoleOk;
}

} // namespace

s32 vn_create_join_room(room_call& call) { return refused(call, kM2CreateJoinRoom); }
s32 vn_join_room(room_call& call) { return refused(call, kM2JoinRoom); }
s32 vn_leave_room(room_call& call) { return refused(call, kM2LeaveRoom); }
s32 vn_search_room(room_call& call) { return refused(call, kM2SearchRoom); }
s32 vn_set_room_data_internal(room_call& call) { return refused(call, kM2SetRoomInternal); }
s32 vn_set_room_data_external(room_call& call) { return refused(call, kM2SetRoomExternal); }
s32 vn_get_world_info_list(room_call& call) { return refused(call, kM2WorldList); }
s32 vn_set_room_member_data_internal(room_call& call) { return refused(call, kM2SetMemberInternal); }
