// Binding of the game's imports to host functions: the runtime's own entry
// points first, then the fixed chain of per-library resolvers, last the GPU
// library's symbol table.
#pragma once

#include <cstddef>

#include "resolvers.h"

extern "C" {
// The host address bound to an import, or null. Nothing is bound unless the
// runtime's capabilities have bit 0.
const void* runtime_resolve(const char* import_name, int is_data);

// The SDK name of exactly this import name (no canonicalisation), or null.
const char* runtime_symbol(const char* import_name);

// The function of the pair whose SDK name is the canonical import's SDK name.
const void* runtime_lookup(const runtime_binding* pairs, std::size_t count, const char* canonical_name);

// The SDK name of the canonical name, or a hint that it is unknown.
const char* runtime_import_name(const char* import_name);
}

constexpr std::size_t kCanonicalNameBytes = 128;

// A name ending exactly in "#libScePosix" (with at most 100 characters before
// it) is looked up as the same identifier in "#libkernel".
const char* canonical_name(const char* import_name, char (&buffer)[kCanonicalNameBytes]);
