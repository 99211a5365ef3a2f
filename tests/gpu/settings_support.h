// Helpers of the settings tests: a clean environment and the saved text as a map.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "process.h"

inline void ClearSettingsEnvironment() {
    const char* const names[] = {
        "KW_CONFIG",          "KW_UPSCALER",         "KW_ENGINE_FPS",         "KW_EXTRA_RESOLUTIONS",
        "KW_RENDER_RES",      "KW_FSR_SHARPNESS",    "KW_JITTER",             "KW_REACTIVE",
        "KW_REACTIVE_SCALE",  "KW_REACTIVE_THRESHOLD", "KW_REACTIVE_MAX",     "KW_UPSCALE_PRESET",
        "KW_OBJECT_MOTION",   "KW_ASYNC_SHADERS",    "KW_DEFERRED_READBACK",  "KW_STALE_READBACK",
        "KW_FSR1",            "KW_RCAS",             "KW_FRAMES_AHEAD",       "KW_ANISOTROPY",
        "KW_VIBRATION",       "KW_MOUSE_PROMPT_DISTANCE", "KW_MOUSE_LOCK",    "KW_MOUSE_AIM_STYLE",
        "KW_MOUSE_AIM_SENSITIVITY", "KW_MONITOR",    "KW_HDR",                "KW_GLYPH_STYLE",
    };
    for (const char* name : names) {
        unsetenv(name);
    }
}

// key=value lines of a settings text (comments skipped).
inline std::map<std::string, std::string> SettingsMap(const std::string& text) {
    std::map<std::string, std::string> map;
    for (const std::string& line : kwtest::lines_of(text)) {
        const auto eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos) {
            map[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return map;
}

inline std::string ReadWhole(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text;
}
