// The one failure type of mkboot: main prints "mkboot: " and the message.
#pragma once

#include <stdexcept>

namespace mkboot {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace mkboot
