// The GPU library's exported interface: plain functions and records only, so
// that no class object, exception or allocation crosses between the programs.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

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

// Starts the kernel-service thread, then registers the kernel event-queue and
// media-player functions in the symbol table. Called once, on the first
// thread, before binding.
void kwgpu_register_kernel(void);

// The host function registered for the NID part (before the first '#') of an
// import name, or null.
const void* kwgpu_resolve(const char* import_name);

// Entries in the symbol table.
uint32_t kwgpu_symbol_count(void);

// Settings, SDK version, user directory, the window (waits until it exists)
// and the graphics libraries. Always 0; failures stop the process (23).
int kwgpu_init(const gpu_init_params* params);
// 1 when a registered fault handler repaired the fault, else 0. Runs inside
// the runtime's signal handler.
int kwgpu_handle_fault(void* context, void* fault_address);
// A counter's value while nothing measures it: the runtime's report leaves
// such a line out instead of printing a figure.
#define KWGPU_NOT_MEASURED UINT64_MAX
// How many copy-pool waits yielded, or KWGPU_NOT_MEASURED.
uint64_t kwgpu_copy_yields(void);
// The write journal's report for a fault (standard error; only with KW_WRITE_LOG).
void kwgpu_dump_guest_writes(const ucontext_t* context);

// Runs the window loop on the calling thread; ends the process (status 0)
// when the window closes.
void kwgpu_window_loop(void);
// Text entry for the on-screen keyboard: poll gives 0 editing, 1 confirmed,
// 2 cancelled or no window.
bool kwgpu_text_input_begin(const char* initial, const char* title);
int kwgpu_text_input_poll(char* out, size_t capacity);
// Choice dialogs: poll gives -1 pending, -2 cancelled, else the item's index.
// A begin returns false without a window or an overlay to answer it; the
// caller then takes its automatic answer or notification.
bool kwgpu_choice_begin(const char* title, const char* const* items, const char* const* picture_paths, int count,
                        int default_index);
bool kwgpu_choice_confirm(const char* title, const char* const* items, int count, int default_index,
                          const void* png, size_t png_size, const char* text, const char* fallback_text);
int kwgpu_choice_poll(void);
void kwgpu_mouse_pause_key(void);
bool kwgpu_overlay_captures_input(void);

// Blocks until *label has reached value (wrap-around safe: reached when
// *label - value, as a signed 32-bit number, is not negative).
void kwgpu_wait_label(volatile uint32_t* label, uint32_t value);
// Waits begun, wakeups of waiting threads (a notification or the 2 ms bound),
// and timed-out wakeups that found the label reached with no notifying write.
void kwgpu_label_wait_counts(uint64_t* waits, uint64_t* wakeups, uint64_t* satisfied_timeouts);

// Notifications shown by the overlay.
// One trophy of the overlay's trophy page; the runtime keeps the texts and
// the PNG bytes for the whole process.
typedef struct trophy_info {
    int32_t id;
    const char* name;
    const char* detail;
    const void* icon; // PNG bytes, or null
    uint64_t icon_size;
} trophy_info;
void kwgpu_toast(const char* text);
void kwgpu_toast_icon(const char* text, const void* png, size_t png_size);
void kwgpu_toast_trophy(const char* title, const char* detail, const void* png, size_t png_size);
void kwgpu_trophy_setup(const char* const labels[9], const trophy_info* trophies, int count,
                        const uint32_t unlocked[4]);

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
// Stamps the movie bars' clock (steady clock, ms) for the presenter.
void kwgpu_movie_picture(void);

#ifdef __cplusplus
}
#endif
