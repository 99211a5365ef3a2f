// What the guest thread service's files share: the registry of records and
// attribute objects, the result codes, and the per-thread set-up steps.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <map>
#include <optional>
#include <vector>

#include "console_error.h"
#include "guest_thread.h"

struct thread_registry {
    // The thread lock: guards the lists, the three counters and the records'
    // flags. Never held while the host creates or joins a thread.
    std::mutex lock;
    guest_thread* threads = nullptr;
    guest_thread_attr* attributes = nullptr;
    std::size_t created = 0;
    std::size_t exited = 0;
    std::size_t joined_count = 0;
    // Low-range stacks of ended threads by size, their pages dropped.
    std::multimap<u64, void*> free_stacks;
    // Detached threads that have left their code: their host threads are
    // joined, and their stacks freed, by the next thread call.
    std::vector<guest_thread*> reap;
    // Records of ended host threads (runtime_thread_detach_host), still in
    // the list, with their TLS blocks: the next attached host thread takes
    // one instead of a new record.
    std::vector<guest_thread*> spare_host_records;
    std::atomic<u64> guest_yields{0};
    std::atomic<u64> guest_zero_sleeps{0};
};

// The process's one registry.
thread_registry& guest_threads();

// With the thread lock held: whether the handle is a record of the list.
bool holds_thread_locked(const thread_registry& registry, const void* handle);
// With the thread lock held: the handle's attribute object when it is in the
// list with its magic set, else null.
guest_thread_attr* valid_attr_locked(const thread_registry& registry, const void* handle);

// The values of a thread made without attributes.
guest_thread_attributes default_thread_attributes();

// Copies at most 31 characters and the terminator.
void set_thread_name(char (&to)[32], const char* name);

// Builds the record's TLS block and TCB, points the calling host thread's
// GS base at the TCB and makes the record the thread's current one. Stops
// the process when the block cannot be allocated (1) or GS refused (21).
void attach_thread_tls(guest_thread* record);

// The niceness a host thread gets for its name and console priority, or
// nothing when it stays as it is; required says whether a refusal is reported.
struct host_nice {
    int value;
    bool required;
};
std::optional<host_nice> host_nice_for(const char* name, u32 priority);
// Applies host_nice_for to the calling host thread.
void set_host_priority(const char* name, u32 priority);

// Prints the line on standard error and ends the process at once: other
// threads may be running guest code, so no exit handler runs.
[[noreturn]] void thread_stop(const char* line, int status);
