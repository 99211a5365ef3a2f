#include "guest_thread.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_thread_internal.h"
#include "stop.h"

namespace {

constexpr u64 kTcbArea = 256;
constexpr u64 kBlockAlign = 64;
constexpr u64 kDefaultTlsAlign = 16;
// Far above any real TLS image; a larger one is a broken boot file.
constexpr u64 kMaxTlsBytes = u64{1} << 30;

struct tls_image {
    const u8* templ;
    u64 init_size;
    u64 total_size;
    u64 align;
};

tls_image image;
// Word 1 of every TCB points here: the module vector the game's code reads.
alignas(16) u64 module_vector[3];

thread_local guest_thread* current;
// The main thread's record, never given back.
std::atomic<guest_thread*> main_record{nullptr};
thread_local u32 guest_errno;

u64 round_up(u64 v, u64 a) { return (v + a - 1) / a * a; }

bool power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// A record for the calling host thread, which has none yet: a spare one
// of an ended host thread when there is one, else a new one.
guest_thread* new_host_record(const char* name) {
    thread_registry& r = guest_threads();
    guest_thread* t = nullptr;
    {
        std::lock_guard lock(r.lock);
        if (!r.spare_host_records.empty()) {
            t = r.spare_host_records.back();
            r.spare_host_records.pop_back();
            t->attributes = default_thread_attributes();
            set_thread_name(t->name, name);
            t->host = pthread_self();
        }
    }
    if (t) {
        attach_thread_tls(t);
        return t;
    }
    t = static_cast<guest_thread*>(std::calloc(1, sizeof(guest_thread)));
    if (!t) {
        thread_stop("Cannot allocate guest thread\n", 1);
    }
    t->attributes = default_thread_attributes();
    set_thread_name(t->name, name);
    t->host = pthread_self();
    t->host_owned = 1;
    attach_thread_tls(t);
    std::lock_guard lock(r.lock);
    t->next = r.threads;
    r.threads = t;
    return t;
}

} // namespace

thread_registry& guest_threads() {
    // Never destroyed: a library thread that ends while the process exits
    // still gives its record back.
    static thread_registry& registry = *new thread_registry;
    return registry;
}

bool holds_thread_locked(const thread_registry& registry, const void* handle) {
    if (!handle) {
        return false;
    }
    for (const guest_thread* t = registry.threads; t; t = t->next) {
        if (t == handle) {
            return true;
        }
    }
    return false;
}

guest_thread_attr* valid_attr_locked(const thread_registry& registry, const void* handle) {
    if (!handle) {
        return nullptr;
    }
    for (guest_thread_attr* a = registry.attributes; a; a = a->next) {
        if (a == handle) {
            return a->fields.magic == kThreadAttrMagic ? a : nullptr;
        }
    }
    return nullptr;
}

guest_thread_attributes default_thread_attributes() {
    guest_thread_attributes a = {};
    a.magic = kThreadAttrMagic;
    a.policy = 1;
    a.priority = 700;
    a.stack_size = 0x100000;
    a.affinity = 0x7F;
    return a;
}

void set_thread_name(char (&to)[32], const char* name) {
    std::size_t n = 0;
    while (n < sizeof to - 1 && name[n]) {
        to[n] = name[n];
        ++n;
    }
    std::memset(to + n, 0, sizeof to - n);
}

[[noreturn]] void thread_stop(const char* line, int status) { runtime_stop(static_cast<exit_status>(status), line); }

void attach_thread_tls(guest_thread* t) {
    const u64 align = image.align ? image.align : kDefaultTlsAlign;
    // The data below the TCB is aligned as the image asks; the block never
    // less than a cache line.
    const u64 block_align = align > kBlockAlign ? align : kBlockAlign;
    if (!power_of_two(align) || image.total_size > kMaxTlsBytes || align > kMaxTlsBytes) {
        thread_stop("Cannot allocate guest TLS\n", 1);
    }
    const u64 a = round_up(image.total_size, align);
    const u64 bytes = round_up(a + kTcbArea, block_align);
    // A spare record brings the block of the thread that had it, made for
    // the same image.
    auto* block = static_cast<u8*>(t->tls_block);
    if (!block) {
        block = static_cast<u8*>(std::aligned_alloc(block_align, bytes));
    }
    if (!block) {
        thread_stop("Cannot allocate guest TLS\n", 1);
    }
    std::memset(block, 0, a + kTcbArea);
    if (image.templ && image.init_size) {
        std::memcpy(block, image.templ, image.init_size < a ? image.init_size : a);
    }
    auto* tcb = reinterpret_cast<u64*>(block + a);
    tcb[0] = reinterpret_cast<u64>(tcb);
    tcb[1] = reinterpret_cast<u64>(module_vector);
    tcb[2] = reinterpret_cast<u64>(t);
    t->tls_block = block;
    t->thread_pointer = reinterpret_cast<u64>(tcb);
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, t->thread_pointer) != 0) {
        char line[160];
        std::snprintf(line, sizeof line, "STOP: arch_prctl(ARCH_SET_GS): %s\n", std::strerror(errno));
        thread_stop(line, 21);
    }
    current = t;
}

extern "C" void runtime_set_main_tls(const void* templ, u64 init_size, u64 total_size, u64 align) {
    image = {static_cast<const u8*>(templ), init_size, total_size, align};
}

extern "C" guest_thread* runtime_thread_attach_main() {
    guest_thread* t = current ? current : new_host_record("main");
    main_record.store(t, std::memory_order_relaxed);
    {
        std::lock_guard lock(guest_threads().lock);
        set_thread_name(t->name, "main");
    }
    pthread_setname_np(pthread_self(), "main");
    return t;
}

extern "C" guest_thread* runtime_thread_attach_host(const char* name) {
    const char* own = name ? name : "host";
    if (!current) {
        return new_host_record(own);
    }
    std::lock_guard lock(guest_threads().lock);
    set_thread_name(current->name, own);
    return current;
}

extern "C" void runtime_thread_detach_host() {
    guest_thread* const t = current;
    if (!t || !t->host_owned || t == main_record.load(std::memory_order_relaxed)) {
        return;
    }
    // The thread runs no guest code any more: its GS base leaves the block
    // before another thread takes it.
    current = nullptr;
    syscall(SYS_arch_prctl, ARCH_SET_GS, 0ul);
    thread_registry& r = guest_threads();
    std::lock_guard lock(r.lock);
    set_thread_name(t->name, "ended");
    r.spare_host_records.push_back(t);
}

extern "C" guest_thread* runtime_thread_current() { return current ? current : new_host_record("host"); }

guest_thread* guest_thread_current() { return current; }

extern "C" u32* runtime_errno() { return &guest_errno; }

extern "C" void runtime_thread_count_yield(s32 zero_sleep) {
    thread_registry& r = guest_threads();
    (zero_sleep ? r.guest_zero_sleeps : r.guest_yields).fetch_add(1, std::memory_order_relaxed);
}
