#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace Common {

std::string NativeErrorToString(int error) {
    char buffer[256];
    // The GNU form returns the text, which need not be in buffer.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

std::string GetLastErrorMsg() { return NativeErrorToString(errno); }

} // namespace Common
