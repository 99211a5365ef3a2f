// The state read: gamepad, keyboard and mouse, then the recording, the
// script, the replay, the mouse aim and the touch-pad requests.
#include "pad_library.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console_error.h"
#include "kwgpu.h"

namespace {

// Merges the devices into one pad record per read. read() starts from a neutral record, adds
// gamepad and then keyboard, hands the result to the recorder, lets script and replay change it,
// and finishes with mouse aim and the touch-pad click. The public calls hold lock_, except close()
// and is_open(), which use the atomic opened_. mouse_watch runs outside the lock and passes motion
// and wheel steps to the reads through atomic counters. While the overlay captures input, reads
// give a neutral record instead.
constexpr int kScancodeF9 = 66;

// Setting the wall clock does not move this clock, which the differences taken by the aim, wheel
// and click timers depend on.
u64 monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<u64>(t.tv_sec) * 1000000u + static_cast<u64>(t.tv_nsec) / 1000u;
}

// An unset variable and an empty one give the same result; a null pointer must not reach the
// std::string constructor.
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Maps -32768 to 0, 0 to 128 and 32767 to 255.
u8 stick_of_axis(Sint16 axis) { return static_cast<u8>((axis + 32768) >> 8); }

u16 touch_coordinate(float v, u16 last) {
    if (v <= 0.0f) {
        return 0;
    }
    if (v >= 1.0f) {
        return last;
    }
    // Rounds to the nearest position: with last = 99, 0.5 gives 50.
    return static_cast<u16>(v * last + 0.5f);
}

