// Creation, start, join, detach and exit of guest threads.
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest_thread_entry.h"
#include "guest_thread_internal.h"
#include "memory_bridge.h"
#include "stop.h"

// The thread-specific-data destructors, from the kernel's key service. Weak,
// so that threads run while that service is not linked.
extern "C" [[gnu::weak]] void runtime_thread_keys_cleanup();

namespace {

constexpr u64 kMinStack = 64 * 1024;
// Room for the host's own use of the stack (its thread descriptor, the
// signal frames and the runtime's calls) on top of what the game asked for.
constexpr u64 kHostStackExtra = 256 * 1024;
constexpr u32 kDetached = 1;
constexpr int kHostNameBytes = 16; // 15 characters and the terminator

void name_host_thread(const char* name) {
    char host_name[kHostNameBytes];
    std::snprintf(host_name, sizeof host_name, "%s", name);
    pthread_setname_np(pthread_self(), host_name);
}

std::atomic<void (*)()> start_hook{nullptr};

// Drops the pages of a stack no thread runs on and files it for reuse.
void give_back_stack(void* block, u64 bytes) {
    madvise(block, bytes, MADV_DONTNEED);
    thread_registry& r = guest_threads();
    std::lock_guard lock(r.lock);
    r.free_stacks.emplace(bytes, block);
}

// The host thread has ended (joined): its stack is free.
void release_stack(guest_thread* t) {
    if (void* block = t->stack_block) {
        t->stack_block = nullptr;
        give_back_stack(block, t->stack_bytes);
    }
}

// The handle reaches the game before pthread_create has returned the host
// thread: another game thread may already join or detach it.
void wait_for_host(guest_thread* t) {
    t->host_ready.wait(0, std::memory_order_acquire);
}

// Waits for the host thread to end and frees its stack.
void join_host(guest_thread* t) {
    wait_for_host(t);
    const int refused = pthread_join(t->host, nullptr);
    if (refused != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "STOP: host pthread_join failed: %d\n", refused);
        thread_stop(line, 21);
    }
    release_stack(t);
}

// Joins the host threads of detached threads that have ended and frees
// their stacks. A thread is on the list only once it has left its code, so
// each join waits at most for the host's own exit path.
void reap_detached() {
    thread_registry& r = guest_threads();
    std::vector<guest_thread*> ended;
    {
        std::lock_guard lock(r.lock);
        if (r.reap.empty()) {
            return;
        }
        ended.swap(r.reap);
    }
    for (guest_thread* t : ended) {
        join_host(t);
    }
}

// The process's end joins the detached threads that have ended, so no
// ended host thread is left unjoined: at a stop of the runtime's, and at a
// normal exit (a test program's). A detached thread still running then is
// left alone; a joinable thread the game never joined stays the game's.
void reap_at_the_end() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime_set_stop_hook(reap_detached);
        std::atexit(reap_detached);
    });
}

constexpr u64 kStackGranule = 16 * 1024; // the low range's unit
// What an ending thread keeps of its own stack below the stack pointer for
// the host's exit path; the pages further down are dead and dropped at once.
constexpr u64 kExitStackRoom = 16 * 1024;

void* host_start(void* argument) {
    guest_thread* const t = static_cast<guest_thread*>(argument);
    if (void (*hook)() = start_hook.load(std::memory_order_acquire)) {
        hook();
    }
    attach_thread_tls(t);
    char name[sizeof t->name];
    {
        std::lock_guard lock(guest_threads().lock);
        std::memcpy(name, t->name, sizeof name);
    }
    name_host_thread(name);
    set_host_priority(name, t->attributes.priority);
    // thread_exit stores the result and resumes here with 1.
    if (setjmp(t->exit_jump) == 0) {
        t->result = t->entry(t->argument);
    }
    if (runtime_thread_keys_cleanup) {
        runtime_thread_keys_cleanup();
    }
    // Nothing below the stack pointer is live any more: a detached thread's
    // pages need not wait for the next thread call to be dropped.
    if (t->stack_block) {
        const u64 low = reinterpret_cast<u64>(t->stack_block);
        const u64 sp = reinterpret_cast<u64>(__builtin_frame_address(0));
        if (sp - low > kExitStackRoom + kStackGranule) {
            madvise(t->stack_block, (sp - kExitStackRoom - low) & ~(kStackGranule - 1), MADV_DONTNEED);
        }
    }
    thread_registry& r = guest_threads();
    std::lock_guard lock(r.lock);
    ++r.exited;
    t->exited = 1;
    if (t->detached && !t->reap_pending) {
        t->reap_pending = 1;
        r.reap.push_back(t);
    }
    return t->result;
}

