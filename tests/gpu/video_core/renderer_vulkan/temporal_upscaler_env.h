// What the temporal upscaler's device tests share: the environment every
// scenario runs in.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "sanitizer.h"

namespace upscaler_test {

// None of the upscaler's variables set, plus `extra` (set after them, so
// an entry there wins).
inline std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env{"KW_UPSCALER=",    "KW_UPSCALE_BEFORE_CS=", "KW_UI_TRIGGER_VS=", "KW_OUTPUT_RES=",
                                 "KW_RENDER_RES=",  "KW_PRESET_FILE=",       "KW_SCENE_SIZE=",    "KW_ASPECT=",
                                 "KW_NULL_GPU=0",   "KW_VK_MARKERS=0",       "KW_FRAME_STATS=0",  "KW_GPU_PROFILE=",
                                 "KW_TAA_DIAGNOSTICS=", kwtest::kDriverLeaksEnv};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace upscaler_test
