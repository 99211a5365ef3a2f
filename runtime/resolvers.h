// The per-library resolvers of the binding chain. Each takes a canonical
// import name and gives its host function, or null.
#pragma once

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

using runtime_resolver = const void* (*)(const char* name);

// {SDK name, host function}: what a library binds, keyed by SDK name.
struct runtime_binding {
    const char* sdk_name;
    const void* function;
};
