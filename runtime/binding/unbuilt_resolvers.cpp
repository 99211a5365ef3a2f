// Resolvers of host libraries that have not landed yet. They answer nothing,
// so the binding chain keeps its fixed order while the libraries arrive; each
// moves to its library's own file when that library is built.
#include "resolvers.h"

#define KW_UNBUILT_RESOLVER(area)                                                    \
    extern "C" const runtime_binding_table runtime_##area##_bindings{nullptr, 0};    \
    extern "C" const void* runtime_##area##_resolve(const char*) { return nullptr; }

KW_UNBUILT_RESOLVER(np)
KW_UNBUILT_RESOLVER(p2p)
KW_UNBUILT_RESOLVER(score)
KW_UNBUILT_RESOLVER(ajm)
KW_UNBUILT_RESOLVER(videodec)
KW_UNBUILT_RESOLVER(audio)
KW_UNBUILT_RESOLVER(ngs2)
KW_UNBUILT_RESOLVER(font)
KW_UNBUILT_RESOLVER(pad)
