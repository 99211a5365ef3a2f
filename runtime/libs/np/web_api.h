// The game's web-API requests, answered here without any web service: a
// made-up session id for a session-creating POST, "{}" for everything
// else. The request slots live under m2_lock (the session id carries the
// current room's id).
#pragma once

#include <cstddef>

#include "types.h"

// The game's content parameter: the body's length and its content type.
struct webapi_content {
    u64 length;
    const char* type;
};
static_assert(sizeof(webapi_content) == 16);

s32 webapi_create_context(s32 library_context, const void* online_id);
s32 webapi_new_id();
s32 webapi_ok();
s32 webapi_create_request(s32 context, const char* api_group, const char* path, s32 method,
                          const webapi_content* content, s64* request_id);
s32 webapi_send_request(s64 request_id, const void* body, std::size_t size);
s32 webapi_send_request2(s64 request_id, const void* body, std::size_t size, void* response_information);
s32 webapi_status(s64 request_id, s32* status);
s32 webapi_read(s64 request_id, void* buffer, std::size_t size);
s32 webapi_header_length(s64 request_id, const char* name, std::size_t* length);
s32 webapi_header(s64 request_id, const char* name, char* buffer, std::size_t size);
s32 webapi_delete_request(s64 request_id);
