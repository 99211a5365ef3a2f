// Queries and settings of running guest threads: identity, priority,
// affinity, names and the host niceness that follows from them.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest_thread_entry.h"
#include "guest_thread_internal.h"

namespace {

constexpr char kWorkerPrefix[] = "WorkerThread";
constexpr int kWorkerNice = 5;
constexpr u32 kUrgentPriority = 399; // this or more urgent (lower) runs raised
constexpr int kUrgentNice = -5;

} // namespace

std::optional<host_nice> host_nice_for(const char* name, u32 priority) {
    if (std::strncmp(name, kWorkerPrefix, sizeof kWorkerPrefix - 1) == 0) {
        return host_nice{kWorkerNice, true};
    }
    if (priority <= kUrgentPriority) {
        return host_nice{kUrgentNice, false};
    }
    return std::nullopt;
}

void set_host_priority(const char* name, u32 priority) {
    const std::optional<host_nice> nice = host_nice_for(name, priority);
    if (!nice) {
        return;
    }
    // On Linux the niceness of PRIO_PROCESS with a thread id is that thread's own.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice->value) != 0 && nice->required) {
        std::printf("Runtime: cannot change the priority of '%s' (%d)\n", name, errno);
    }
}

extern "C" guest_thread* thread_self() { return runtime_thread_current(); }

extern "C" int thread_equal(const guest_thread* a, const guest_thread* b) { return a == b ? 1 : 0; }

extern "C" int thread_yield() {
    guest_threads().guest_yields.fetch_add(1, std::memory_order_relaxed);
    sched_yield();
    return 0;
}

namespace {

// Runs step(t) under the registry lock once t is known to be a thread of
// the registry; step answers the console code.
template <typename Step>
console_code with_known_thread(guest_thread* t, Step&& step) {
    thread_registry& r = guest_threads();
    std::lock_guard lock(r.lock);
    if (!holds_thread_locked(r, t)) {
        return kernel_error::esrch;
    }
    return step(*t);
}

} // namespace

extern "C" console_code thread_set_prio(guest_thread* t, s32 priority) {
    return with_known_thread(t, [priority](guest_thread& known) {
        known.attributes.priority = static_cast<u32>(priority);
        return kConsoleOk;
    });
}

extern "C" console_code thread_get_prio(guest_thread* t, s32* out) {
    return with_known_thread(t, [out](guest_thread& known) {
        if (!out) {
            return kernel_error::einval;
        }
        *out = static_cast<s32>(known.attributes.priority);
        return kConsoleOk;
    });
}

extern "C" console_code thread_set_affinity(guest_thread* t, u64 mask) {
    return with_known_thread(t, [mask](guest_thread& known) {
        known.attributes.affinity = mask;
        return kConsoleOk;
    });
}

extern "C" console_code thread_get_affinity(guest_thread* t, u64* out) {
    return with_known_thread(t, [out](guest_thread& known) {
        if (!out) {
            return kernel_error::einval;
        }
        *out = known.attributes.affinity;
        return kConsoleOk;
    });
}

extern "C" console_code thread_rename(guest_thread* t, const char* name) {
    u32 priority = 0;
    const console_code result = with_known_thread(t, [name, &priority](guest_thread& known) {
        if (!name) {
            return kernel_error::einval;
        }
        set_thread_name(known.name, name);
        priority = known.attributes.priority;
        return kConsoleOk;
    });
    if (result != kConsoleOk) {
        return result;
    }
    // Host name and niceness belong to the calling thread, so only a
    // thread renaming itself changes them.
    if (t == guest_thread_current()) {
        char host_name[16];
        std::snprintf(host_name, sizeof host_name, "%s", name);
        pthread_setname_np(pthread_self(), host_name);
        set_host_priority(name, priority);
    }
    return kConsoleOk;
}

extern "C" u32* guest_error() { return runtime_errno(); }
