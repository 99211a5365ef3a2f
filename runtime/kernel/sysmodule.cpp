/*
 * Counts loads and unloads per module id without a lock, each as a compare-exchange loop on one
 * counter, and the loaded query tests that counter for zero.
 */
#include "sysmodule.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binding_table.h"
#include "console_error.h"
#include "stop.h"

namespace {

// One counter per 16-bit module id; any game thread may load or unload.
std::atomic<u32> references[65536];

// Only the low 16 bits select the counter, so 0x80000105 and 0x105 share one and the index stays
// inside the array. 0x10000 becomes 0, which the callers refuse.
u16 module_id(u32 argument) { return static_cast<u16>(argument & 0xffff); }

const runtime_binding kEntries[] = {
    KW_BIND("sceSysmoduleLoadModule", module_load),
    KW_BIND("sceSysmoduleIsLoaded", module_loaded),
    KW_BIND("sceSysmoduleUnloadModule", module_unload),
};

} // namespace

extern "C" s32 module_load(u32 argument) {
    const u16 id = module_id(argument);
    if (id == 0) {
        return kSysmoduleInvalidId;
    }
    // A failed exchange reloads count, so the limit is tested again before each try. A plain add
    // could wrap the counter to 0 and make a loaded module look unloaded.
    u32 count = references[id].load(std::memory_order_relaxed);
    do {
        if (count == 0xFFFFFFFFu) {
            std::fprintf(stderr, "STOP: module reference overflow\n");
            runtime_stop(exit_status::stop);
        }
    } while (!references[id].compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    std::printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
    return 0;
}

extern "C" s32 module_loaded(u32 argument) {
    const u16 id = module_id(argument);
    if (id == 0) {
        return kSysmoduleInvalidId;
    }
    return references[id].load(std::memory_order_relaxed) != 0 ? 0 : kSysmoduleNotLoaded;
}

extern "C" s32 module_unload(u32 argument) {
    const u16 id = module_id(argument);
    if (id == 0) {
        return kSysmoduleInvalidId;
    }
    // With a count of 1 and two racing unloads, one takes it to 0 and the other reloads 0 and
    // reports not loaded.
    u32 count = references[id].load(std::memory_order_relaxed);
    do {
        if (count == 0) {
            return kSysmoduleNotLoaded;
        }
    } while (!references[id].compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    return 0;
}

KW_BINDINGS(sysmodule, kEntries)
