// Binding of the game's imports to host functions: the runtime's own entry
// points first, then the fixed chain of per-library resolvers, last the GPU
// library's symbol table.
#pragma once

#include <cstddef>

#include "resolvers.h"
#include "types.h"

extern "C" {
// The host address bound to an import, or null. Nothing is bound unless the
// runtime's capabilities have bit 0.
const void* runtime_resolve(const char* import_name, int is_data);

// The SDK name of the canonical name, or a hint that it is unknown.
const char* runtime_import_name(const char* import_name);
}

// Fixes the capabilities (bit 0 enables binding) and the resolvers of the
// runtime's own entry points and data imports, asked before any library;
// runtime_start calls it. Either table may be null.
void runtime_binding_start(u64 capabilities, const runtime_binding_table* own_functions,
                           const runtime_binding_table* own_data);

// The chain's library tables in the order they are asked (the GPU library's
// symbol table, asked last, is not among them).
std::size_t runtime_binding_chain(const runtime_binding_table* const** tables);

constexpr std::size_t kCanonicalNameBytes = 128;

// A name ending exactly in "#libScePosix" (with at most 100 characters before
// it) is looked up as the same identifier in "#libkernel".
const char* canonical_name(const char* import_name, char (&buffer)[kCanonicalNameBytes]);
