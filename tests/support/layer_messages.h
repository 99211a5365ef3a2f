// The validation layer's lines in what a Vulkan test printed: its warnings
// arrive at info, its errors at error; the loader's own chatter is at debug
// and not shown.
#pragma once

#include <string>
#include <vector>

#include "output.h"

inline std::vector<std::string> LayerMessages(const std::string& err) { return kwtest::layer_messages(err); }
