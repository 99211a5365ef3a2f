// The save-data library's entry points as the binding table names them.
// Records are the console's layouts in the game's memory.
#pragma once

#include "types.h"

s32 savedata_initialize();
s32 savedata_terminate();
s32 savedata_mount(const void* request, void* result);
s32 savedata_mount2(const void* request, void* result);
s32 savedata_umount(const char* mount_point);
// Backups are never kept: a request finds none.
s32 savedata_backup(const void* request);
s32 savedata_set_param(const char* mount_point, u32 type, const void* source, u64 size);
s32 savedata_save_icon(const char* mount_point, const void* icon);
s32 savedata_delete(const void* request);
s32 savedata_search(const void* condition, void* result);
s32 savedata_memory_setup(s32 user_id, u64 size, const void* param);
s32 savedata_memory_get(s32 user_id, void* buffer, u64 size, s64 offset);
s32 savedata_memory_set(s32 user_id, const void* buffer, u64 size, s64 offset);

// SQL LIKE, case-sensitive: '%' any run, '_' one character.
bool savedata_like(const char* pattern, const char* text);
