/*
 * Binds the game's encoded import names to host addresses and translates them to SDK names. A
 * request first has its library suffix normalised, then goes either to a short list of data
 * objects or to the function path, where the runtime's own table is compared before the resolvers
 * are asked in turn. A function that is found passes through the trace wrapper with its SDK name,
 * while a data address is returned directly. The lookups are linear string comparisons, and the
 * code here keeps no mutable state between calls.
 */
#include "import_binding.h"

#include <cstring>

#include "guest_glue.h"
#include "import_names.h"
#include "import_trace.h"
#include "kwgpu.h"

namespace {

constexpr char kPosixSuffix[] = "#libScePosix";
// The longest stem, the 10 characters of "#libkernel" and the terminator make 111 bytes, which
// fits the 128-byte buffer of canonical_name. Raising this limit means checking that sum again.
constexpr std::size_t kPosixStemMax = 100;

// Data the game imports by name: the stack-protector canary, a word the C
// library reads as "initialised", and the program name.
const u32 libc_internal_word = 1;
// The import is bound to the address of this pointer, not to the text, so the game loads a char*
// from it first.
const char* const program_name = "eboot.bin";

// The name includes the library after '#', and the whole string is compared: the same identifier
// under another library does not match.
struct own_entry {
    const char* import_name;
    const void* function;
};

// The runtime's own entry points, asked before any library.
const own_entry kOwnEntries[] = {
    {"bzQExy189ZI#libc", reinterpret_cast<const void*>(&init_env)},
    {"8G2LB+A3rzg#libc", reinterpret_cast<const void*>(&guest_atexit)},
    {"tsvEmnenz48#libc", reinterpret_cast<const void*>(&guest_cxa_atexit)},
    {"uMei1W9uyNo#libc", reinterpret_cast<const void*>(&guest_libc_exit)},
    {"H2e8t5ScQGc#libc", reinterpret_cast<const void*>(&guest_finalize)},
    {"3GPpjQdAMTw#libc", reinterpret_cast<const void*>(&guard_acquire)},
    {"9rAeANT2tyE#libc", reinterpret_cast<const void*>(&guard_release)},
    {"2emaaluWzUw#libc", reinterpret_cast<const void*>(&guard_abort)},
    {"Ou3iL1abvng#libkernel", reinterpret_cast<const void*>(&stack_fail)},
    {"8zTFvBIAIN8#libc", reinterpret_cast<const void*>(&guest_memset)},
    {"Q3VBxCXhUHs#libc", reinterpret_cast<const void*>(&guest_memcpy)},
    {"+P6FRGH4LfA#libc", reinterpret_cast<const void*>(&guest_memmove)},
    {"DfivPArhucg#libc", reinterpret_cast<const void*>(&guest_memcmp)},
    {"j4ViWNHEgww#libc", reinterpret_cast<const void*>(&guest_strlen)},
    {"vNe1w4diLCs#libkernel", reinterpret_cast<const void*>(&guest_tls_get_addr)},
    {"959qrazPIrg#libkernel", reinterpret_cast<const void*>(&guest_procparam)},
    {"p5EcQeEeJAE#libkernel", reinterpret_cast<const void*>(&guest_set_heap_api)},
};

// Stands last in the chain, so the GPU library is asked only after each resolver before it has
// returned null.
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

// Expects a canonical name: the canary requested from "#libScePosix" arrives here as "#libkernel"
// and matches. The answer is the address of the object, never its value.
const void* resolve_data(const char* name) {
    if (std::strcmp(name, "f7uOxY9mM1U#libkernel") == 0) {
        return runtime_stack_canary_address();
    }
    if (std::strcmp(name, "ZT4ODD2Ts9o#libSceLibcInternal") == 0) {
        return &libc_internal_word;
    }
    if (std::strcmp(name, "djxxOmW6-aw#libkernel") == 0) {
        return &program_name;
    }
    return nullptr;
}

// A null from a resolver means only that the name is not its own, so the search goes on; null from
// here means nobody claimed it.
const void* resolve_function(const char* name) {
    for (const own_entry& own : kOwnEntries) {
        if (std::strcmp(own.import_name, name) == 0) {
            return own.function;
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

// For example "abc#libScePosix" has length 15 and suffix 12, so 3 bytes are kept and the result is
// "abc#libkernel". The result is either the argument itself or the buffer, so both must outlive
// its use.
const char* canonical_name(const char* import_name, char (&buffer)[kCanonicalNameBytes]) {
    const std::size_t length = std::strlen(import_name);
    constexpr std::size_t suffix = sizeof kPosixSuffix - 1;
    // The length is tested first: for a shorter name, length - suffix would wrap and the
    // comparison would start outside the string.
    if (length < suffix || std::strcmp(import_name + length - suffix, kPosixSuffix) != 0 ||
        length - suffix > kPosixStemMax) {
        return import_name;
    }
    std::memcpy(buffer, import_name, length - suffix);
    std::memcpy(buffer + length - suffix, "#libkernel", sizeof "#libkernel");
    return buffer;
}

extern "C" const char* runtime_symbol(const char* import_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].import_name, import_name) == 0) {
            return import_names[i].sdk_name;
        }
    }
    return nullptr;
}

// The local buffer serves only the search; the returned pointer leads to the name table or to the
// literal, so it stays valid after the return.
extern "C" const char* runtime_import_name(const char* import_name) {
    char buffer[kCanonicalNameBytes];
    const char* sdk = runtime_symbol(canonical_name(import_name, buffer));
    return sdk ? sdk : "name not resolved; see analysis.json import_name_hints";
}

// Matches through the SDK name, so the pairs need no encoded names. The caller must canonicalise
// first, since runtime_symbol compares exactly.
extern "C" const void* runtime_lookup(const runtime_binding* pairs, std::size_t count, const char* canonical) {
    const char* sdk = runtime_symbol(canonical);
    if (!sdk) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(pairs[i].sdk_name, sdk) == 0) {
            return pairs[i].function;
        }
    }
    return nullptr;
}

extern "C" const void* runtime_resolve(const char* import_name, int is_data) {
    if (!(runtime_capabilities() & 1)) {
        return nullptr;
    }
    char buffer[kCanonicalNameBytes];
    const char* name = canonical_name(import_name, buffer);
    if (is_data) {
        return resolve_data(name);
    }
    const void* function = resolve_function(name);
    // The wrapper's name argument can be null, because a resolver may know a function that the
    // name table does not list.
    return function ? runtime_trace_wrap(runtime_symbol(name), function) : nullptr;
}
