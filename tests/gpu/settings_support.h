// Helpers of the settings tests: a clean environment and the saved text as a map.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "kw_settings.h"
#include "process.h"

// The variables Load reads: the file's path, those outside the key table, and
// every row's override.
inline void ClearSettingsEnvironment() {
    for (const char* name : {"KW_CONFIG", "KW_UPSCALER", "KW_ENGINE_FPS", "KW_EXTRA_RESOLUTIONS", "KW_RENDER_RES"}) {
        unsetenv(name);
    }
    for (const KwSettings::Key& key : KwSettings::Keys()) {
        if (key.environment) {
            unsetenv(key.environment);
        }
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
