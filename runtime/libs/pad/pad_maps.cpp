// The button names, the default maps and the map texts of KW_PAD_MAP and
// KW_KEY_MAP.
#include "pad_maps.h"

#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_keyboard.h>
#include <SDL3/SDL_mouse.h>
#include <SDL3/SDL_scancode.h>
#include <strings.h>

#include <cstring>

// Translates names into button bits and input sources, and keeps them as maps that pad_library
// checks on its reads. A map starts from its defaults; apply_map_text then splits a text into
// button=name items, looks up both sides and hands the result to button_map::bind, which replaces
// the button's earlier binding. Buttons are identified by their bits, so two names with the same
// bits, such as touchpad and touchpad_left, are one button. Names are compared without regard to
// case in the lookups done here.
const pad_name kPadNames[26] = {
    {"cross", pad_bit::cross},
    {"circle", pad_bit::circle},
    {"square", pad_bit::square},
    {"triangle", pad_bit::triangle},
    {"l1", pad_bit::l1},
    {"r1", pad_bit::r1},
    {"l2", pad_bit::l2},
    {"r2", pad_bit::r2},
    {"l3", pad_bit::l3},
    {"r3", pad_bit::r3},
    {"options", pad_bit::options},
    {"touchpad", pad_bit::touch_left},
    {"touchpad_left", pad_bit::touch_left},
    {"touchpad_right", pad_bit::touch_right},
    {"up", pad_bit::up},
    {"down", pad_bit::down},
    {"left", pad_bit::left},
    {"right", pad_bit::right},
    {"move_up", pad_bit::move_up},
    {"move_down", pad_bit::move_down},
    {"move_left", pad_bit::move_left},
    {"move_right", pad_bit::move_right},
    {"look_up", pad_bit::look_up},
    {"look_down", pad_bit::look_down},
    {"look_left", pad_bit::look_left},
    {"look_right", pad_bit::look_right},
};

// A state_bit of 0 marks the wheel rows: a wheel has no held state, so read_keyboard takes them
// from the wheel pulses instead.
const mouse_name kMouseNames[7] = {
    {"Mouse Left", mouse_code::left, SDL_BUTTON_LMASK},
    {"Mouse Right", mouse_code::right, SDL_BUTTON_RMASK},
    {"Mouse Middle", mouse_code::middle, SDL_BUTTON_MMASK},
    {"Mouse Back", mouse_code::back, SDL_BUTTON_X1MASK},
    {"Mouse Forward", mouse_code::forward, SDL_BUTTON_X2MASK},
    {"Wheel Up", mouse_code::wheel_up, 0},
    {"Wheel Down", mouse_code::wheel_down, 0},
};

