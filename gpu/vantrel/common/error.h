// System error texts.
#pragma once

#include <string>

namespace Common {

// The system's message for an error number (at most 255 bytes).
std::string NativeErrorToString(int error);
// The same for the current errno.
std::string GetLastErrorMsg();

} // namespace Common
