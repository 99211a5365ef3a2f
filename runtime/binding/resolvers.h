// The per-library resolvers of the binding chain. Each takes a canonical
// import name and gives its host function, or null.
#pragma once

#include "binding_table.h"

extern "C" {
const void* runtime_mutex_resolve(const char* name);
const void* runtime_thread_resolve(const char* name);
const void* runtime_sysmodule_resolve(const char* name);
const void* runtime_time_resolve(const char* name);
const void* runtime_sema_resolve(const char* name);
const void* runtime_eventflag_resolve(const char* name);
const void* runtime_rwlock_resolve(const char* name);
const void* runtime_memory_resolve(const char* name);
const void* runtime_kernel_resolve(const char* name);
const void* runtime_np_resolve(const char* name);
const void* runtime_p2p_resolve(const char* name);
const void* runtime_score_resolve(const char* name);
const void* runtime_services_resolve(const char* name);
const void* runtime_ajm_resolve(const char* name);
const void* runtime_videodec_resolve(const char* name);
const void* runtime_audio_resolve(const char* name);
const void* runtime_ngs2_resolve(const char* name);
const void* runtime_font_resolve(const char* name);
const void* runtime_pad_resolve(const char* name);
const void* runtime_rtc_resolve(const char* name);
const void* runtime_savedata_resolve(const char* name);
const void* runtime_file_resolve(const char* name);
}
