// The GPU library's exported interface: plain functions and records only, so
// that no class object, exception or allocation crosses between the programs.
#pragma once

#include <stdbool.h>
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

// Settings reads and stores for the runtime's libraries; each is one relaxed
// load or store of a settings field, valid before kwgpu_init (initial values).
int kwgpu_vibration_percent(void);
uint32_t kwgpu_cheats(void); // bit 0 no damage, 1 infinite breath, 2 all grolm
void kwgpu_cheats_found(int mask);
bool kwgpu_achievements_enabled(void);
bool kwgpu_japanese_voices(void);
bool kwgpu_discord_status(void);
void kwgpu_discord_state(int state);
int kwgpu_mouse_prompt_distance(void);
int kwgpu_mouse_aim_style(void);
int kwgpu_mouse_aim_sensitivity(void);
// The game's frame-rate variables that the engine-rate logic writes.
void kw_engine_fps_globals(float* fps, int* fps_int);

#ifdef __cplusplus
}
#endif