// Takes one pending step of a counter that the event watch raises.
bool take_step(SDL_AtomicInt& counter) {
    for (int v = SDL_GetAtomicInt(&counter); v > 0; v = SDL_GetAtomicInt(&counter)) {
        // The swap fails when the watch has changed the counter since it was read; the loop then
        // tries again, so no step is lost and the counter does not fall below zero.
        if (SDL_CompareAndSwapAtomicInt(&counter, v, v - 1)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Filled by position, so the order must follow pad_host's members. The percent, style and
// sensitivity functions share one type, and the compiler would accept them swapped.
pad_host pad_host::system() {
    return {monotonic_us,          kwgpu_overlay_captures_input, kwgpu_vibration_percent,
            kwgpu_mouse_aim_style, kwgpu_mouse_aim_sensitivity,  kwgpu_mouse_pause_key};
}

pad_options pad_options::from_environment() {
    return {env_text("KW_PAD_MAP"), env_text("KW_KEY_MAP"), env_text("KW_PAD_RECORD"), env_text("KW_PAD_REPLAY"),
            env_text("KW_PAD_FILE")};
}

// recorder_, replay_ and script_ are built from options_, which works because options_ is declared
// before them in the class.
pad_library::pad_library(pad_host host, pad_options options)
    : host_(host), options_(std::move(options)), pad_map_(default_pad_map()), key_map_(default_key_map()),
      recorder_(options_.record_path), replay_(options_.replay_path), script_(options_.script_path) {}

pad_library::~pad_library() {
    // Removed first, so that no event reaches mouse_watch with a pointer to a destroyed library.
    if (watch_installed_) {
        SDL_RemoveEventWatch(mouse_watch, this);
    }
    if (gamepad_) {
        SDL_CloseGamepad(gamepad_);
    }
}

pad_library& pad_library::process() {
    // Never destroyed: game threads may read while the process exits.
    static pad_library* const library = new pad_library(pad_host::system(), pad_options::from_environment());
    return *library;
}

void pad_library::initialize() {
    const std::lock_guard hold(lock_);
    initialized_ = true;
}

bool pad_library::initialized() {
    const std::lock_guard hold(lock_);
    return initialized_;
}

s32 pad_library::open(s32 user_id, s32 port_type, s32 index) {
    const std::lock_guard hold(lock_);
    if (!initialized_) {
        return kPadNotInitialized;
    }
    if (user_id != 1 || index != 0 || (port_type != 0 && port_type != 2)) {
        return kPadBadArgument;
    }
    // Tested and set in one step, because close() clears the flag without lock_. It comes after
    // the argument checks, so a refused call does not leave the pad open.
    if (opened_.exchange(true)) {
        return kPadAlreadyOpen;
    }
    std::printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    return 1;
}

// Gives the open gamepad, or null. The caller must hold lock_, since this may close, replace or
// open gamepad_.
SDL_Gamepad* pad_library::current_gamepad() {
    // Tried once: a failure is remembered as -1, and later reads go on without a gamepad.
    if (sdl_ready_ == 0) {
        sdl_ready_ = SDL_WasInit(SDL_INIT_GAMEPAD) != 0 || SDL_InitSubSystem(SDL_INIT_GAMEPAD) ? 1 : -1;
    }
    if (sdl_ready_ < 0) {
        return nullptr;
    }
    // Without the window's event loop nothing else brings SDL's gamepad
    // state up to date.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        SDL_UpdateGamepads();
    }
    // An unplugged gamepad is closed here, and the search below may find its successor in the same
    // call.
    if (gamepad_) {
        if (SDL_GamepadConnected(gamepad_)) {
            return gamepad_;
        }
        SDL_CloseGamepad(gamepad_);
        gamepad_ = nullptr;
    }
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    if (ids && count > 0) {
        gamepad_ = SDL_OpenGamepad(ids[0]);
    }
    SDL_free(ids);
    if (gamepad_) {
        ++connected_count_;
        const char* name = SDL_GetGamepadName(gamepad_);
        std::printf("Runtime: gamepad connected: %s\n", name ? name : "unknown");
    }
    return gamepad_;
}

// Runs at the first read that the overlay does not capture. Both texts change the default maps, so
// buttons they do not name keep their defaults.
void pad_library::apply_button_maps() {
    maps_applied_ = true;
    std::string messages;
    const int pad_changes =
        options_.pad_map.empty() ? 0 : apply_map_text(pad_map_, map_kind::gamepad, options_.pad_map.c_str(), messages);
    const int key_changes = options_.key_map.empty()
                                ? 0
                                : apply_map_text(key_map_, map_kind::keyboard, options_.key_map.c_str(), messages);
    std::fputs(messages.c_str(), stdout);
    if (pad_changes != 0 || key_changes != 0) {
        std::printf("Runtime: pad map: %d gamepad and %d keyboard buttons remapped\n", pad_changes, key_changes);
    }
}

void pad_library::read_gamepad(SDL_Gamepad* gamepad, pad_state& record) {
    u32 buttons = 0;
    for (u64 i = 0; i < pad_map_.count; ++i) {
        if (SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(pad_map_.entries[i].source))) {
            buttons |= pad_map_.entries[i].bits;
        }
    }
    record.lx = stick_of_axis(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFTX));
    record.ly = stick_of_axis(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFTY));
    record.rx = stick_of_axis(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_RIGHTX));
    record.ry = stick_of_axis(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_RIGHTY));
    const struct {
        SDL_GamepadAxis axis;
        u32 bit;
        u8& analog;
    } triggers[] = {{SDL_GAMEPAD_AXIS_LEFT_TRIGGER, pad_bit::l2, record.l2},
                    {SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, pad_bit::r2, record.r2}};
    // The bits from the button map alone: a button mapped to l2 or r2 gives the full 255, while
    // the trigger axis gives its own value.
    const u32 mapped = buttons;
    for (const auto& t : triggers) {
        // The shift brings 0 to 32767 down to 0 to 255. The button bit follows from 31 upwards, an
        // axis value of 3968, so a light touch moves the analog value without a press.
        const int value = std::max(0, SDL_GetGamepadAxis(gamepad, t.axis) >> 7);
        t.analog = (mapped & t.bit) ? 255 : static_cast<u8>(value);
        if (value > 30) {
            buttons |= t.bit;
        }
    }
    record.buttons |= buttons;
    if (SDL_GetNumGamepadTouchpads(gamepad) <= 0) {
        return;
    }
    const int fingers = SDL_GetNumGamepadTouchpadFingers(gamepad, 0);
    // The count of fingers comes from the device, so the record's limit has to bound the loop as
    // well.
    for (int f = 0; f < fingers && record.touch_count < kMaxTouchPoints; ++f) {
        bool down = false;
        float x = 0, y = 0;
        if (SDL_GetGamepadTouchpadFinger(gamepad, 0, f, &down, &x, &y, nullptr) && down) {
            record.add_touch(touch_coordinate(x, kTouchWidth - 1), touch_coordinate(y, kTouchHeight - 1),
                             static_cast<u8>(f));
        }
    }
}

