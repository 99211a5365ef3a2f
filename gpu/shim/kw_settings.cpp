/*
 * Keeps the process's settings in one global record and moves them between that record, a text
 * file of key=value lines and environment variables. Load applies the file first and the
 * environment second, both through Set, which turns text into a value within its key's range; then
 * it copies some fields into their _at_start twins. SettingsText does the reverse of Set, and Save
 * replaces the file with its result. A new setting therefore needs a branch or table entry for Set
 * and a line in SettingsText, or it is lost at the next save.
 */
#include "kw_settings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace KwSettings {

// Initialised at compile time, so code that runs before Load, static constructors included,
// already reads the initial values.
constinit Record Values;

namespace {

template <typename T, std::size_t N>
constexpr bool Contains(const T (&table)[N], T value) {
    return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// Index of text in a table of names, or -1.
template <std::size_t N>
int IndexOf(const char* const (&names)[N], const char* text) {
    // The match is exact and case-sensitive, and text must not be null. Several callers store the
    // index itself as the setting, so the order of a name table is part of its meaning.
    for (std::size_t i = 0; i < N; ++i) {
        if (std::strcmp(names[i], text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

s32 Clamp(s32 value, s32 low, s32 high) { return std::clamp(value, low, high); }

float ClampF(double value, float low, float high) {
    // NaN falls to the low end, like "below the range".
    if (!(value >= low)) {
        // The negated test is what catches NaN, since every comparison with NaN is false;
        // std::clamp would let it through.
        return low;
    }
    return value > high ? high : static_cast<float>(value);
}

// A non-empty run of decimal digits up to INT_MAX; anything else is -1.
s32 ParseMonitor(const char* value) {
    if (*value == '\0') {
        return -1;
    }
    long long number = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        // The limit is tested after each digit, so number stays below about ten times INT_MAX and
        // cannot overflow long long. "007" gives 7, "2147483648" gives -1, and so do "+1" and "1
        // ".
        number = number * 10 + (*p - '0');
        if (number > INT_MAX) {
            return -1;
        }
    }
    return static_cast<s32>(number);
}

// Entry i names the field at entry i of PlainBoolean. The static_assert there compares only the
// lengths, so a swapped pair would compile and set the wrong field.
const char* const kPlainBooleanKeys[] = {
    "jitter",         "sharpen",         "reactive",        "show_fps",       "object_motion",
    "vsync",          "match_refresh",   "async_shaders",   "rcas",           "deferred_readback",
    "stale_readback", "cheat_no_damage", "cheat_infinite_breath", "cheat_all_grolm", "japanese_voices",
    "restart_unconfirmed", "fsr4_auto_exposure", "fsr4_invert_jitter", "fsr1",
};

// index must come from IndexOf on kPlainBooleanKeys and be 0 or more; it is not checked here.
Field<bool>* PlainBoolean(Record* v, int index) {
    Field<bool>* const fields[] = {
        &v->jitter,          &v->sharpen,         &v->reactive,           &v->show_fps,        &v->object_motion,
        &v->vsync,           &v->match_refresh,   &v->async_shaders,      &v->rcas,            &v->deferred_readback,
        &v->stale_readback,  &v->cheat_no_damage, &v->cheat_infinite_breath, &v->cheat_all_grolm, &v->japanese_voices,
        &v->restart_unconfirmed, &v->fsr4_auto_exposure, &v->fsr4_invert_jitter, &v->fsr1,
    };
    static_assert(std::size(fields) == std::size(kPlainBooleanKeys));
    return fields[index];
}

std::mutex& SaveMutex() {
    static std::mutex mutex;
    return mutex;
}

// A file that cannot be opened leaves the record as it was, so a first run goes on with the
// initial values.
void ApplyFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        std::size_t length = std::strlen(line);
        // Strips the line end and trailing blanks, so "vsync=1 \r\n" becomes "vsync=1". Blanks
        // before the equals sign stay in the key, and "vsync =1" then matches no setting.
        while (length > 0 && std::strchr("\t\n\r ", line[length - 1])) {
            line[--length] = '\0';
        }
        // The first equals sign splits the line, so a value may itself contain one: "a=b=c" gives
        // key "a" and value "b=c".
        char* const equals = std::strchr(line, '=');
        if (length == 0 || line[0] == '#' || !equals) {
            continue;
        }
        *equals = '\0';
        Set(&Values, line, equals + 1);
    }
    std::fclose(file);
    std::printf("Settings: %s\n", path.c_str());
}

// Pairs an environment variable with the key it is passed to Set under. The values land in the
// same record as the file's, so a later Save writes them out as well.
constexpr std::pair<const char*, const char*> kEnvironmentOverrides[] = {
    {"KW_FSR_SHARPNESS", "sharpness"},
    {"KW_JITTER", "jitter"},
    {"KW_REACTIVE", "reactive"},
    {"KW_REACTIVE_SCALE", "reactive_scale"},
    {"KW_REACTIVE_THRESHOLD", "reactive_threshold"},
    {"KW_REACTIVE_MAX", "reactive_max"},
    {"KW_UPSCALE_PRESET", "preset"},
    {"KW_OBJECT_MOTION", "object_motion"},
    {"KW_ASYNC_SHADERS", "async_shaders"},
    {"KW_DEFERRED_READBACK", "deferred_readback"},
    {"KW_STALE_READBACK", "stale_readback"},
    {"KW_FSR1", "fsr1"},
    {"KW_RCAS", "rcas"},
    {"KW_FRAMES_AHEAD", "frames_queued"},
    {"KW_ANISOTROPY", "anisotropy"},
    {"KW_VIBRATION", "vibration"},
    {"KW_MOUSE_PROMPT_DISTANCE", "mouse_prompt_distance"},
    {"KW_MOUSE_LOCK", "mouse_lock"},
    {"KW_MOUSE_AIM_STYLE", "mouse_aim_style"},
    {"KW_MOUSE_AIM_SENSITIVITY", "mouse_aim_sensitivity"},
    {"KW_MONITOR", "monitor"},
    {"KW_HDR", "hdr"},
    {"KW_GLYPH_STYLE", "glyph_style"},
};
// Adding or removing a pair means changing this count too.
static_assert(std::size(kEnvironmentOverrides) == 23);

} // namespace

Record* Get() { return &Values; }

// An index outside the table gives the nearest entry instead of reading past it: 7 is named as 5.
const char* UpscalerName(int upscaler) { return KwGraphics::UpscalerNames[std::clamp(upscaler, 0, 5)]; }

// An empty KW_CONFIG counts as unset. The fallback is a relative name, so it depends on the
// working directory at the time of the call.
std::string SettingsPath() {
    const char* path = std::getenv("KW_CONFIG");
    return path && *path ? path : "kilnward.ini";
}

// Reports nothing back: an unknown key is ignored, and a bad value is clamped, replaced by a
// fallback or dropped, depending on the key.
void Set(Record* v, const char* key, const char* value) {
    if (!v || !key) {
        return;
    }
    if (!value) {
        value = "";
    }
    const double real = std::strtod(value, nullptr);
    // Text that does not start with a number reads as 0 and trailing text is ignored: "abc" gives
    // 0, "12px" gives 12. Booleans therefore need a digit; "true" reads as off.
    const s32 integer = static_cast<s32>(std::strtol(value, nullptr, 10));
    // Kept apart from integer because an empty value also parses as 0, while some keys take a
    // default other than 0 for it.
    const bool empty = *value == '\0';
    const std::string_view k(key);

    if (const int bit = IndexOf(kOverlayKeys, key); bit >= 0) {
        // The position in kOverlayKeys is the bit number. With index 3 the mask is 8, so items 5
        // become 13 when switched on, and 13 goes back to 5 when switched off.
        const u32 mask = 1u << bit;
        v->overlay_items = integer != 0 ? (v->overlay_items | mask) : (v->overlay_items & ~mask);
    } else if (const int index = IndexOf(kPlainBooleanKeys, key); index >= 0) {
        *PlainBoolean(v, index) = integer != 0;
    } else if (k == "monitor") {
        v->monitor = ParseMonitor(value);
    } else if (k == "hdr") {
        v->hdr = integer != 0;
    } else if (k == "overlay_scale") {
        v->overlay_scale = Clamp(integer, 50, 300);
    } else if (k == "preset") {
        v->preset = Clamp(integer, 0, 4);
    } else if (k == "mouse_lock" || k == "achievements" || k == "discord_status") {
        Field<bool>& field =
            k == "mouse_lock" ? v->mouse_lock : k == "achievements" ? v->achievements : v->discord_status;
        // These three are on when the value is empty: "mouse_lock=" gives true, "mouse_lock=0"
        // gives false.
        field = empty || integer != 0;
    } else if (k == "menu_tab") {
        // Out of range falls back to the first tab, not the nearest: 7 gives 0, where preset would
        // clamp it to 4.
        v->menu_tab = integer >= 0 && integer <= 4 ? integer : 0;
    } else if (k == "upscaler") {
        // An unknown name keeps the current upscaler, unlike display_mode and glyph_style, which
        // go back to entry 0.
        if (const int found = IndexOf(KwGraphics::UpscalerNames, value); found >= 0) {
            v->upscaler = static_cast<Upscaler>(found);
        }
    } else if (k == "sharpness") {
        v->sharpness = ClampF(real, 0.0f, 2.0f);
    } else if (k == "debug_view") {
        v->debug_view = Clamp(integer, 0, 2);
    } else if (k == "reactive_max") {
        v->reactive_max = ClampF(real, 0.0f, 1.0f);
    } else if (k == "reactive_threshold") {
        v->reactive_threshold = ClampF(real, 0.0f, 1.0f);
    } else if (k == "reactive_scale") {
        v->reactive_scale = ClampF(real, 0.0f, 16.0f);
    } else if (k == "overlay_corner") {
        v->overlay_corner = integer >= 0 && integer <= 3 ? integer : 1;
    } else if (k == "overlay_layout") {
        v->overlay_layout = integer == 1 ? 1 : 0;
    } else if (k == "overlay_opacity") {
        v->overlay_opacity = Clamp(integer, 0, 100);
    } else if (k == "display_mode") {
        // IndexOf gives -1 for an unknown name, and max turns that into entry 0.
        v->display_mode = std::max(IndexOf(KwGraphics::DisplayModeKeys, value), 0);
    } else if (k == "fps_limit") {
        v->fps_limit = Contains(KwGraphics::FpsLimits, integer) ? integer : 0;
    } else if (k == "rcas_strength") {
        // Empty or out of range gives 75, but text that is no number parses as 0, which is in
        // range and is kept.
        v->rcas_strength = !empty && integer >= 0 && integer <= 100 ? integer : 75;
    } else if (k == "frames_queued") {
        if (empty) {
            v->frames_queued = 1;
        } else {
            // 0, 1 and 2 are kept as they are; any other number, such as 5 or -3, becomes 1.
            v->frames_queued = integer == 1 || integer == 2 ? integer : (integer != 0 ? 1 : 0);
        }
    } else if (k == "render_resolution") {
        v->render_resolution = KwGraphics::ParseResolution(value);
    } else if (k == "engine_fps") {
        v->engine_fps = Contains(KwGraphics::EngineFps, integer) ? integer : 60;
    } else if (k == "anisotropy") {
        v->anisotropy = Contains(KwGraphics::Anisotropies, integer) ? integer : 0;
    } else if (k == "glyph_style") {
        v->glyph_style = std::max(IndexOf(KwGraphics::GlyphStyleNames, value), 0);
    } else if (k == "vibration") {
        v->vibration = empty ? 100 : Clamp(integer, 0, 100);
    } else if (k == "mouse_prompt_distance") {
        v->mouse_prompt_distance = empty ? 48 : Clamp(integer, 16, 200);
    } else if (k == "mouse_aim_style") {
        v->mouse_aim_style = integer > 0 ? 1 : 0;
    } else if (k == "mouse_aim_sensitivity") {
        v->mouse_aim_sensitivity = empty ? 100 : Clamp(integer, 10, 200);
    } else if (k == "live_resolution") {
        // Only the word "auto" gives -1. The number -1 is clamped to 0, and 7 to 1.
        v->live_resolution = std::strcmp(value, "auto") == 0 ? -1 : Clamp(integer, 0, 1);
    } else if (k == "output_res") {
        for (int j = 0; j < 4; ++j) {
            // The text must equal one of the four sizes as SettingsText writes them; anything else
            // leaves output_res unchanged.
            if (fmt::format("{}x{}", OutputWidths[j], OutputHeights[j]) == value) {
                v->output_res = j;
                break;
            }
        }
    }
}

// The order matters: the environment must come after the file to win over it, and the copies must
// come last to hold the final values.
void Load() {
    const std::string path = SettingsPath();
    ApplyFile(path);

    if (const char* upscaler = std::getenv("KW_UPSCALER")) {
        // Handled apart from the table because the result differs: an unknown name here switches
        // the upscaler off, where Set would keep the one from the file.
        Values.upscaler = UpscalerOff;
        if (const int found = IndexOf(KwGraphics::UpscalerNames, upscaler); found >= 0) {
            Values.upscaler = static_cast<Upscaler>(found);
        }
    }
    for (const auto& [variable, key] : kEnvironmentOverrides) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, so the defaults Set has for empty values are never
        // reached from here.
        if (value && *value) {
            Set(&Values, key, value);
        }
    }

    // Later calls of Set change the live fields but not these copies, so the two can be compared
    // to see what has changed since start-up.
    Values.preset_at_start = Values.preset.get();
    Values.upscaler_at_start = static_cast<s32>(Values.upscaler.get());
    Values.object_motion_at_start = Values.object_motion.get();
    Values.output_res_at_start = Values.output_res.get();
    Values.live_resolution_at_start = Values.live_resolution.get();
    Values.render_resolution_at_start = Values.render_resolution.get();
    Values.monitor_at_start = Values.monitor.get();
    Values.hdr_at_start = Values.hdr.get();
    Values.glyph_style_at_start = Values.glyph_style.get();

    // KW_ENGINE_FPS sets only the ceiling. engine_fps keeps its own value, so this override does
    // not reach the saved file. A rate not in the table gives 60.
    const char* engine = std::getenv("KW_ENGINE_FPS");
    if (engine && *engine) {
        const s32 wanted = static_cast<s32>(std::strtol(engine, nullptr, 10));
        Values.engine_fps_ceiling = Contains(KwGraphics::EngineFps, wanted) ? wanted : 60;
    } else {
        Values.engine_fps_ceiling = Values.engine_fps.get();
    }

    Values.deferred_readback_at_start = Values.deferred_readback.get();
    Values.stale_readback_at_start = Values.stale_readback.get();
    Values.anisotropy_at_start = Values.anisotropy.get();
}

std::string SettingsText(const Record& v) {
    // fmt prints a bool as "true" or "false", which Set would read back as 0, so flags are written
    // as digits.
    const auto b = [](bool value) { return value ? 1 : 0; };
    std::string text;
    auto out = std::back_inserter(text);
    fmt::format_to(out,
                   "# kilnward settings (in-game menu: Insert / R3+L2)\nupscaler={}\npreset={}\nsharpen={}\n"
                   "sharpness={:.2f}\njitter={}\nreactive={}\nobject_motion={}\nreactive_scale={:.2f}\n"
                   "reactive_threshold={:.2f}\nreactive_max={:.2f}\ndebug_view={}\nshow_fps={}\n"
                   "fsr4_auto_exposure={}\nfsr4_invert_jitter={}\n",
                   UpscalerName(v.upscaler), v.preset.get(), b(v.sharpen), v.sharpness.get(), b(v.jitter),
                   b(v.reactive), b(v.object_motion), v.reactive_scale.get(), v.reactive_threshold.get(),
                   v.reactive_max.get(), v.debug_view.get(), b(v.show_fps), b(v.fsr4_auto_exposure),
                   b(v.fsr4_invert_jitter));
    const int output = std::clamp(v.output_res.get(), 0, 3);
    fmt::format_to(out, "output_res={}x{}\n", OutputWidths[output], OutputHeights[output]);
    // Read once, so the seven lines below describe the same state even if the field changes
    // meanwhile.
    const u32 items = v.overlay_items;
    for (int bit = 0; bit < 7; ++bit) {
        fmt::format_to(out, "{}={}\n", kOverlayKeys[bit], (items >> bit) & 1);
    }
    fmt::format_to(out, "overlay_scale={}\noverlay_corner={}\noverlay_opacity={}\noverlay_layout={}\nmenu_tab={}\n",
                   v.overlay_scale.get(), v.overlay_corner.get(), v.overlay_opacity.get(), v.overlay_layout.get(),
                   v.menu_tab.get());

    const std::vector<std::string> resolutions = KwGraphics::ResolutionNames();
    // ResolutionNames must return at least one name: with none, the upper bound would be -1, below
    // the lower one, and there would be no entry to index.
    const int resolution = std::clamp(v.render_resolution.get(), 0, static_cast<int>(resolutions.size()) - 1);
    fmt::format_to(out,
                   "display_mode={}\nvsync={}\nfps_limit={}\nasync_shaders={}\nfsr1={}\nrcas={}\nrcas_strength={}\n"
                   "frames_queued={}\nrender_resolution={}\nengine_fps={}\ndeferred_readback={}\nstale_readback={}\n"
                   "restart_unconfirmed={}\n",
                   KwGraphics::DisplayModeKeys[std::clamp(v.display_mode.get(), 0, 2)], b(v.vsync), v.fps_limit.get(),
                   b(v.async_shaders), b(v.fsr1), b(v.rcas), v.rcas_strength.get(), v.frames_queued.get(),
                   resolutions[resolution], v.engine_fps.get(), b(v.deferred_readback), b(v.stale_readback),
                   b(v.restart_unconfirmed));
    fmt::format_to(out,
                   "anisotropy={}\nvibration={}\nmouse_prompt_distance={}\nmouse_lock={}\nmouse_aim_style={}\n"
                   "mouse_aim_sensitivity={}\n",
                   v.anisotropy.get(), v.vibration.get(), v.mouse_prompt_distance.get(), b(v.mouse_lock),
                   v.mouse_aim_style.get(), v.mouse_aim_sensitivity.get());
    fmt::format_to(out, "cheat_no_damage={}\ncheat_infinite_breath={}\ncheat_all_grolm={}\nachievements={}\n",
                   b(v.cheat_no_damage), b(v.cheat_infinite_breath), b(v.cheat_all_grolm), b(v.achievements));
    fmt::format_to(out, "japanese_voices={}\ndiscord_status={}\n", b(v.japanese_voices), b(v.discord_status));
    const s32 live = v.live_resolution;
    fmt::format_to(out, "live_resolution={}\n", live < 0 ? "auto" : live != 0 ? "1" : "0");
    fmt::format_to(out, "match_refresh={}\n", b(v.match_refresh));
    const s32 monitor = v.monitor;
    // A negative monitor is written as an empty value, which ParseMonitor reads back as -1.
    fmt::format_to(out, "monitor={}\nhdr={}\n", monitor < 0 ? std::string() : std::to_string(monitor), b(v.hdr));
    fmt::format_to(out, "glyph_style={}\n", KwGraphics::GlyphStyleNames[std::clamp(v.glyph_style.get(), 0, 4)]);
    return text;
}

void Save() {
    // Held while the text is built as well as while the file is replaced, so of two concurrent
    // saves the later one cannot be overwritten by older text.
    std::lock_guard lock(SaveMutex());
    const std::string path = SettingsPath();
    // A failed write is only printed; the caller learns nothing of it, and the record in memory
    // keeps its values.
    if (!ReplaceFile(path, SettingsText(Values))) {
        std::printf("Settings: cannot write %s\n", path.c_str());
    }
}

} // namespace KwSettings
