// What the temporal upscaler's device tests share: the environment every
// scenario runs in, and the lines a probe prints between its markers.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "sanitizer.h"

namespace upscaler_test {

// None of the upscaler's variables set, plus `extra`.
inline std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env{"KW_UPSCALER=",    "KW_UPSCALE_BEFORE_CS=", "KW_UI_TRIGGER_VS=", "KW_OUTPUT_RES=",
                                 "KW_RENDER_RES=",  "KW_PRESET_FILE=",       "KW_SCENE_SIZE=",    "KW_ASPECT=",
                                 "KW_NULL_GPU=0",   "KW_VK_MARKERS=0",       "KW_FRAME_STATS=0",  "KW_GPU_PROFILE=",
                                 kwtest::kDriverLeaksEnv};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The lines between "-- name" and "-- end name".
inline std::vector<std::string> Section(const std::string& out, const std::string& name) {
    std::vector<std::string> lines;
    bool in = false;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line == "-- " + name) {
            in = true;
        } else if (line == "-- end " + name) {
            in = false;
        } else if (in) {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace upscaler_test
