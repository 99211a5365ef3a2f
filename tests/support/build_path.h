// Files of the build folder, named relative to it. The probes' paths reach
// the tests that way: a unit that held an absolute path would compile
// differently in every clone, and the compiler cache could not serve it.
#pragma once

#include <string>

namespace kwtest {

std::string build_path(const std::string& relative);

} // namespace kwtest
