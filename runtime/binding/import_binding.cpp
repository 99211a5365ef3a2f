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
runtime_resolver own_functions = nullptr;
runtime_resolver own_data = nullptr;

const void* resolve_gpu(const char* name) { return kwgpu_resolve(name); }

// The chain's order is fixed: the first answer wins.
const runtime_resolver kChain[] = {
    runtime_mutex_resolve,    runtime_thread_resolve,    runtime_sysmodule_resolve, runtime_time_resolve,
    runtime_sema_resolve,     runtime_eventflag_resolve, runtime_rwlock_resolve,    runtime_memory_resolve,
    runtime_kernel_resolve,   runtime_np_resolve,        runtime_p2p_resolve,       runtime_score_resolve,
    runtime_services_resolve, runtime_ajm_resolve,       runtime_videodec_resolve,  runtime_audio_resolve,
    runtime_ngs2_resolve,     runtime_font_resolve,      runtime_pad_resolve,       runtime_rtc_resolve,
    runtime_savedata_resolve, runtime_file_resolve,      resolve_gpu,
};

const void* resolve_function(const char* name) {
    if (own_functions) {
        if (const void* f = own_functions(name)) {
            return f;
        }
    }
    for (runtime_resolver resolve : kChain) {
        if (const void* f = resolve(name)) {
            return f;
        }
    }
    return nullptr;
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
        return own_data ? own_data(name) : nullptr;
    }
    const void* function = resolve_function(name);
    return function ? runtime_trace_wrap(runtime_symbol(name), function) : nullptr;
}

void runtime_binding_start(u64 caps, runtime_resolver functions, runtime_resolver data) {
    capabilities = caps;
    own_functions = functions;
    own_data = data;
}
