// The validation layer's lines in what a Vulkan test printed: its warnings
// arrive at info, its errors at error; the loader's own chatter is at debug
// and not shown.
#pragma once

#include <string>
#include <vector>

#include "process.h"

inline std::vector<std::string> LayerMessages(const std::string& err) {
    std::vector<std::string> found;
    for (const std::string& line : kwtest::lines_of(err)) {
        if (line.find(" DebugUtilsCallback: ") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}
