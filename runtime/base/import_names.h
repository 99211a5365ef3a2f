// The built-in table that pairs each import name the game may use
// ("NID#library") with the console SDK name of that function or object.
// The rows live in import_names_table.cpp, generated from
// tools/import_names/sdk_names.txt; lookups search from the first row.
#pragma once

#include <cstddef>

struct import_name_row {
    const char* import_name;
    const char* sdk_name;
};

extern const import_name_row import_names[];
extern const std::size_t import_name_count;
