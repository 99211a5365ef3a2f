#include "import_binding.h"

#include <tsl/hopscotch_map.h>

#include <cstring>
#include <string_view>

#include "import_trace.h"
#include "kwgpu.h"

namespace {

constexpr char kPosixSuffix[] = "#libScePosix";
constexpr std::size_t kPosixStemMax = 100;

// Set by runtime_start: the capabilities and the libc glue's own data imports.
u64 capabilities = 0;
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

// The answers of the chain's gates, a bit per table (a table without a
// gate always answers).
u64 gate_answers() {
    static_assert(std::size(kChain) <= 64);
    u64 answers = 0;
    for (std::size_t i = 0; i < std::size(kChain); ++i) {
        answers |= u64{runtime_table_answers(*kChain[i])} << i;
    }
    return answers;
}

// Every function of the glue's own table and of the chain's tables that
// answer by SDK name, built when the capabilities are fixed and again when
// a gate's answer changes. The first table, in the chain's order, that
// binds a name keeps it, as the walk through the chain would answer.
struct function_index {
    bool built = false;
    const runtime_binding_table* own = nullptr; // what it was built with
    u64 gates = 0;                              // and the gates' answers then
    tsl::hopscotch_map<std::string_view, const void*> by_sdk_name;

    void add(const runtime_binding_table& table) {
        for (std::size_t i = 0; i < table.count; ++i) {
            if (table.rows[i].function) {
                by_sdk_name.emplace(table.rows[i].sdk_name, table.rows[i].function);
            }
        }
    }
    void build(const runtime_binding_table* own_table) {
        by_sdk_name.clear();
        if (own_table) {
            add(*own_table);
        }
        gates = gate_answers();
        for (std::size_t i = 0; i < std::size(kChain); ++i) {
            if (gates >> i & 1) {
                add(*kChain[i]);
            }
        }
        own = own_table;
        built = true;
    }
};

function_index functions;

const void* resolve_function(const char* name) {
    if (functions.gates != gate_answers()) {
        functions.build(functions.own);
    }
    if (const char* sdk = runtime_symbol(name)) {
        const auto found = functions.by_sdk_name.find(std::string_view(sdk));
        if (found != functions.by_sdk_name.end()) {
            return found->second;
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

void runtime_binding_start(u64 caps, const runtime_binding_table* own, const runtime_binding_table* data) {
    capabilities = caps;
    own_data = data;
    if (!functions.built || functions.own != own) {
        functions.build(own);
    }
}
