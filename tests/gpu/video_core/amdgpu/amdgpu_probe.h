// Runs amdgpu_probe with the given arguments.
#pragma once

#include <string>
#include <vector>

#include "build_path.h"
#include "process.h"

inline kwtest::Result AmdGpuProbe(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{kwtest::build_path(AMDGPU_PROBE)};
    argv.insert(argv.end(), args.begin(), args.end());
    kwtest::RunOptions options;
    options.unset_env = {"KW_GPU_LOG"};
    options.set_env = env;
    return kwtest::run(argv, options);
}

// The stop of a failed check: the critical line's message ends with `message`,
// then the STOP line, status 23.
inline std::string StopText(const std::string& message) {
    return message + "\nSTOP: GPU library assertion failed (see GPU log above)\n";
}
