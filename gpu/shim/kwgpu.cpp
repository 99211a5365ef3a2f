// The GPU library's exports. Those not defined here yet arrive with their
// subsystems.
#include "kwgpu.h"

#include "core/loader/symbols_resolver.h"

namespace {

// All registrars share the one table; the object is only what they are handed.
Core::Loader::SymbolsResolver registrar;

} // namespace

extern "C" void kwgpu_register_kernel() {
    // The kernel-service thread, the event-queue functions and the media
    // player register here as their libraries land.
    static_cast<void>(registrar);
}

extern "C" const void* kwgpu_resolve(const char* import_name) {
    return import_name ? reinterpret_cast<const void*>(Core::Loader::SymbolsResolver::Resolve(import_name)) : nullptr;
}

extern "C" uint32_t kwgpu_symbol_count() {
    return static_cast<uint32_t>(Core::Loader::SymbolsResolver::Count());
}
