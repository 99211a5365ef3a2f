// The per-library tables of the binding chain and their resolvers. Each
// resolver takes a canonical import name and gives its host function, or null.
#pragma once

#include "binding_table.h"

extern "C" {
// Names arrive here already in canonical form, so an import ending in "#libScePosix" is asked for
// under "#libkernel" and a table entry has to use that spelling. A null result means only that
// this library has no such function; the search then goes on to the next one. C linkage keeps the
// symbol names plain, and each definition must repeat it.
const void* runtime_mutex_resolve(const char* name);
const void* runtime_thread_resolve(const char* name);
const void* runtime_sysmodule_resolve(const char* name);
const void* runtime_time_resolve(const char* name);
const void* runtime_sema_resolve(const char* name);
const void* runtime_eventflag_resolve(const char* name);
const void* runtime_rwlock_resolve(const char* name);
const void* runtime_memory_resolve(const char* name);
const void* runtime_kernel_resolve(const char* name);
// Defined by KW_UNBUILT_RESOLVER(np), which pastes the area into both runtime_np_resolve and
// runtime_np_bindings. Renaming either declaration here breaks the match with the macro. It
// returns null for every name.
const void* runtime_np_resolve(const char* name);
const void* runtime_p2p_resolve(const char* name);
// Also generated by that macro, so it returns null without looking at the name.
const void* runtime_score_resolve(const char* name);
const void* runtime_services_resolve(const char* name);
const void* runtime_dialogs_resolve(const char* name);
const void* runtime_trophy_resolve(const char* name);
const void* runtime_ajm_resolve(const char* name);
const void* runtime_videodec_resolve(const char* name);
const void* runtime_audio_resolve(const char* name);
const void* runtime_ngs2_resolve(const char* name);
const void* runtime_font_resolve(const char* name);
const void* runtime_pad_resolve(const char* name);
const void* runtime_rtc_resolve(const char* name);
const void* runtime_savedata_resolve(const char* name);
const void* runtime_file_resolve(const char* name);

// The extern matters: a const object at namespace scope would otherwise have internal linkage and
// be private to each source file.
extern const runtime_binding_table runtime_mutex_bindings;
extern const runtime_binding_table runtime_thread_bindings;
extern const runtime_binding_table runtime_sysmodule_bindings;
extern const runtime_binding_table runtime_time_bindings;
extern const runtime_binding_table runtime_sema_bindings;
extern const runtime_binding_table runtime_eventflag_bindings;
extern const runtime_binding_table runtime_rwlock_bindings;
extern const runtime_binding_table runtime_memory_bindings;
extern const runtime_binding_table runtime_kernel_bindings;
// Holds a null pointer and zero, so code that walks the tables must cope with one that has no
// entries to point at.
extern const runtime_binding_table runtime_np_bindings;
extern const runtime_binding_table runtime_p2p_bindings;
extern const runtime_binding_table runtime_score_bindings;
extern const runtime_binding_table runtime_services_bindings;
extern const runtime_binding_table runtime_dialogs_bindings;
extern const runtime_binding_table runtime_trophy_bindings;
extern const runtime_binding_table runtime_ajm_bindings;
extern const runtime_binding_table runtime_videodec_bindings;
extern const runtime_binding_table runtime_audio_bindings;
extern const runtime_binding_table runtime_ngs2_bindings;
extern const runtime_binding_table runtime_font_bindings;
extern const runtime_binding_table runtime_pad_bindings;
extern const runtime_binding_table runtime_rtc_bindings;
extern const runtime_binding_table runtime_savedata_bindings;
extern const runtime_binding_table runtime_file_bindings;
}
