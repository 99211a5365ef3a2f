/*
 * Backs the C runtime calls a loaded game makes: thread-local storage, guards for function-local
 * statics, exit handlers, memory primitives and the stack canary. runtime_start_from hands the two
 * binding tables to the binder and fills the canary, so it belongs before game code runs. The TLS
 * setters publish a template per module, and guest_tls_get_addr copies it into a block of the
 * calling thread on first use. Both atexit forms fill one list that runtime_finalize drains;
 * guest_libc_exit does that, prints the report and ends the process.
 */
#include "guest_libc.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "audio.h"
#include "font.h"
#include "ajm.h"
#include "guest_files.h"
#include "guest_memory.h"
#include "guest_thread.h"
#include "import_binding.h"
#include "ngs2.h"
#include "pad.h"
#include "savedata.h"
#include "sync_eventflag.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"
#include "stop.h"
#include "thread_counter.h"
#include "videodec.h"

namespace {

// Only bit 0 is tested here; the whole word goes to the binder and is handed back by
// runtime_capabilities.
u64 capabilities;
// Stays zero when capability bit 0 is clear. Protected functions compare their saved copy with
// this word on return, so it must not change while game code is running.
u64 stack_canary;
u64 procparam;
void* heap_api;
// Null until a hook is set. Atomic, so a report may read it while another thread sets it.
std::atomic<void (*)()> report_hook{nullptr};

std::atomic<std::size_t> init_env_calls, atexit_calls, cxa_atexit_calls;
std::atomic<std::size_t> guards_acquired, guards_released;
// Counted per thread: the game calls these from every thread at a high rate.
thread_counter memory_operations;

// Relaxed order is enough: the counters are plain totals, and no other data is published through
// them.
void count(std::atomic<std::size_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
std::size_t value_of(const std::atomic<std::size_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Ends the process at once: game threads may still be running, so neither
// program's static destructors or host exit handlers may run.
[[noreturn]] void stop(const char* line, exit_status status) { runtime_stop(status, line); }

// --- Module TLS ---------------------------------------------------------------

constexpr u32 kFirstTlsModule = 2;
constexpr u32 kTlsSlots = 8; // ids 2 to 7
// Blocks are aligned for any guest data (the module's own alignment is not known).
constexpr u64 kTlsBlockAlign = 64;

// What a thread needs to build its own block of one module. Bytes past init_size start as zero.
struct tls_slot {
    const void* templ;
    u64 init_size;
    std::atomic<u64> total_size; // non-zero makes the slot usable; written last
};

// Indexed directly by module id, so entries 0 and 1 stay empty; the id checks keep callers out of
// them.
tls_slot tls_slots[kTlsSlots];

void set_tls_slot(u32 id, const void* templ, u64 init_size, u64 total_size) {
    tls_slot& s = tls_slots[id];
    s.templ = templ;
    s.init_size = init_size;
    // Pairs with the acquire load in guest_tls_get_addr: a thread that sees the new size also sees
    // the template and its length. With the size stored first, a thread could copy from a template
    // not yet set.
    s.total_size.store(total_size, std::memory_order_release);
}

// The calling thread's blocks, freed when the thread ends.
struct thread_tls_blocks {
    void* block[kTlsSlots] = {};
    thread_tls_blocks() = default;
    // A copy would own the same pointers, and the two destructors would free each block twice.
    thread_tls_blocks(const thread_tls_blocks&) = delete;
    thread_tls_blocks& operator=(const thread_tls_blocks&) = delete;
    ~thread_tls_blocks() {
        for (void* b : block) {
            // Modules this thread never touched have a null entry, which free ignores.
            std::free(b);
        }
    }
};

thread_local thread_tls_blocks tls_blocks;

// Builds one thread's block: the size is rounded up to whole alignment units, as aligned_alloc
// expects. A total of 100 gives (100 + 63) / 64 * 64 = 128 bytes.
void* new_tls_block(const tls_slot& s, u64 total) {
    const u64 bytes = (total + kTlsBlockAlign - 1) / kTlsBlockAlign * kTlsBlockAlign;
    // A total close to the u64 limit wraps in the rounding and comes out smaller than it went in;
    // that case ends like a failed allocation.
    void* block = bytes >= total ? std::aligned_alloc(kTlsBlockAlign, bytes) : nullptr;
    if (!block) {
        stop("Cannot allocate module TLS\n", exit_status::load_error);
    }
    // Clearing the whole block before the copy gives the part behind the template its required
    // zero start.
    std::memset(block, 0, bytes);
    // A template longer than the block is cut to the block's size, so the copy stays inside it.
    const u64 init = s.init_size < total ? s.init_size : total;
    if (init) {
        std::memcpy(block, s.templ, init);
    }
    return block;
}

// --- Static-initialisation guards ---------------------------------------------

std::atomic<u32> next_guard_owner{1};
// Zero means no number yet; guard_acquire hands one out at the thread's first guard. Numbers start
// at 1 because an owner of 0 would make a claimed guard look free.
thread_local u32 guard_owner;

// --- Exit handlers --------------------------------------------------------------

constexpr std::size_t kFirstHandlerCapacity = 64;
constexpr std::size_t kMaxHandlers = 1u << 20;

// Tells runtime_finalize which signature to cast the callback back to before calling it.
enum handler_kind : u32 { takes_nothing = 0, takes_argument = 1 };

struct exit_handler {
    void* callback;
    void* argument;
    // Null for handlers from guest_atexit, so finalising one particular module passes them by and
    // only a null handle reaches them.
    void* module_handle;
    u32 kind;
    // Cleared when the handler is taken to run; the entry itself stays in the list.
    u32 active;
};

std::mutex handler_lock; // guards `handlers`; never held while a handler runs
std::vector<exit_handler> handlers;

int register_handler(const exit_handler& h) {
    std::lock_guard lock(handler_lock);
    // The list grows here and not inside push_back, so that the limit applies and a failed
    // allocation becomes -1 instead of an exception crossing the C interface.
    if (handlers.size() == handlers.capacity()) {
        const std::size_t capacity = handlers.empty() ? kFirstHandlerCapacity : handlers.capacity() * 2;
        // Capacity doubles from 64. Fourteen doublings reach 1048576, which is still allowed; the
        // next doubling is refused, so a full list of that size accepts no more.
        if (capacity > kMaxHandlers) {
            return -1;
        }
        try {
            handlers.reserve(capacity);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    handlers.push_back(h);
    return 0;
}

// Takes the newest active handler of the module (any module for null), or
// gives false when none is left.
bool take_handler(void* module_handle, exit_handler* out) {
    std::lock_guard lock(handler_lock);
    // The test comes before the decrement, so an empty list ends the loop at once and index 0 is
    // still visited.
    for (std::size_t i = handlers.size(); i-- > 0;) {
        exit_handler& h = handlers[i];
        if (h.active && (!module_handle || h.module_handle == module_handle)) {
            // Marked under the lock before the handler runs, so neither another thread nor a
            // finalise call made by the handler itself can take it again.
            h.active = 0;
            *out = h;
            return true;
        }
    }
    return false;
}

// Counts entries, including those already run, since take_handler removes nothing from the list.
std::size_t registered_handlers() {
    std::lock_guard lock(handler_lock);
    return handlers.size();
}

} // namespace

// --- The runtime's own imports -----------------------------------------------------

namespace {

// Data the game imports by name: the stack-protector canary, a word the C
// library reads as "initialised", and the program name.
const u32 libc_internal_word = 1;
const char* const program_name = "eboot.bin";

// The runtime's own entry points, asked by the binding before any library.
const runtime_binding kOwnEntries[] = {
    KW_BIND("_init_env", init_env),
    KW_BIND("atexit", guest_atexit),
    KW_BIND("__cxa_atexit", guest_cxa_atexit),
    KW_BIND("exit", guest_libc_exit),
    KW_BIND("__cxa_finalize", guest_finalize),
    KW_BIND("__cxa_guard_acquire", guard_acquire),
    KW_BIND("__cxa_guard_release", guard_release),
    KW_BIND("__cxa_guard_abort", guard_abort),
    KW_BIND("__stack_chk_fail", stack_fail),
    KW_BIND("memset", guest_memset),
    KW_BIND("memcpy", guest_memcpy),
    KW_BIND("memmove", guest_memmove),
    KW_BIND("memcmp", guest_memcmp),
    KW_BIND("strlen", guest_strlen),
    KW_BIND("__tls_get_addr", guest_tls_get_addr),
    KW_BIND("sceKernelGetProcParam", guest_procparam),
    KW_BIND("_sceKernelRtldSetApplicationHeapAPI", guest_set_heap_api),
};

const runtime_binding kOwnData[] = {
    KW_BIND("__stack_chk_guard", stack_canary),
    KW_BIND("Need_sceLibcInternal", libc_internal_word),
    KW_BIND("__progname", program_name),
};

} // namespace

const runtime_binding_table runtime_libc_functions{kOwnEntries, std::size(kOwnEntries)};
const runtime_binding_table runtime_libc_data{kOwnData, std::size(kOwnData)};

// --- Start-up and process values --------------------------------------------------

void runtime_start_from(u64 caps, const char* random_source) {
    capabilities = caps;
    stack_canary = 0;
    // Comes before the capability test, so the binder gets its tables whatever the bits say.
    runtime_binding_start(caps, &runtime_libc_functions, &runtime_libc_data);
    if (!(caps & 1)) {
        return;
    }
    const int fd = open(random_source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        stop("Cannot initialize stack canary\n", exit_status::load_error);
    }
    auto* bytes = reinterpret_cast<unsigned char*>(&stack_canary);
    std::size_t got = 0;
    while (got < sizeof stack_canary) {
        // A read may give fewer bytes than asked for. After 3 bytes the next call asks for the
        // other 5 and puts them behind the first ones.
        const ssize_t n = read(fd, bytes + got, sizeof stack_canary - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file: a source with fewer than 8 bytes stops the process instead of
        // leaving a partly filled canary.
        if (n <= 0) {
            close(fd);
            stop("Cannot initialize stack canary\n", exit_status::load_error);
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    // A zero low byte stops string overruns from copying the canary.
    stack_canary &= ~u64{0xff};
}

extern "C" void runtime_start(u64 caps) { runtime_start_from(caps, "/dev/urandom"); }

extern "C" u64 runtime_capabilities() { return capabilities; }
extern "C" u64 runtime_stack_canary() { return stack_canary; }
extern "C" u64* runtime_stack_canary_address() { return &stack_canary; }

extern "C" [[noreturn]] void stack_fail() { stop("STOP: guest stack protector detected corruption\n", exit_status::stack_corrupt); }

extern "C" void runtime_set_procparam(u64 address) { procparam = address; }
extern "C" u64 runtime_procparam() { return procparam; }
extern "C" void* guest_procparam() { return reinterpret_cast<void*>(procparam); }

extern "C" void guest_set_heap_api(void* api) {
    // The pointer is only kept for runtime_application_heap_api; nothing is called through it
    // here.
    heap_api = api;
    std::printf("Runtime: application heap API registered\n");
}

extern "C" void* runtime_application_heap_api() { return heap_api; }

extern "C" void init_env() {
    count(init_env_calls);
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

// Prints only. Exit handlers run through guest_libc_exit or guest_finalize.
extern "C" void guest_exit() { std::printf("Runtime: process finalizer callback reached\n"); }

// --- Module TLS ---------------------------------------------------------------

extern "C" void runtime_set_module_tls(u32 id, const void* templ, u64 init_size, u64 total_size) {
    if (id < kFirstTlsModule || id >= kTlsSlots) {
        stop("STOP: unsupported TLS module id\n", exit_status::stop);
    }
    set_tls_slot(id, templ, init_size, total_size);
}

extern "C" void runtime_set_libc_tls(const void* templ, u64 init_size, u64 total_size) {
    set_tls_slot(kFirstTlsModule, templ, init_size, total_size);
}

// Finds a thread-local variable for the calling thread. The record {3, 16} means byte 16 of module
// 3's block: the slot must hold more than 16 bytes, the block is made if this thread has none yet,
// and the result is its start plus 16. A null record, an id outside 2 to 7 or an offset at or past
// the end stops the process.
extern "C" void* guest_tls_get_addr(const u64* record) {
    if (!record || record[0] < kFirstTlsModule || record[0] >= kTlsSlots) {
        stop("STOP: unsupported TLS module/offset\n", exit_status::stop);
    }
    const u64 id = record[0];
    const u64 offset = record[1];
    const tls_slot& s = tls_slots[id];
    // Loaded once, so the offset check and the allocation below use the same size.
    const u64 total = s.total_size.load(std::memory_order_acquire);
    // A slot never set has size 0, which no offset passes. The template must be non-null even when
    // a module has no initial bytes to copy.
    if (!s.templ || offset >= total) {
        stop("STOP: unsupported TLS module/offset\n", exit_status::stop);
    }
    // A reference to the thread's own entry: storing through it keeps the block for later calls,
    // and no lock is needed.
    void*& block = tls_blocks.block[id];
    if (!block) {
        block = new_tls_block(s, total);
    }
    return static_cast<u8*>(block) + offset;
}

// --- Memory primitives ------------------------------------------------------------

namespace {

// A thread's first count, out of line: the common paths below then save no
// registers and end in a jump to the host's function.
[[gnu::noinline]] void* copy_first(void* dst, const void* src, std::size_t n) {
    memory_operations.add();
    return std::memcpy(dst, src, n);
}
[[gnu::noinline]] void* move_first(void* dst, const void* src, std::size_t n) {
    memory_operations.add();
    return std::memmove(dst, src, n);
}
[[gnu::noinline]] void* fill_first(void* dst, int value, std::size_t n) {
    memory_operations.add();
    return std::memset(dst, value, n);
}
[[gnu::noinline]] int compare_first(const void* a, const void* b, std::size_t n) {
    memory_operations.add();
    return std::memcmp(a, b, n);
}

} // namespace

extern "C" void* guest_memcpy(void* dst, const void* src, std::size_t n) {
    // Fails on a thread's first count; copy_first then does both the counting and the copy. The
    // three functions below follow the same pattern.
    if (!memory_operations.add_if_ready()) [[unlikely]] {
        return copy_first(dst, src, n);
    }
    return std::memcpy(dst, src, n);
}

extern "C" void* guest_memmove(void* dst, const void* src, std::size_t n) {
    if (!memory_operations.add_if_ready()) [[unlikely]] {
        return move_first(dst, src, n);
    }
    return std::memmove(dst, src, n);
}

extern "C" void* guest_memset(void* dst, int value, std::size_t n) {
    if (!memory_operations.add_if_ready()) [[unlikely]] {
        return fill_first(dst, value, n);
    }
    return std::memset(dst, value, n);
}

extern "C" int guest_memcmp(const void* a, const void* b, std::size_t n) {
    if (!memory_operations.add_if_ready()) [[unlikely]] {
        return compare_first(a, b, n);
    }
    return std::memcmp(a, b, n);
}

extern "C" std::size_t guest_strlen(const char* s) { return std::strlen(s); }

// --- Static-initialisation guards ---------------------------------------------

extern "C" int guard_acquire(u64* guard) {
    if (guard_owner == 0) {
        guard_owner = next_guard_owner.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic_ref<u64> word(*guard);
    const u64 mine = u64{guard_owner} << 32;
    for (;;) {
        u64 found = word.load(std::memory_order_acquire);
        if (found & 1) {
            return 0;
        }
        if (found == 0) {
            // On failure found receives the current word, which the checks below then use without
            // another load.
            if (word.compare_exchange_strong(found, mine, std::memory_order_acquire)) {
                count(guards_acquired);
                return 1;
            }
            if (found & 1) {
                return 0;
            }
        }
        // This thread already owns the guard, so its initialiser has come back to the same static.
        // Waiting would never end.
        if ((found >> 32) == guard_owner) {
            stop("STOP: recursive/concurrent static initialization is not supported yet\n", exit_status::stop);
        }
        sched_yield();
    }
}

extern "C" void guard_release(u64* guard) {
    // Replaces the whole word, dropping the owner and setting bit 0 together. Release order lets a
    // thread that sees the bit in guard_acquire also see the finished object.
    std::atomic_ref<u64>(*guard).store(1, std::memory_order_release);
    count(guards_released);
}

extern "C" void guard_abort(u64* guard) {
    // Clears the owner half without setting bit 0: 0x300000000 becomes 0, and the initialiser can
    // be tried again.
    std::atomic_ref<u64>(*guard).fetch_and(0xffffffffu, std::memory_order_acq_rel);
}

// --- Exit handlers and exit ---------------------------------------------------------

extern "C" int guest_atexit(void (*function)()) {
    if (!function) {
        return -1;
    }
    count(atexit_calls);
    return register_handler({reinterpret_cast<void*>(function), nullptr, nullptr, takes_nothing, 1});
}

extern "C" int guest_cxa_atexit(void (*function)(void*), void* argument, void* module_handle) {
    if (!function) {
        return -1;
    }
    count(cxa_atexit_calls);
    return register_handler({reinterpret_cast<void*>(function), argument, module_handle, takes_argument, 1});
}

// Takes one handler at a time and searches again from the newest end after each, with the lock
// free during the call. A handler may therefore register another: if B, registered after A, adds C
// for the same module while it runs, C runs before A.
extern "C" void runtime_finalize(void* module_handle) {
    exit_handler h;
    while (take_handler(module_handle, &h)) {
        if (h.kind == takes_argument) {
            reinterpret_cast<void (*)(void*)>(h.callback)(h.argument);
        } else {
            reinterpret_cast<void (*)()>(h.callback)();
        }
    }
}

extern "C" void guest_finalize(void* module_handle) { runtime_finalize(module_handle); }

extern "C" void runtime_set_report_hook(void (*hook)()) { report_hook.store(hook); }

extern "C" void runtime_report() {
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                value_of(init_env_calls), value_of(atexit_calls), value_of(cxa_atexit_calls), registered_handlers());
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", value_of(guards_acquired),
                value_of(guards_released));
    // The services' own reports follow here, in this order, as they are built:
    // threads, mutexes, reader-writer locks, semaphores and event flags, guest
    // memory, then the audio-decoder, audio-output, NGS2, font, pad,
    // save-data and video-decoding libraries, then the file services.
    runtime_thread_report();
    runtime_mutex_report();
    runtime_rwlock_report();
    runtime_sema_report();
    runtime_eventflag_report();
    runtime_memory_report();
    runtime_ajm_report();
    runtime_audio_report();
    runtime_ngs2_report();
    runtime_font_report();
    runtime_pad_report();
    runtime_savedata_report();
    runtime_videodec_report();
    runtime_file_report();
    std::printf("Runtime: memory operations=%zu\n", static_cast<std::size_t>(memory_operations.total()));
    // A single load, so the pointer tested is the pointer called even if the hook changes
    // meanwhile.
    if (void (*hook)() = report_hook.load()) {
        hook();
    }
}

extern "C" [[noreturn]] void guest_libc_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    // Handlers run before the report, so what they do is still counted in it. Null takes the
    // handlers of every module.
    runtime_finalize(nullptr);
    runtime_report();
    runtime_stop_game(status);
}
