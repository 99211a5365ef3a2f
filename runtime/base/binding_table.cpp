#include "binding_table.h"

#include <cstring>

#include "import_names.h"

extern "C" const char* runtime_symbol(const char* import_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].import_name, import_name) == 0) {
            return import_names[i].sdk_name;
        }
    }
    return nullptr;
}

extern "C" const void* runtime_lookup(const runtime_binding* rows, std::size_t count, const char* canonical) {
    const char* sdk = runtime_symbol(canonical);
    if (!sdk) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(rows[i].sdk_name, sdk) == 0) {
            return rows[i].function;
        }
    }
    return nullptr;
}
