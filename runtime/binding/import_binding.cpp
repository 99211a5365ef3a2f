#include "import_binding.h"

#include <cstring>

#include "import_names.h"
#include "import_trace.h"
#include "kwgpu.h"

namespace {

constexpr char kPosixSuffix[] = "#libScePosix";
constexpr std::size_t kPosixStemMax = 100;

// Set by runtime_start: the capabilities and the libc glue's own entries.
u64 capabilities = 0;
const runtime_binding_table* own_functions = nullptr;
const runtime_binding_table* own_data = nullptr;

// The chain's order is fixed: the first answer wins, so time's gettimeofday
// row goes ahead of kernel's row of that name.
const runtime_binding_table* const kChain[] = {
    &runtime_mutex_bindings,    &runtime_thread_bindings,    &runtime_sysmodule_bindings, &runtime_time_bindings,
    &runtime_sema_bindings,     &runtime_eventflag_bindings, &runtime_rwlock_bindings,    &runtime_memory_bindings,
    &runtime_kernel_bindings,   &runtime_np_bindings,        &runtime_p2p_bindings,       &runtime_score_bindings,
    &runtime_services_bindings, &runtime_dialogs_bindings,   &runtime_trophy_bindings,
    &runtime_ajm_bindings,      &runtime_videodec_bindings,  &runtime_audio_bindings,
    &runtime_ngs2_bindings,     &runtime_font_bindings,      &runtime_pad_bindings,       &runtime_rtc_bindings,
    &runtime_savedata_bindings, &runtime_file_bindings,
};

const void* resolve_function(const char* name) {
    if (own_functions) {
        if (const void* f = runtime_lookup(*own_functions, name)) {
            return f;
        }
    }
    for (const runtime_binding_table* table : kChain) {
        if (const void* f = runtime_lookup(*table, name)) {
            return f;
        }
    }
    return kwgpu_resolve(name);
}

} // namespace

const char* canonical_name(const char* import_name, char (&buffer)[kCanonicalNameBytes]) {
    const std::size_t length = std::strlen(import_name);
    constexpr std::size_t suffix = sizeof kPosixSuffix - 1;
    if (length < suffix || std::strcmp(import_name + length - suffix, kPosixSuffix) != 0 ||
        length - suffix > kPosixStemMax) {
        return import_name;
    }
    std::memcpy(buffer, import_name, length - suffix);
    std::memcpy(buffer + length - suffix, "#libkernel", sizeof "#libkernel");
    return buffer;
}

extern "C" const char* runtime_import_name(const char* import_name) {
    char buffer[kCanonicalNameBytes];
    const char* sdk = runtime_symbol(canonical_name(import_name, buffer));
    return sdk ? sdk : "name not resolved; see analysis.json import_name_hints";
}

extern "C" const void* runtime_resolve(const char* import_name, int is_data) {
    if (!(capabilities & 1)) {
        return nullptr;
    }
    char buffer[kCanonicalNameBytes];
    const char* name = canonical_name(import_name, buffer);
    if (is_data) {
        return own_data ? runtime_lookup(*own_data, name) : nullptr;
    }
    const void* function = resolve_function(name);
    return function ? runtime_trace_wrap(runtime_symbol(name), function) : nullptr;
}

std::size_t runtime_binding_chain(const runtime_binding_table* const** tables) {
    *tables = kChain;
    return std::size(kChain);
}

void runtime_binding_start(u64 caps, const runtime_binding_table* functions, const runtime_binding_table* data) {
    capabilities = caps;
    own_functions = functions;
    own_data = data;
}
