// Runs gpu_core_probe with arguments and an environment of the test's choice.
#pragma once

#include <string>
#include <vector>

#include "build_path.h"
#include "process.h"

// By default both variables are removed from the inherited environment, so a developer's own
// settings can't change the results. A variable given in env still takes effect, though it is also
// in unset.
inline kwtest::Result Probe(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const std::vector<std::string>& unset = {"KW_GPU_LOG", "KW_GPU_USER_DIR"},
                            const std::string& cwd = {}) {
    // The program's path goes first, as argv[0].
    std::vector<std::string> argv{kwtest::build_path(GPU_CORE_PROBE)};
    argv.insert(argv.end(), args.begin(), args.end());
    kwtest::RunOptions options;
    options.set_env = env;
    options.unset_env = unset;
    options.cwd = cwd;
    return kwtest::run(argv, options);
}