namespace {

// Scancodes of the keys that a map text cannot name itself.
constexpr s32 kScancodeComma = 54;
constexpr s32 kScancodeEquals = 46;
// A longer text is cut here, which may also shorten its last item.
constexpr std::size_t kMapTextMax = 1023;

bool is_direction(u32 bits) { return (bits & pad_bit::directions) != 0; }

// Front: spaces and tabs; back: also line ends.
std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    std::size_t end = text.size();
    while (end > begin && std::strchr(" \t\r\n", text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The keyboard map's source for a name, or 0 when it names none.
s32 keyboard_source(const char* name) {
    // The mouse names and the two key words go first; what is left is looked up among SDL's key
    // names, where an unknown name gives scancode 0.
    for (const mouse_name& m : kMouseNames) {
        if (strcasecmp(name, m.name) == 0) {
            return m.code;
        }
    }
    if (strcasecmp(name, "Comma") == 0) {
        return kScancodeComma;
    }
    if (strcasecmp(name, "Equals") == 0) {
        return kScancodeEquals;
    }
    return static_cast<s32>(SDL_GetScancodeFromName(name));
}

// The gamepad map's source for a name, or -1 when it names none.
s32 gamepad_source(const char* name) {
    const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(name);
    // 0 is a valid gamepad button in SDL, so no match needs -1 here, unlike the keyboard's 0.
    return button == SDL_GAMEPAD_BUTTON_INVALID ? -1 : static_cast<s32>(button);
}

} // namespace

// Moves the entries to keep forward in place, dropping those with exactly these bits, and adds the
// new one at the end. A negative source leaves the button unbound. Sources are not compared, so
// one key may press several buttons. With the map full, the new binding is dropped.
void button_map::bind(u32 bits, s32 source) {
    u64 kept = 0;
    for (u64 i = 0; i < count; ++i) {
        if (entries[i].bits != bits) {
            entries[kept++] = entries[i];
        }
    }
    count = kept;
    if (source >= 0 && count < kMaxBindings) {
        entries[count++] = {source, bits};
    }
}

button_map default_pad_map() {
    button_map map{};
    // l2 and r2 have no row because read_gamepad takes them from the trigger axes. The touch-pad
    // button keeps its own bit, which touch_click turns into a left-half click when no finger is
    // down.
    const button_binding rows[] = {
        {SDL_GAMEPAD_BUTTON_SOUTH, pad_bit::cross},
        {SDL_GAMEPAD_BUTTON_EAST, pad_bit::circle},
        {SDL_GAMEPAD_BUTTON_WEST, pad_bit::square},
        {SDL_GAMEPAD_BUTTON_NORTH, pad_bit::triangle},
        {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, pad_bit::l1},
        {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, pad_bit::r1},
        {SDL_GAMEPAD_BUTTON_LEFT_STICK, pad_bit::l3},
        {SDL_GAMEPAD_BUTTON_RIGHT_STICK, pad_bit::r3},
        {SDL_GAMEPAD_BUTTON_START, pad_bit::options},
        {SDL_GAMEPAD_BUTTON_BACK, pad_bit::touch_right},
        {SDL_GAMEPAD_BUTTON_TOUCHPAD, pad_bit::touch_button},
        {SDL_GAMEPAD_BUTTON_DPAD_UP, pad_bit::up},
        {SDL_GAMEPAD_BUTTON_DPAD_DOWN, pad_bit::down},
        {SDL_GAMEPAD_BUTTON_DPAD_LEFT, pad_bit::left},
        {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, pad_bit::right},
    };
    for (const button_binding& row : rows) {
        map.entries[map.count++] = row;
    }
    return map;
}

button_map default_key_map() {
    button_map map{};
    // In the order of kPadNames, without touchpad_left.
    const s32 sources[] = {
        SDL_SCANCODE_SPACE, SDL_SCANCODE_LSHIFT, mouse_code::left, mouse_code::right,
        SDL_SCANCODE_Q,     SDL_SCANCODE_E,      SDL_SCANCODE_R,   SDL_SCANCODE_F,
        SDL_SCANCODE_Z,     SDL_SCANCODE_C,      SDL_SCANCODE_RETURN,
        SDL_SCANCODE_TAB,   SDL_SCANCODE_BACKSPACE,
        SDL_SCANCODE_I,     SDL_SCANCODE_K,      SDL_SCANCODE_J,   SDL_SCANCODE_L,
        SDL_SCANCODE_W,     SDL_SCANCODE_S,      SDL_SCANCODE_A,   SDL_SCANCODE_D,
        SDL_SCANCODE_UP,    SDL_SCANCODE_DOWN,   SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT,
    };
    // Checks the number of sources, not their order: a row moved in kPadNames would silently shift
    // the keys after it.
    static_assert(std::size(sources) == 25);
    std::size_t next = 0;
    for (const pad_name& row : kPadNames) {
        // touchpad has already bound this bit. Without the skip, Backspace would go to
        // touchpad_left, the later keys would shift by one row, and the last row would read past
        // the sources.
        if (std::strcmp(row.name, "touchpad_left") != 0) {
            map.entries[map.count++] = {sources[next++], row.bits};
        }
    }
    return map;
}

// Gives 0 for an unknown name, which apply_map_text takes as unusable.
u32 pad_bits_of(const char* name) {
    u32 bits = 0;
    for (const pad_name& row : kPadNames) {
        if (strcasecmp(name, row.name) == 0) {
            bits = row.bits;
        }
    }
    return bits;
}

// For the keyboard, "cross=E, circle=None, foo=Q" moves cross from Space to E, which still presses
// r1 too, unbinds circle, reports foo and returns 2. A bad item does not stop the ones after it.
// text must not be null.
int apply_map_text(button_map& map, map_kind kind, const char* text, std::string& messages) {
    const std::string all = std::string(text).substr(0, kMapTextMax);
    int changes = 0;
    std::size_t begin = 0;
    // The last item sets begin to size + 1, which ends the loop. An empty text makes one pass with
    // an empty item.
    while (begin <= all.size()) {
        std::size_t comma = all.find(',', begin);
        if (comma == std::string::npos) {
            comma = all.size();
        }
        const std::string item = all.substr(begin, comma - begin);
        begin = comma + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            const std::string bare = trimmed(item);
            // Empty items, as in a doubled or trailing comma, are passed over without a message.
            if (!bare.empty()) {
                messages += "Runtime: pad map: ignored '" + bare + "' (expected button=name)\n";
            }
            continue;
        }
        const std::string button = trimmed(item.substr(0, equals));
        const std::string source = trimmed(item.substr(equals + 1));
        const u32 bits = pad_bits_of(button.c_str());
        s32 code = -1;
        // The gamepad map refuses the move and look buttons: read_gamepad puts its bits straight
        // into the record, while read_keyboard turns them into stick positions.
        bool usable = bits != 0 && !(kind == map_kind::gamepad && is_direction(bits));
        const bool remove = strcasecmp(source.c_str(), "None") == 0;
        if (usable && !remove) {
            if (kind == map_kind::gamepad) {
                code = gamepad_source(source.c_str());
                usable = code >= 0;
            } else {
                code = keyboard_source(source.c_str());
                usable = code != 0;
            }
        }
        if (!usable) {
            messages += "Runtime: pad map: ignored '" + button + "=" + source + "'\n";
            continue;
        }
        // Items are applied from left to right, so the last one for a button wins, though each
        // accepted item adds to the count.
        map.bind(bits, remove ? -1 : code);
        ++changes;
    }
    return changes;
}
