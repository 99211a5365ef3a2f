/*
 * Fills the global settings record and writes it back as text, driven by one table of rows made
 * from the key list. Each row pairs a key name with functions that parse and print its field, so
 * Set, Load and SettingsText share the same rules. Load applies the file first and environment
 * overrides after it, then copies some fields into their at-start twins.
 */
#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "kw_settings_keys.h"
#include "kw_settings_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace KwSettings {

// Constant-initialized, so code that runs during static initialization already finds the initial
// values.
constinit Record Values;

namespace {

template <typename T, std::size_t N>
constexpr bool Contains(const T (&table)[N], T value) {
    return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// Index of text in a table of names, or -1.
template <std::size_t N>
int IndexOf(const char* const (&names)[N], const char* text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (std::strcmp(names[i], text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// One key of the file, made from its row.
struct KeyRow {
    Key key;
    std::optional<Env> environment;
    // Parses the input into the row's field; the rule is given the current and the initial value
    // along with it.
    void (*set)(Record&, const Rules::Input&);
    std::string (*text)(const Record&);
};

// A key's override by its row's id (None: the key has none).
namespace Overrides {
using enum Env;
// A null pointer constant rather than an Env value, so a row that names None picks the OverrideOf
// overload that returns no override.
inline constexpr std::nullptr_t None = nullptr;
} // namespace Overrides
constexpr std::optional<Env> OverrideOf(Env id) { return id; }
constexpr std::optional<Env> OverrideOf(std::nullptr_t) { return std::nullopt; }
constexpr const char* OverrideName(std::optional<Env> id) { return id ? EnvName(*id) : nullptr; }

// Each row's rule applied to its field, with the field's own type.
#define KW_SETTINGS_ROW(name, field, rule, initial, environment)                                        \
    KeyRow{{name, OverrideName(OverrideOf(Overrides::environment))},                                    \
           OverrideOf(Overrides::environment),                                                          \
           [](Record& v, const Rules::Input& in) {                                                      \
               using namespace Rules;                                                                   \
               using T = decltype(v.field.get());                                                       \
               v.field = (rule).Parse(in, v.field.get(), static_cast<T>(initial));                   \
           },                                                                                           \
           [](const Record& v) {                                                                        \
               using namespace Rules;                                                                   \
               return (rule).Text(v.field.get());                                                       \
           }},
const KeyRow kRows[] = {KW_SETTINGS_KEYS(KW_SETTINGS_ROW)};
#undef KW_SETTINGS_ROW

// The same list expanded to keys alone, in the order of kRows, as contiguous storage for the span
// that Keys returns.
constexpr Key kKeys[] = {
#define KW_SETTINGS_KEY(name, field, rule, initial, environment)                                        \
    Key{name, OverrideName(OverrideOf(Overrides::environment))},
    KW_SETTINGS_KEYS(KW_SETTINGS_KEY)
#undef KW_SETTINGS_KEY
};

std::mutex& SaveMutex() {
    static std::mutex mutex;
    return mutex;
}

// A settings file is a few kilobytes; more is not a settings file.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// The longest line applied; the rest of a longer line is dropped, so the
// tail of a long comment is never taken for a setting.
constexpr std::size_t kMaxLineBytes = 255;

// The settings file's bytes up to the first NUL, or nothing when it is not a
// regular file (a FIFO or a device would stall or never end).
std::optional<std::string> ReadSettingsFile(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat could
    // reject it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(kMaxFileBytes, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        // A read interrupted by a signal is repeated; any other error ends the loop and keeps the
        // bytes read so far.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The unread part of the buffer is zero, so the search stops at the end of the data at the
    // latest. In a completely filled buffer without a NUL it returns npos, and min picks the size.
    text.resize(std::min(size, text.find('\0')));
    return text;
}

// Applies the file line by line to Values. A file that cannot be read changes nothing, and a key
// that appears twice keeps the result of its last line.
void ApplyFile(const std::string& path) {
    const std::optional<std::string> text = ReadSettingsFile(path);
    if (!text) {
        return;
    }
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        end = end == std::string::npos ? text->size() : end;
        std::string line = text->substr(at, std::min(end - at, kMaxLineBytes));
        // Moves past the whole line, including any part cut off above.
        at = end + 1;
        // Only the end of the line is trimmed. Spaces around '=' stay, so "name = 1" gives the key
        // "name " with a trailing space, which does not match "name".
        while (!line.empty() && std::strchr("\t\r ", line.back())) {
            line.pop_back();
        }
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        // Splits the line in place at its first '=', giving two C strings from one buffer; further
        // '=' signs belong to the value.
        line[equals] = '\0';
        Set(&Values, line.c_str(), line.c_str() + equals + 1);
    }
    std::printf("Settings: %s\n", path.c_str());
}

} // namespace

Record* Get() { return &Values; }

// Out-of-range numbers are clamped to a valid entry: 7 gives the name at index 5.
const char* UpscalerName(int upscaler) { return KwGraphics::UpscalerNames[std::clamp(upscaler, 0, 5)]; }

std::string SettingsPath() {
    return EnvTextOr(Env::Config);
}

std::span<const Key> Keys() { return kKeys; }

void Set(Record* v, const char* key, const char* value) {
    if (!v || !key) {
        return;
    }
    // A null value is parsed like empty text, and what that means is up to the row's rule. Unknown
    // keys are ignored.
    const Rules::Input in(value ? value : "");
    for (const KeyRow& row : kRows) {
        if (std::strcmp(row.key.name, key) == 0) {
            row.set(*v, in);
            return;
        }
    }
}

void Load() {
    const std::string path = SettingsPath();
    ApplyFile(path);

    if (const char* upscaler = EnvText(Env::Upscaler)) {
        // A variable that is set replaces the file's choice even when its name is unknown; the
        // upscaler is then off.
        Values.upscaler = UpscalerOff;
        if (const int found = IndexOf(KwGraphics::UpscalerNames, upscaler); found >= 0) {
            Values.upscaler = static_cast<Upscaler>(found);
        }
    }
    for (const KeyRow& row : kRows) {
        const char* value = row.environment ? EnvText(*row.environment) : nullptr;
        // An empty variable does not count as an override, so the file's value stays.
        if (value && *value) {
            row.set(Values, Rules::Input(value));
        }
    }

    // These copies must come after the file and the overrides, so that they hold the values the
    // run really starts with; a later Set leaves them alone.
    Values.preset_at_start = Values.preset.get();
    Values.upscaler_at_start = static_cast<s32>(Values.upscaler.get());
    Values.object_motion_at_start = Values.object_motion.get();
    Values.output_res_at_start = Values.output_res.get();
    Values.live_resolution_at_start = Values.live_resolution.get();
    Values.render_resolution_at_start = Values.render_resolution.get();
    Values.monitor_at_start = Values.monitor.get();
    Values.hdr_at_start = Values.hdr.get();
    Values.glyph_style_at_start = Values.glyph_style.get();

    const char* engine = EnvText(Env::EngineFps);
    if (engine && *engine) {
        const s32 wanted = static_cast<s32>(std::strtol(engine, nullptr, 10));
        // A number that the EngineFps table does not list becomes 60. Without the variable, the
        // ceiling is the engine_fps setting itself.
        Values.engine_fps_ceiling = Contains(KwGraphics::EngineFps, wanted) ? wanted : 60;
    } else {
        Values.engine_fps_ceiling = Values.engine_fps.get();
    }

    Values.deferred_readback_at_start = Values.deferred_readback.get();
    Values.stale_readback_at_start = Values.stale_readback.get();
    Values.anisotropy_at_start = Values.anisotropy.get();
}

std::string SettingsText(const Record& v) {
    // The heading starts with '#', so ApplyFile skips it when the file is loaded again.
    std::string text = "# kilnward settings (in-game menu: Insert / R3+L2)\n";
    for (const KeyRow& row : kRows) {
        text += row.key.name;
        text += '=';
        text += row.text(v);
        text += '\n';
    }
    return text;
}

void Save() {
    // Held from building the text until the file is replaced, so of two concurrent saves the older
    // text cannot overwrite the newer one.
    std::lock_guard lock(SaveMutex());
    const std::string path = SettingsPath();
    // A failed write is only reported; the settings in memory stay in effect.
    if (!ReplaceFile(path, SettingsText(Values))) {
        std::printf("Settings: cannot write %s\n", path.c_str());
    }
}

} // namespace KwSettings