void pad_library::read_keyboard(const bool* keys, int key_count, pad_state& record) {
    const SDL_MouseButtonFlags mouse = SDL_GetMouseState(nullptr, nullptr);
    const u64 now = record.timestamp_us;
    // Asked once per read and kept, so that several buttons bound to one wheel direction share a
    // step instead of each taking one.
    const bool wheel[2] = {wheel_[0].held(now, [this] { return take_step(wheel_ticks_[0]); }),
                           wheel_[1].held(now, [this] { return take_step(wheel_ticks_[1]); })};
    u32 word = 0;
    for (u64 i = 0; i < key_map_.count; ++i) {
        const s32 source = key_map_.entries[i].source;
        bool down = false;
        if (source > 0 && source < key_count && source < SDL_SCANCODE_COUNT) {
            down = keys[source];
        } else if (source == mouse_code::wheel_up || source == mouse_code::wheel_down) {
            // Needs wheel_down to be wheel_up + 1, in the order of the wheel_ array: up, then
            // down.
            down = wheel[source - mouse_code::wheel_up];
        } else {
            for (const mouse_name& m : kMouseNames) {
                if (m.code == source && m.state_bit != 0) {
                    down = (mouse & m.state_bit) != 0;
                }
            }
        }
        if (down) {
            word |= key_map_.entries[i].bits;
        }
    }
    // The move and look bits steer the sticks below and are kept out of the record's buttons.
    record.buttons |= word & ~pad_bit::directions;
    if (record.buttons & pad_bit::l2) {
        record.l2 = 255;
    }
    if (record.buttons & pad_bit::r2) {
        record.r2 = 255;
    }
    // Opposite keys together give the middle, 127. With neither held, the stick keeps the
    // gamepad's value, so the keyboard overrides it axis by axis.
    const auto axis = [word](u8& stick, u32 low, u32 high) {
        const bool l = (word & low) != 0, h = (word & high) != 0;
        if (l && h) {
            stick = 127;
        } else if (l) {
            stick = 0;
        } else if (h) {
            stick = 255;
        }
    };
    axis(record.lx, pad_bit::move_left, pad_bit::move_right);
    axis(record.ly, pad_bit::move_up, pad_bit::move_down);
    axis(record.rx, pad_bit::look_left, pad_bit::look_right);
    axis(record.ry, pad_bit::look_up, pad_bit::look_down);
}

void pad_library::apply_mouse_aim(pad_state& record) {
    // Swapping in 0 takes the motion gathered since the last read in one step; motion that arrives
    // later waits for the next read.
    const int dx16 = SDL_SetAtomicInt(&mouse_motion_[0], 0);
    const int dy16 = SDL_SetAtomicInt(&mouse_motion_[1], 0);
    // The lower limit of 10 also keeps the aim's division by the sensitivity away from zero.
    const mouse_aim_settings settings{host_.mouse_aim_style() > 0 ? 1 : 0,
                                      std::clamp(host_.mouse_aim_sensitivity(), 10, 200)};
    look_.apply(record, static_cast<float>(dx16) / 16.0f, static_cast<float>(dy16) / 16.0f, settings);
}

// Must touch nothing but the atomic members, as it does not hold lock_. SDL ignores the result of
// an event watch.
bool pad_library::mouse_watch(void* self, SDL_Event* event) {
    auto* pad = static_cast<pad_library*>(self);
    if (event->type == SDL_EVENT_MOUSE_MOTION) {
        // Kept in sixteenths so that fractions of a pixel add up: 0.5 is stored as 8.
        SDL_AddAtomicInt(&pad->mouse_motion_[0], static_cast<int>(16.0f * event->motion.xrel));
        SDL_AddAtomicInt(&pad->mouse_motion_[1], static_cast<int>(16.0f * event->motion.yrel));
    } else if (event->type == SDL_EVENT_MOUSE_WHEEL) {
        int steps = static_cast<int>(event->wheel.y);
        if (event->wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
            steps = -steps;
        }
        // At most four steps wait per direction.
        SDL_AtomicInt& counter = pad->wheel_ticks_[steps > 0 ? 0 : 1];
        // Steps are added one by one up to the limit: six steps on an empty counter leave four if
        // no read takes any meanwhile.
        for (int n = steps > 0 ? steps : -steps; n > 0; --n) {
            int v = SDL_GetAtomicInt(&counter);
            while (v <= 3 && !SDL_CompareAndSwapAtomicInt(&counter, v, v + 1)) {
                v = SDL_GetAtomicInt(&counter);
            }
        }
    }
    return true;
}

