// System modules: every module is a host implementation that is always
// present, so loading only keeps reference counts.
#pragma once

#include "types.h"

extern "C" {
s32 module_load(u32 id);
s32 module_loaded(u32 id);
s32 module_unload(u32 id);
const void* runtime_sysmodule_resolve(const char* name);
}
