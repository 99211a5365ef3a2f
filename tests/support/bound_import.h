// What the binding chain binds an SDK name to, for the binding tests.
#pragma once

#include <cstring>
#include <string>

#include "import_binding.h"
#include "import_names.h"

namespace kwtest {

// The import name of an SDK name, as the game's boot file writes it.
inline std::string import_of(const char* sdk_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].sdk_name, sdk_name) == 0) {
            return import_names[i].import_name;
        }
    }
    return "";
}

// The host function the chain binds the name to now, or null.
inline const void* bound(const char* sdk_name) { return runtime_resolve(import_of(sdk_name).c_str(), 0); }

template <typename F>
const void* address_of(F* function) {
    return reinterpret_cast<const void*>(function);
}

} // namespace kwtest