// Drops the motion and wheel steps made over the overlay, which would otherwise reach the game as
// one jump afterwards. Recorder, script and replay are not run for such a read.
s32 pad_library::captured(pad_state& record) {
    for (int i = 0; i < 2; ++i) {
        SDL_SetAtomicInt(&mouse_motion_[i], 0);
        SDL_SetAtomicInt(&wheel_ticks_[i], 0);
        wheel_[i].reset();
    }
    hold_after_capture_ = true;
    click_.side = -1;
    ++reads_;
    record = neutral_pad_state(record.timestamp_us, connected_count_);
    return kConsoleOk;
}

s32 pad_library::read(pad_state& record) {
    const std::lock_guard hold(lock_);
    // Comes before the neutral record, so that a gamepad found now is already in its connection
    // count.
    SDL_Gamepad* gamepad = current_gamepad();
    record = neutral_pad_state(host_.now_us(), connected_count_);
    const bool video = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    if (video && !watch_installed_) {
        watch_installed_ = SDL_AddEventWatch(mouse_watch, this);
    }
    if (host_.overlay_captures_input()) {
        return captured(record);
    }
    int key_count = 0;
    const bool* keys = video ? SDL_GetKeyboardState(&key_count) : nullptr;
    if (!maps_applied_) {
        apply_button_maps();
    }
    if (gamepad) {
        read_gamepad(gamepad, record);
    }
    if (keys) {
        read_keyboard(keys, key_count, record);
    }
    // Asked again because the overlay may have opened while the devices were read; nothing has
    // been recorded yet.
    if (host_.overlay_captures_input()) {
        return captured(record);
    }
    if (keys) {
        recorder_.watch_key(key_count > kScancodeF9 && keys[kScancodeF9], record.timestamp_us);
    }
    // Sampled here, the recording holds device input with the touch-pad requests still in it,
    // without script, replay or mouse aim.
    recorder_.sample(record);
    // Gets the replay before it is applied, so what the script changes in it counts for this read.
    script_.poll(record.timestamp_us, replay_);
    replay_.apply(record);
    script_.injected().apply_to(record);
    apply_mouse_aim(record);
    // The click stands on the left of the test so that it runs on every read that gets here; it
    // also removes the request bits.
    if (click_.apply(record, host_.mouse_pause_key) && hold_after_capture_) {
        record.buttons = 0;
    }
    // Buttons still down when the overlay closes are held back until a read finds none, so the
    // press that closed it does not act in the game.
    if (hold_after_capture_) {
        if (record.buttons != 0) {
            record.buttons = 0;
        } else {
            hold_after_capture_ = false;
        }
    }
    ++reads_;
    return kConsoleOk;
}

pad_controller_info pad_library::controller_information() {
    const std::lock_guard hold(lock_);
    // Called for its effect: a gamepad plugged in since the last read is opened and counted first.
    current_gamepad();
    return pad_controller_information(connected_count_);
}

void pad_library::vibrate(u8 large, u8 small) {
    const std::lock_guard hold(lock_);
    SDL_Gamepad* gamepad = current_gamepad();
    if (!gamepad) {
        return;
    }
    const u32 percent = static_cast<u32>(std::clamp(host_.vibration_percent(), 0, 100));
    // 257 stretches a byte to 16 bits: 255 at 100 percent gives 65535, at 50 percent 32767.
    // Multiplying before dividing keeps the precision, and the largest product, 6553500, fits in
    // 32 bits.
    SDL_RumbleGamepad(gamepad, static_cast<Uint16>(large * percent * 257 / 100),
                      static_cast<Uint16>(small * percent * 257 / 100), 1000);
}

std::string pad_library::report() {
    const std::lock_guard hold(lock_);
    // Reads gamepad_ as it stands, so that writing the report does not start SDL or open a device.
    const char* name = gamepad_ ? SDL_GetGamepadName(gamepad_) : nullptr;
    char line[256];
    std::snprintf(line, sizeof line, "Runtime: pad reads=%zu, gamepad=%s\n", static_cast<std::size_t>(reads_),
                  gamepad_ ? (name ? name : "unknown") : "none");
    return line;
}
