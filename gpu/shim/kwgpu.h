// The GPU library's exported interface: plain functions and records only, so
// that no class object, exception or allocation crosses between the programs.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Filled by runtime and passed to kwgpu_init; the caller owns the strings.
typedef struct gpu_init_params {
    const char* title;    // null is taken as ""
    const char* title_id; // null is taken as "UNKNOWN"
    const char* user_dir;
    uint32_t sdk_version;
    uint32_t attribute; // the param.sfo ATTRIBUTE word
    uint32_t width;
    uint32_t height;
} gpu_init_params;

// Registers the kernel event-queue and media-player functions in the symbol
// table. Called once, on the first thread, before binding.
void kwgpu_register_kernel(void);

// The host function registered for the NID part (before the first '#') of an
// import name, or null.
const void* kwgpu_resolve(const char* import_name);

// Entries in the symbol table.
uint32_t kwgpu_symbol_count(void);

#ifdef __cplusplus
}
#endif
