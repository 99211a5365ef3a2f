// The fixed answers of the offline libraries, shared by the binding table.
#pragma once

#include "types.h"

// Answers shared by many names.
s32 answer_zero();
// The next value of the one id counter.
s32 answer_id();

s32 net_unreachable();
s32* net_errno_location();
u32 net_swap16(u32 value);
u32 net_swap32(u32 value);
s32 net_inet_pton(s32 family, const char* text, void* address);
const char* net_inet_ntop(s32 family, const void* address, char* buffer, u32 size);
s32 netctl_state(s32* state);
s32 netctl_not_connected();
s32 netctl_result(s32 event, s32* result);
s32 netctl_register_callback(const void* function, const void* argument, s32* id);
s32 netctl_nat_info(u8* info);
s32 http_create_epoll(s32 context, u64* handle);
s32 http_no_connection();
s32 http_wait_request(u64 epoll, void* events, s32 count, s32 timeout_us);

s32 np_state(s32 user, s32* state);
s32 np_compare(const void* a, const void* b);
s32 np_poll_async(s32 request, s32* result);
s32 np_signed_out();
s32 voice_create_port(u32 port_id, u32* port);
s32 voice_port_info(u32 port, void* info);
s32 voice_read(u32 port, void* data, u32* size);
s32 audio_in_unsupported();
s32 mouse_read(s32 handle, void* records, s32 count);
s32 disc_map_not_on_disc();
s32 rudp_unavailable();
