/*
 * Keeps a record for each attached thread and gives the thread a TLS block that the game's code
 * reaches through the GS base. The TLS template must be registered before a thread attaches,
 * because attaching copies from it. Attaching links a zeroed record into a shared list, builds the
 * block and finally makes the record the calling thread's current one.
 */
#include "guest_thread.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr u64 kTcbArea = 256;
constexpr u64 kBlockAlign = 64;

struct tls_image {
    const u8* templ;
    u64 init_size;
    u64 total_size;
    u64 align;
};

tls_image image;
// Word 1 of every TCB points here: the module vector the game's code reads.
alignas(16) u64 module_vector[3];

std::mutex thread_lock; // guards `threads`
guest_thread* threads;
thread_local guest_thread* current;

u64 round_up(u64 v, u64 a) { return (v + a - 1) / a * a; }

guest_thread* new_record() {
    auto* t = static_cast<guest_thread*>(std::calloc(1, sizeof(guest_thread)));
    if (!t) {
        std::fprintf(stderr, "Cannot allocate guest thread\n");
        std::exit(1);
    }
    std::lock_guard lock(thread_lock);
    t->next = threads;
    threads = t;
    return t;
}

// Builds the thread's TLS block with its TCB and points the calling host
// thread's GS base at it.
void attach(guest_thread* t) {
    const u64 align = image.align ? image.align : 16;
    const u64 a = round_up(image.total_size, align);
    // aligned_alloc wants a size that is a multiple of the alignment. With total_size 100 and
    // align 16, a is 112 and bytes is 368 rounded up to 384.
    const u64 bytes = round_up(a + kTcbArea, kBlockAlign);
    auto* block = static_cast<u8*>(std::aligned_alloc(kBlockAlign, bytes));
    if (!block) {
        std::fprintf(stderr, "Cannot allocate guest TLS\n");
        std::exit(1);
    }
    std::memset(block, 0, a + kTcbArea);
    if (image.templ && image.init_size) {
        std::memcpy(block, image.templ, image.init_size);
    }
    auto* tcb = reinterpret_cast<u64*>(block + a);
    // The first word holds the TCB's own address, so a read at GS offset 0 yields the thread
    // pointer. The TLS data lies below it, from block up.
    tcb[0] = reinterpret_cast<u64>(tcb);
    tcb[1] = reinterpret_cast<u64>(module_vector);
    tcb[2] = reinterpret_cast<u64>(t);
    t->tls_block = block;
    t->thread_pointer = reinterpret_cast<u64>(tcb);
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, t->thread_pointer) != 0) {
        std::printf("STOP: arch_prctl(ARCH_SET_GS): %s\n", std::strerror(errno));
        // _exit does not flush stdio, so the message could be lost without this.
        std::fflush(nullptr);
        _exit(21);
    }
    current = t;
}

} // namespace

extern "C" void runtime_set_main_tls(const void* templ, u64 init_size, u64 total_size, u64 align) {
    // Keeps the pointer, not a copy: the template must stay readable for as long as threads
    // attach.
    image = {static_cast<const u8*>(templ), init_size, total_size, align};
}

extern "C" guest_thread* runtime_thread_attach_main() {
    if (current) {
        return current;
    }
    guest_thread* t = new_record();
    std::snprintf(t->name, sizeof t->name, "main");
    t->host = pthread_self();
    t->host_owned = 1;
    pthread_setname_np(t->host, "main");
    attach(t);
    return t;
}

guest_thread* guest_thread_current() { return current; }
