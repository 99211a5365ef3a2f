// The NP, NetCtl, NpMatching2 and web-API names, bound while online play is on
// (decided once); otherwise the signed-out rows of the services table answer.
#include "binding_table.h"
#include "np.h"
#include "online_state.h"
#include "room_requests.h"
#include "web_api.h"

namespace {

const runtime_binding rows[] = {
    KW_BIND("sceNpGetState", np_get_state),
    KW_BIND("sceNpGetOnlineId", np_get_online_id),
    KW_BIND("sceNpGetNpId", np_get_np_id),
    KW_BIND("sceNpCheckNpAvailability", np_check_availability),
    KW_BIND("sceNpGetParentalControlInfo", np_get_parental_control_info),
    KW_BIND("sceNpPollAsync", np_poll),
    KW_BIND("sceNpGetGamePresenceStatus", np_get_game_presence_status),
    KW_BIND("sceNetCtlGetState", netctl_get_state),
    KW_BIND("sceNpMatching2Initialize", m2_initialize),
    KW_BIND("sceNpMatching2Terminate", m2_terminate),
    KW_BIND("sceNpMatching2CreateContext", m2_create_context),
    KW_BIND("sceNpMatching2DestroyContext", m2_destroy_context),
    KW_BIND("sceNpMatching2RegisterContextCallback", m2_register_context_callback),
    KW_BIND("sceNpMatching2RegisterRoomEventCallback", m2_register_room_event_callback),
    KW_BIND("sceNpMatching2RegisterSignalingCallback", m2_register_signaling_callback),
    KW_BIND("sceNpMatching2RegisterLobbyEventCallback", m2_register_lobby_event_callback),
    KW_BIND("sceNpMatching2SetDefaultRequestOptParam", m2_set_default_request_opt),
    KW_BIND("sceNpMatching2ContextStart", m2_context_start),
    KW_BIND("sceNpMatching2ContextStop", m2_context_stop),
    KW_BIND("sceNpMatching2GetServerId", m2_get_server_id),
    KW_BIND("sceNpMatching2CreateJoinRoom", m2_create_join_room),
    KW_BIND("sceNpMatching2JoinRoom", m2_join_room),
    KW_BIND("sceNpMatching2LeaveRoom", m2_leave_room),
    KW_BIND("sceNpMatching2SearchRoom", m2_search_room),
    KW_BIND("sceNpMatching2SetRoomDataInternal", m2_set_room_data_internal),
    KW_BIND("sceNpMatching2SetRoomDataExternal", m2_set_room_data_external),
    KW_BIND("sceNpMatching2SetRoomMemberDataInternal", m2_set_room_member_data_internal),
    KW_BIND("sceNpMatching2GetWorldInfoList", m2_get_world_info_list),
    KW_BIND("sceNpMatching2SignalingGetConnectionStatus", m2_signaling_status),
    KW_BIND("sceNpMatching2SignalingGetConnectionInfo", m2_signaling_info),
    KW_BIND("sceNpMatching2SignalingGetLocalNetInfo", m2_signaling_local_net_info),
    KW_BIND("sceNpWebApiCreateContext", webapi_create_context),
    KW_BIND("sceNpWebApiCreatePushEventFilter", webapi_new_id),
    KW_BIND("sceNpWebApiRegisterPushEventCallback", webapi_new_id),
    KW_BIND("sceNpWebApiCreateRequest", webapi_create_request),
    KW_BIND("sceNpWebApiSendRequest", webapi_send_request),
    KW_BIND("sceNpWebApiSendRequest2", webapi_send_request2),
    KW_BIND("sceNpWebApiGetHttpStatusCode", webapi_status),
    KW_BIND("sceNpWebApiReadData", webapi_read),
    KW_BIND("sceNpWebApiGetHttpResponseHeaderValueLength", webapi_header_length),
    KW_BIND("sceNpWebApiGetHttpResponseHeaderValue", webapi_header),
    KW_BIND("sceNpWebApiDeleteRequest", webapi_delete_request),
    KW_BIND("sceNpWebApiDeleteContext", webapi_ok),
    KW_BIND("sceNpWebApiAbortRequest", webapi_ok),
    KW_BIND("sceNpWebApiGetErrorCode", webapi_ok),
};

} // namespace

KW_BINDINGS_WHEN(np, rows, online_play_on)