// The host stack for a thread whose game stack is `stack` bytes: a freed
// one of the same size, else a new one from the low range while it lasts,
// else the host's own of the same size.
bool set_stack(pthread_attr_t* host, u64 stack, guest_thread* t) {
    const u64 wanted = stack > ~u64{0} - kHostStackExtra - kStackGranule ? ~u64{0} : stack + kHostStackExtra;
    const u64 bytes = wanted == ~u64{0} ? wanted : (wanted + kStackGranule - 1) & ~(kStackGranule - 1);
    void* block = nullptr;
    {
        thread_registry& r = guest_threads();
        std::lock_guard lock(r.lock);
        if (auto found = r.free_stacks.find(bytes); found != r.free_stacks.end()) {
            block = found->second;
            r.free_stacks.erase(found);
        }
    }
    if (!block) {
        block = runtime_low_map(bytes, PROT_READ | PROT_WRITE);
    }
    if (block) {
        if (pthread_attr_setstack(host, block, bytes) != 0) {
            give_back_stack(block, bytes);
            return false;
        }
        t->stack_block = block;
        t->stack_bytes = bytes;
        return true;
    }
    return pthread_attr_setstacksize(host, bytes) == 0;
}

} // namespace

extern "C" console_code thread_create(guest_thread** out, guest_thread_attr* const* attr, guest_entry entry,
                                      void* argument, const char* name) {
    if (!out || !entry) {
        return kernel_error::einval;
    }
    thread_registry& r = guest_threads();
    guest_thread_attributes fields = default_thread_attributes();
    if (attr) {
        std::lock_guard lock(r.lock);
        const guest_thread_attr* a = valid_attr_locked(r, *attr);
        if (!a) {
            return kernel_error::einval;
        }
        fields = a->fields;
    }
    reap_at_the_end();
    reap_detached();
    auto* t = static_cast<guest_thread*>(std::calloc(1, sizeof(guest_thread)));
    if (!t) {
        return kernel_error::enomem;
    }
    t->attributes = fields;
    t->detached = fields.detach_state == kDetached ? 1 : 0;
    t->entry = entry;
    t->argument = argument;
    set_thread_name(t->name, name ? name : "guest");
    const u64 stack = fields.stack_size > kMinStack ? fields.stack_size : kMinStack;

    pthread_attr_t host;
    pthread_attr_init(&host);
    if (!set_stack(&host, stack, t)) {
        pthread_attr_destroy(&host);
        std::free(t);
        return kernel_error::enomem;
    }
    // Every host thread stays joinable, detached or not: its stack can be
    // reused only once a join has seen the host thread end.
    char shown[sizeof t->name];
    std::memcpy(shown, t->name, sizeof shown);
    {
        std::lock_guard lock(r.lock);
        t->next = r.threads;
        r.threads = t;
    }
    *out = t;
    const int refused = pthread_create(&t->host, &host, host_start, t);
    pthread_attr_destroy(&host);
    if (refused != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "STOP: host pthread_create failed: %d\n", refused);
        thread_stop(line, 21);
    }
    t->host_ready.store(1, std::memory_order_release);
    t->host_ready.notify_all();
    {
        std::lock_guard lock(r.lock);
        ++r.created;
    }
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", shown,
                static_cast<unsigned long long>(stack), static_cast<int>(fields.priority));
    return kConsoleOk;
}

extern "C" int posix_create(guest_thread** out, guest_thread_attr* const* attr, guest_entry entry, void* argument) {
    return posix_code(thread_create(out, attr, entry, argument, "posix"));
}

extern "C" int posix_create_name(guest_thread** out, guest_thread_attr* const* attr, guest_entry entry,
                                 void* argument, const char* name) {
    return posix_code(thread_create(out, attr, entry, argument, name));
}

extern "C" console_code thread_join(guest_thread* t, void** out) {
    thread_registry& r = guest_threads();
    {
        // The checks and the claim are one step: of two joins of one thread
        // only the first reaches the host join.
        std::lock_guard lock(r.lock);
        if (!holds_thread_locked(r, t) || t->host_owned) {
            return kernel_error::esrch;
        }
        if (t == guest_thread_current()) {
            return kernel_error::edeadlk;
        }
        if (t->detached || t->joined) {
            return kernel_error::einval;
        }
        t->joined = 1;
    }
    join_host(t);
    if (out) {
        *out = t->result;
    }
    {
        std::lock_guard lock(r.lock);
        ++r.joined_count;
    }
    reap_detached();
    return kConsoleOk;
}

extern "C" int posix_join(guest_thread* t, void** out) { return posix_code(thread_join(t, out)); }

extern "C" console_code thread_detach(guest_thread* t) {
    thread_registry& r = guest_threads();
    {
        std::lock_guard lock(r.lock);
        if (!holds_thread_locked(r, t)) {
            return kernel_error::esrch;
        }
        // A thread being joined (or joined) has a host thread that must not
        // be detached any more.
        if (t->detached || t->joined) {
            return kernel_error::einval;
        }
        t->detached = 1;
        // One that has already ended is reclaimed now; one still running
        // files itself when it ends.
        if (t->exited && !t->reap_pending) {
            t->reap_pending = 1;
            r.reap.push_back(t);
        }
    }
    reap_detached();
    return kConsoleOk;
}

extern "C" [[noreturn]] void thread_exit(void* result) {
    guest_thread* const t = runtime_thread_current();
    if (t->host_owned) {
        thread_stop("STOP: pthread_exit on host-owned/main thread\n", 21);
    }
    t->result = result;
    std::longjmp(t->exit_jump, 1);
}

void guest_thread_set_start_hook(void (*hook)()) { start_hook.store(hook, std::memory_order_release); }
