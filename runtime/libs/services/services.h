// The console's smaller system libraries as a console that is offline and
// signed out answers them: user and system services, PlayGo, the network,
// SSL and HTTP libraries, NP, voice, audio input, mouse, disc map, streaming,
// screenshots, share play, video recording and reliable UDP. Most entries
// answer with a fixed result; the user and system services and PlayGo work.
#pragma once

#include <mutex>

#include "console_error.h"
#include "types.h"

extern "C" {
const void* runtime_services_resolve(const char* name);
}

// The one counter behind every handle and id the table hands out (from 1).
u32 services_next_id();
// The services mutex: it guards the id counter and the login event, and the
// trophy library's state shares it. Not held by services_next_id's callers.
std::mutex& services_lock();

// The answers of the table, by library (user_service.cpp, playgo.cpp,
// offline_network.cpp, offline_libraries.cpp).
s32 user_service_initialize();
s32 user_service_initial_user(s32* user_id);
s32 user_service_login_list(s32* list);
s32 user_service_user_name(s32 user_id, char* buffer, u64 size);
s32 user_service_event(u32* event);
s32 user_service_user_color(s32 user_id, u32* color);
s32 system_service_param(s32 parameter, s32* value);
s32 system_service_status(void* status);
s32 system_service_receive_event();
s32 system_service_hide_splash();
s32 system_service_web_browser();
s32 system_service_safe_area(float* ratio);
s32 video_out_stereo_buffers();

s32 playgo_initialize();
s32 playgo_open(u32* handle);
s32 playgo_chunk_ids(u32 handle, u16* list, u32 capacity, u32* count);
s32 playgo_locus(u32 handle, const u16* ids, u32 count, u8* loci);
s32 playgo_progress(u32 handle, const u16* ids, u32 count, u64* progress);
s32 playgo_get_install_speed(u32 handle, s32* speed);
s32 playgo_accept(u32 handle);
s32 playgo_todo_list(u32 handle, const void* list, u32 count);
s32 playgo_close(u32 handle);
s32 playgo_terminate();
