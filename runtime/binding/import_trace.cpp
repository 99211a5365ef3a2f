#include "import_trace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trace_thunks.h"
#include "types.h"
#include "stop.h"

namespace {

constexpr std::size_t kCodeAreaBytes = 0xA1000;
constexpr u32 kMaxTraced = 4096;
constexpr u32 kCallStackEntries = 256;
static_assert(kTraceReturnThunkBytes + kMaxTraced * kTraceEntryThunkBytes <= kCodeAreaBytes);

// Slots of the block an entry thunk saves (see trace_enter_fn).
enum saved_slot { kSavedRcx = 3, kSavedRdx = 4, kSavedRsi = 5, kSavedRdi = 6, kSavedReturn = 7 };

// Written only while binding (under the mutex); the thunks read the names
// of indices that were handed out before the game could call them.
struct trace_state {
    std::mutex mutex;
    bool selection_read = false;
    bool enabled = false; // KW_IMPORT_TRACE is set
    std::vector<std::string> items;
    bool area_failed = false;
    u8* area = nullptr;
    std::unique_ptr<std::string[]> names;
    u32 count = 0;
};

trace_state state;

struct call_entry {
    u32 index;
    u64 return_address;
};

struct call_stack {
    u32 depth = 0;
    call_entry entries[kCallStackEntries];
};

thread_local call_stack calls;

void read_selection() {
    const char* value = std::getenv("KW_IMPORT_TRACE");
    state.selection_read = true;
    if (!value) {
        return;
    }
    state.enabled = true;
    const char* item = value;
    for (;;) {
        const char* end = std::strchr(item, ',');
        if (!end) {
            state.items.emplace_back(item);
            break;
        }
        state.items.emplace_back(item, end);
        item = end + 1;
    }
}

bool selected(const char* name) {
    for (const std::string& item : state.items) {
        if (item.empty()) {
            continue;
        }
        if (item == "*" || std::strncmp(name, item.data(), item.size()) == 0) {
            return true;
        }
    }
    return false;
}

const void* return_thunk() { return state.area; }

const void* trace_enter(u32 index, u64* saved) {
    const int saved_errno = errno;
    std::printf("Trace: %s(0x%llx, 0x%llx, 0x%llx, 0x%llx) from 0x%llx\n", state.names[index].c_str(),
                static_cast<unsigned long long>(saved[kSavedRdi]), static_cast<unsigned long long>(saved[kSavedRsi]),
                static_cast<unsigned long long>(saved[kSavedRdx]), static_cast<unsigned long long>(saved[kSavedRcx]),
                static_cast<unsigned long long>(saved[kSavedReturn]));
    std::fflush(stdout);
    // A full stack leaves the game's return address alone: that return is
    // not traced, but still lands where it should.
    if (calls.depth < kCallStackEntries) {
        calls.entries[calls.depth++] = {index, saved[kSavedReturn]};
        saved[kSavedReturn] = reinterpret_cast<u64>(return_thunk());
    }
    errno = saved_errno;
    return return_thunk();
}

u64 trace_leave(u64 result) {
    const int saved_errno = errno;
    // Only a traced call on this thread sends a return here; a return on
    // another thread (a stack switched between threads) has no address to go to.
    if (calls.depth == 0) {
        std::fflush(stdout);
        runtime_stop(exit_status::stop, "STOP: traced return without a traced call on this thread\n");
    }
    const call_entry entry = calls.entries[--calls.depth];
    std::printf("Trace: %s -> 0x%llx\n", state.names[entry.index].c_str(), static_cast<unsigned long long>(result));
    std::fflush(stdout);
    errno = saved_errno;
    return entry.return_address;
}

bool map_area() {
    if (state.area) {
        return true;
    }
    if (state.area_failed) {
        return false;
    }
    void* area = mmap(nullptr, kCodeAreaBytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        state.area_failed = true;
        return false;
    }
    state.area = static_cast<u8*>(area);
    state.names = std::make_unique<std::string[]>(kMaxTraced);
    write_trace_return_thunk(state.area, &trace_leave);
    return true;
}

} // namespace

extern "C" const void* runtime_trace_wrap(const char* sdk_name, const void* function) {
    const std::lock_guard lock(state.mutex);
    if (!state.selection_read) {
        read_selection();
    }
    if (!function || !sdk_name || !state.enabled || !selected(sdk_name)) {
        return function;
    }
    if (state.count == kMaxTraced || !map_area()) {
        return function;
    }
    const u32 index = state.count++;
    state.names[index] = sdk_name;
    u8* thunk = state.area + kTraceReturnThunkBytes + std::size_t{index} * kTraceEntryThunkBytes;
    write_trace_entry_thunk(thunk, index, &trace_enter, function);
    return thunk;
}
