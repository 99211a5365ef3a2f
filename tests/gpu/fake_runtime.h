// What the core's tests set in the fake runtime: its table of guest regions,
// the hooks registered with it and the protections asked of it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "runtime_interface.h"

namespace FakeRuntime {

struct Region {
    u64 start;
    u64 end; // exclusive
    bool mapped;
};
// Sorted, disjoint; what lies between two regions is a gap.
extern std::vector<Region> regions;

struct Protection {
    u64 address;
    u64 length;
    s32 read;
    s32 write;
};
extern std::vector<Protection> protections;

extern gpu_memory_hook map_hook;
extern gpu_memory_hook unmap_hook;
extern gpu_memory_hook invalidate_hook;

// Installs a SIGSEGV and SIGBUS handler that honours runtime_fault_recover
// as the runtime's does; other faults keep their default action.
void CatchGuardedFaults();
// The same, but each SIGSEGV is first offered to the GPU library's fault
// dispatch (kwgpu_handle_fault), as the runtime's handler does.
void CatchFaultsLikeTheRuntime();

// Maps `size` readable and writable bytes at an address below 2^40, as guest
// addresses are; null when no such range is free. Low memory is tried first:
// AddressSanitizer keeps its shadow between 2^35 and 2^44.
void* MapLowPages(std::size_t size);

// A writable second view of guest pages, as the runtime keeps for every
// mapping: runtime_memory_write_backing writes through it, whatever
// protection the guest view has.
struct BackingView {
    u64 start;
    u64 end; // exclusive
    u8* view;
};
extern std::vector<BackingView> backing_views;

// As MapLowPages, over shared memory that also gets a backing view.
void* MapLowPagesWithBacking(std::size_t size);

// One call of runtime_thread_attach_host: the name given ("host" for null)
// and the calling thread. The fake makes no guest record and returns null.
struct HostAttach {
    std::string name;
    std::thread::id thread;
};
std::vector<HostAttach> HostAttaches(); // a copy, in call order
// The threads that called runtime_thread_detach_host, in call order.
std::vector<std::thread::id> HostDetaches();

// What runtime_restart prints before it ends the process with status 0.
inline constexpr const char* kRestartLine = "fake runtime: restart";

// What runtime_file_translate answers: a listed guest path gives its host
// path (36 when that does not fit), any other 2 (no mount). Set before use.
extern std::map<std::string, std::string> file_translations;

} // namespace FakeRuntime
