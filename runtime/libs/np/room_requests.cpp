// The room requests' common entry: the context, the request structure and
// the out request id are checked, then the mode's path runs.
#include "room_requests.h"

#include "guest_access.h"
#include "console_error.h"
#include "vantnet.h"

namespace {

// Gives the room requests one shared entry: it takes m2_lock, checks the arguments and calls
// either the direct or the server path that the wrapper supplied. The checks run in a fixed order,
// so an unknown context is reported even when the request is null as well. What passes is bundled
// into a room_call, which lives on this stack frame and must not be kept by a path after it
// returns.
s32 room_request(u16 context, const void* request, const m2_request_option* option, u32* request_id,
                 room_path direct_path, room_path server_path) {
    // A unique_lock rather than a lock_guard, because the path gets it by reference and may unlock
    // it; whatever state it is left in, the destructor releases it only if still held.
    std::unique_lock guard(m2_lock);
    const m2_context* c = m2_find_context(context);
    if (!c) {
        return np_error::unknown_context;
    }
    if (!request) {
        return np_error::m2_bad_argument;
    }
    // A null request_id is accepted and passed on as null, so paths must test it before writing.
    if (request_id && !guest_writable(request_id, sizeof *request_id)) {
        return kernel_error::efault;
    }
    // Copies the context out of *c while the lock is held; c itself may no longer be valid once a
    // path lets go of the lock.
    room_call call{guard, *c, {static_cast<const u8*>(request)}, option, request_id};
    // The mode is looked up on each call, after the checks, so both modes return the same errors
    // for bad arguments.
    return vantnet_enabled() ? server_path(call) : direct_path(call);
}

} // namespace

// The direct path comes before the server path in the argument list. Both have the same type, so
// the compiler would not notice them swapped.
s32 m2_create_join_room(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_create_join_room, vn_create_join_room);
}

s32 m2_join_room(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_join_room, vn_join_room);
}

s32 m2_leave_room(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_leave_room, vn_leave_room);
}

s32 m2_search_room(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_search_room, vn_search_room);
}

s32 m2_set_room_data_internal(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_set_room_data_internal,
                        vn_set_room_data_internal);
}

s32 m2_set_room_data_external(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_set_room_data_external,
                        vn_set_room_data_external);
}

s32 m2_get_world_info_list(u16 context, const void* request, const m2_request_option* option, u32* request_id) {
    return room_request(context, request, option, request_id, direct_get_world_info_list, vn_get_world_info_list);
}

s32 m2_set_room_member_data_internal(u16 context, const void* request, const m2_request_option* option,
                                     u32* request_id) {
    return room_request(context, request, option, request_id, direct_set_room_member_data_internal,
                        vn_set_room_member_data_internal);
}
