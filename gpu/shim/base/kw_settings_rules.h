// How the settings file's text of a key becomes its field's value and back:
// the rules named in the rows of kw_settings_keys.h. Parse takes the key's
// text (already read as a number both ways), the field's current value and
// the key's default; Text gives what Save writes.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kw_settings.h"

namespace KwSettings::Rules {

// A value as the file gives it.
struct Input {
    const char* text;
    bool empty;
    s32 integer; // strtol, base 10: 0 for no number
    double real; // strtod: 0 for no number
    explicit Input(const char* value)
        : text(value), empty(*value == '\0'), integer(static_cast<s32>(std::strtol(value, nullptr, 10))),
          real(std::strtod(value, nullptr)) {}
};

// What an empty value means: the number 0 (like any text without digits), or
// the key's default.
enum class Empty { AsNumber, Default };
// What a name outside the key's list does: keeps the field, or sets the default.
enum class Unknown { Keep, Default };

inline std::string Number(long long value) { return std::to_string(value); }

// 1 for any non-zero number.
struct Flag {
    Empty empty = Empty::AsNumber;
    template <typename T>
    T Parse(const Input& in, T, T initial) const {
        return empty == Empty::Default && in.empty ? initial : in.integer != 0;
    }
    std::string Text(bool value) const { return value ? "1" : "0"; }
};

// A number, moved into low..high.
struct Clamped {
    s32 low, high;
    Empty empty = Empty::AsNumber;
    template <typename T>
    T Parse(const Input& in, T, T initial) const {
        return empty == Empty::Default && in.empty ? initial : std::clamp(in.integer, low, high);
    }
    std::string Text(s32 value) const { return Number(value); }
};

// A number in low..high; any other gives the default.
struct InRange {
    s32 low, high;
    Empty empty = Empty::AsNumber;
    template <typename T>
    T Parse(const Input& in, T, T initial) const {
        if (empty == Empty::Default && in.empty) {
            return initial;
        }
        return in.integer >= low && in.integer <= high ? in.integer : initial;
    }
    std::string Text(s32 value) const { return Number(value); }
};

// A real number moved into low..high; NaN falls to the low end, like "below
// the range". Written with two decimals.
struct Real {
    float low, high;
    template <typename T>
    T Parse(const Input& in, T, T) const {
        if (!(in.real >= low)) {
            return low;
        }
        return in.real > high ? high : static_cast<float>(in.real);
    }
    std::string Text(float value) const { return fmt::format("{:.2f}", value); }
};

// One of the numbers of a list; any other gives the default.
struct OneOf {
    const s32* values;
    std::size_t count;
    template <std::size_t N>
    constexpr OneOf(const s32 (&list)[N]) : values(list), count(N) {}
    template <typename T>
    T Parse(const Input& in, T, T initial) const {
        return std::find(values, values + count, in.integer) != values + count ? in.integer : initial;
    }
    std::string Text(s32 value) const { return Number(value); }
};

// The position of the text in a list of names.
struct Named {
    const char* const* names;
    std::size_t count;
    Unknown unknown;
    template <std::size_t N>
    constexpr Named(const char* const (&list)[N], Unknown when_unknown)
        : names(list), count(N), unknown(when_unknown) {}
    template <typename T>
    T Parse(const Input& in, T current, T initial) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::strcmp(names[i], in.text) == 0) {
                return static_cast<T>(i);
            }
        }
        return unknown == Unknown::Keep ? current : initial;
    }
    template <typename T>
    std::string Text(T value) const {
        return names[std::clamp(static_cast<int>(value), 0, static_cast<int>(count) - 1)];
    }
};

// One bit of a bit set, 1 for any non-zero number.
struct Bit {
    int bit;
    u32 Parse(const Input& in, u32 current, u32) const {
        const u32 mask = 1u << bit;
        return in.integer != 0 ? (current | mask) : (current & ~mask);
    }
    std::string Text(u32 value) const { return Number((value >> bit) & 1); }
};

// Frames queued ahead: 1 or 2 as given, 0 for none, any other number 1; an
// empty value gives the default.
struct QueueDepth {
    s32 Parse(const Input& in, s32, s32 initial) const {
        if (in.empty) {
            return initial;
        }
        return in.integer == 1 || in.integer == 2 ? in.integer : (in.integer != 0 ? 1 : 0);
    }
    std::string Text(s32 value) const { return Number(value); }
};

// A render resolution's name (KwGraphics::ResolutionNames).
struct Resolution {
    s32 Parse(const Input& in, s32, s32) const { return KwGraphics::ParseResolution(in.text); }
    std::string Text(s32 value) const {
        const std::vector<std::string> names = KwGraphics::ResolutionNames();
        return names[std::clamp(value, 0, static_cast<s32>(names.size()) - 1)];
    }
};

// One of the output sizes written WIDTHxHEIGHT; any other text keeps the field.
struct OutputSize {
    s32 Parse(const Input& in, s32 current, s32) const {
        for (int j = 0; j < 4; ++j) {
            if (fmt::format("{}x{}", OutputWidths[j], OutputHeights[j]) == in.text) {
                return j;
            }
        }
        return current;
    }
    std::string Text(s32 value) const {
        const int j = std::clamp(value, 0, 3);
        return fmt::format("{}x{}", OutputWidths[j], OutputHeights[j]);
    }
};

// "auto" (-1), or 0 or 1.
struct LiveResolution {
    s32 Parse(const Input& in, s32, s32) const {
        return std::strcmp(in.text, "auto") == 0 ? -1 : std::clamp(in.integer, 0, 1);
    }
    std::string Text(s32 value) const { return value < 0 ? "auto" : value != 0 ? "1" : "0"; }
};

// A display index: a non-empty run of decimal digits up to INT_MAX; anything
// else is -1, automatic, written as an empty value.
struct Monitor {
    s32 Parse(const Input& in, s32, s32) const {
        if (in.empty) {
            return -1;
        }
        long long number = 0;
        for (const char* p = in.text; *p; ++p) {
            if (*p < '0' || *p > '9') {
                return -1;
            }
            number = number * 10 + (*p - '0');
            if (number > INT_MAX) {
                return -1;
            }
        }
        return static_cast<s32>(number);
    }
    std::string Text(s32 value) const { return value < 0 ? std::string() : Number(value); }
};

} // namespace KwSettings::Rules
