#include "binding_table.h"

#include <tsl/hopscotch_map.h>

#include <cstring>
#include <string_view>

#include "import_names.h"

namespace {

// The import-name table by import name, built on first use; the first row
// of a name is the one kept, as a search from the first row would find it.
const tsl::hopscotch_map<std::string_view, const char*>& sdk_names() {
    static const auto index = [] {
        tsl::hopscotch_map<std::string_view, const char*> m;
        m.reserve(import_name_count);
        for (std::size_t i = 0; i < import_name_count; ++i) {
            m.emplace(import_names[i].import_name, import_names[i].sdk_name);
        }
        return m;
    }();
    return index;
}

} // namespace

extern "C" const char* runtime_symbol(const char* import_name) {
    const auto& index = sdk_names();
    const auto found = index.find(std::string_view(import_name));
    return found == index.end() ? nullptr : found->second;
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
