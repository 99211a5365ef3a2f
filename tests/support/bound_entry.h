// The host function a library's resolver binds the game's import of a
// console function to, found by the function's name as the binding's name
// table gives it.
#pragma once

#include <cstring>

#include "import_names.h"

namespace kwtest {

template <typename F>
F* bound_entry(const void* (*resolve)(const char*), const char* sdk_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].sdk_name, sdk_name) == 0) {
            if (const void* found = resolve(import_names[i].import_name)) {
                return reinterpret_cast<F*>(const_cast<void*>(found));
            }
        }
    }
    return nullptr;
}

} // namespace kwtest
