// Empty resolvers for the console libraries the runtime does not provide:
// each has its place in the binding chain's fixed order, an empty table and
// a resolver that binds nothing, so the game's imports of them stay unbound.
#include "resolvers.h"

#define KW_UNBUILT_RESOLVER(area)                                                    \
    extern "C" const runtime_binding_table runtime_##area##_bindings{nullptr, 0};    \
    extern "C" const void* runtime_##area##_resolve(const char*) { return nullptr; }

KW_UNBUILT_RESOLVER(np)
KW_UNBUILT_RESOLVER(score)
