// One controller for one user: the first SDL3 gamepad, the keyboard and the
// mouse, turned into the console's pad state record. The process has one
// (pad_library::process()); tests build their own with their own host.
#pragma once

#include <SDL3/SDL_atomic.h>
#include <SDL3/SDL_events.h>

#include <atomic>
#include <mutex>
#include <string>

#include "pad_input.h"
#include "pad_maps.h"
#include "pad_record.h"
#include "pad_scripting.h"
#include "types.h"

struct SDL_Gamepad;

// What a read asks of the rest of the system: the clock and the GPU
// library's overlay, settings and mouse capture.
struct pad_host {
    u64 (*now_us)();
    bool (*overlay_captures_input)();
    int (*vibration_percent)();
    int (*mouse_aim_style)();
    int (*mouse_aim_sensitivity)();
    void (*mouse_pause_key)();

    // The monotonic clock and the GPU library's answers.
    static pad_host system();
};

// The environment's map texts and file names, read once.
struct pad_options {
    std::string pad_map;     // KW_PAD_MAP
    std::string key_map;     // KW_KEY_MAP
    std::string record_path; // KW_PAD_RECORD
    std::string replay_path; // KW_PAD_REPLAY
    std::string script_path; // KW_PAD_FILE

    static pad_options from_environment();
};

class pad_library {
public:
    pad_library(pad_host host, pad_options options);
    ~pad_library();
    pad_library(const pad_library&) = delete;
    pad_library& operator=(const pad_library&) = delete;

    static pad_library& process();

    void initialize();
    bool initialized();
    // The open handle (1), or the not-initialised, bad-argument or
    // already-open code.
    s32 open(s32 user_id, s32 port_type, s32 index);
    void close() { opened_.store(false); }
    bool is_open() const { return opened_.load(); }

    // One state read into record: 0.
    s32 read(pad_state& record);
    pad_controller_info controller_information();
    // Both motors, 0 to 255 each, scaled by the vibration setting, for 1 s.
    void vibrate(u8 large, u8 small);

    // "reads=..., gamepad=..." as the exit report prints it.
    std::string report();

    const button_map& pad_map() const { return pad_map_; }
    const button_map& key_map() const { return key_map_; }

private:
    SDL_Gamepad* current_gamepad();
    void apply_button_maps();
    void read_gamepad(SDL_Gamepad* gamepad, pad_state& record);
    void read_keyboard(const bool* keys, int key_count, pad_state& record);
    void apply_mouse_aim(pad_state& record);
    s32 captured(pad_state& record);
    static bool mouse_watch(void* self, SDL_Event* event);

    const pad_host host_;
    const pad_options options_;
    std::mutex lock_;
    bool initialized_ = false;
    std::atomic<bool> opened_{false};
    SDL_Gamepad* gamepad_ = nullptr;
    int sdl_ready_ = 0; // 0 untried, 1 ready, -1 failed
    u8 connected_count_ = 0;
    u64 reads_ = 0;
    bool maps_applied_ = false;
    button_map pad_map_;
    button_map key_map_;
    bool watch_installed_ = false;

    touch_click click_;
    mouse_look look_;
    wheel_pulse wheel_[2];
    bool hold_after_capture_ = false;

    // Written by the event watch on the thread that pumps SDL events.
    SDL_AtomicInt mouse_motion_[2]{}; // sixteenths of a pixel
    SDL_AtomicInt wheel_ticks_[2]{};  // pending steps up, down

    pad_recorder recorder_;
    pad_replay replay_;
    pad_script script_;
};
