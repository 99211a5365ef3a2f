// The one shape of every library's binding table: rows of {SDK name, host
// function}, written with KW_BIND and searched with runtime_lookup, which
// takes the canonical import name, finds its SDK name in the import-name
// table and gives the function of the row with that SDK name.
#pragma once

#include <cstddef>
#include <iterator>

struct runtime_binding {
    const char* sdk_name;
    const void* function;
};

// A row binding the SDK name to a host function (any signature).
#define KW_BIND(sdk_name, function) runtime_binding{sdk_name, reinterpret_cast<const void*>(&(function))}

// Whether a table answers now (a library that binds only in one mode).
using runtime_binding_gate = bool (*)();

// A library's rows as the binding chain walks them; a table with a gate
// answers only while its gate says so (null: always).
struct runtime_binding_table {
    const runtime_binding* rows;
    std::size_t count;
    runtime_binding_gate gate = nullptr;
};

inline bool runtime_table_answers(const runtime_binding_table& table) { return !table.gate || table.gate(); }

// A library's resolver: a canonical import name to its host function, or null.
using runtime_resolver = const void* (*)(const char* name);

extern "C" {
// The function of the row whose SDK name is the canonical import's SDK name.
const void* runtime_lookup(const runtime_binding* rows, std::size_t count, const char* canonical_name);

// The SDK name of exactly this import name (no canonicalisation), or null.
const char* runtime_symbol(const char* import_name);
}

template <std::size_t N>
const void* runtime_lookup(const runtime_binding (&rows)[N], const char* canonical_name) {
    return runtime_lookup(rows, N, canonical_name);
}

inline const void* runtime_lookup(const runtime_binding_table& table, const char* canonical_name) {
    return runtime_lookup(table.rows, table.count, canonical_name);
}

// Defines a library's table runtime_<area>_bindings over the array `rows` and
// its resolver runtime_<area>_resolve, the one lookup over that table.
#define KW_BINDINGS(area, rows)                                                                  \
    extern "C" const runtime_binding_table runtime_##area##_bindings{rows, std::size(rows)};     \
    extern "C" const void* runtime_##area##_resolve(const char* name) {                          \
        return runtime_lookup(runtime_##area##_bindings, name);                                  \
    }

// As KW_BINDINGS for a table that answers only while gate() is true: its
// resolver gives null while the gate is false.
#define KW_BINDINGS_WHEN(area, rows, gate)                                                       \
    extern "C" const runtime_binding_table runtime_##area##_bindings{rows, std::size(rows), gate}; \
    extern "C" const void* runtime_##area##_resolve(const char* name) {                          \
        return runtime_table_answers(runtime_##area##_bindings)                                  \
                   ? runtime_lookup(runtime_##area##_bindings, name)                             \
                   : nullptr;                                                                    \
    }
