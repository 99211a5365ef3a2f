/* The kernel-service scenarios (SCENARIO_THREADS and on, game.h): the game
   calls the console's thread, memory, time, lock and file functions as a
   game does, checks what they give, and prints what a test compares with
   the host's side. The first failed check prints "sample: FAIL <what> 0x..."
   with the value it saw. */
#include "checks.h"
#include "game.h"

/* Exercises the console's kernel and system services from inside a game and compares each answer
   with a fixed expectation. SAMPLE_SCENARIO picks one scenario at compile time, and
   scenario_services enters its run function; the code of the other scenarios is not compiled. A
   run function goes through its checks in order, and a failed check ends it, so later steps may
   rely on what earlier ones set up. Threads hand their findings back through a shared struct or
   their exit value, which the main thread reads after joining them. Refusals are tested next to
   successes, often to show that a refused call changed nothing. */
#define SCE_INVALID 0x80020016u
/* The low 16 bits of these codes are the plain error number: 0x80020003 carries 3, which the
   POSIX-style join returns by itself. The calls return a negative int, so results are cast to
   uint32_t before the comparison; this also keeps a printed value from being sign-extended to 64
   bits. */
#define SCE_NO_ENTRY 0x80020002u
#define SCE_NO_MEMORY 0x8002000Cu
#define SCE_NO_THREAD 0x80020003u
#define SCE_DEADLOCK 0x8002000Bu
#define SCE_NOT_FOUND 0x8002000Du
#define SCE_READ_ONLY 0x8002001Eu
#define SCE_BAD_ADDRESS 0x8002000Eu
#define SCE_BUSY 0x80020010u
#define SCE_NOT_PERMITTED 0x80020001u

/* The start of the game's image: its ELF header, which the first segment holds. */
extern const unsigned char __ehdr_start[];

/* The word at gs:0 holds the block's own address, so one load gives a pointer usable without the
   segment prefix. The attribute keeps the scenarios that never call this free of an
   unused-function warning. */
__attribute__((unused)) static uint64_t tcb_address(void) {
    uint64_t tcb;
    __asm__ volatile("movq %%gs:0, %0" : "=r"(tcb));
    return tcb;
}

#if SAMPLE_SCENARIO == SCENARIO_THREADS
/* The main TLS (game.c): game_tls_word (initialised) and game_tls_buffer
   (zeroed). The block lies right below the TCB, its size the PT_TLS size
   rounded up to its alignment; the variables' offsets in it are link-time
   constants. */
#define TLS_WORD 0x1122334455667788ull
/* Must match the size of game_tls_buffer, since check_thread_block looks at exactly this many
   bytes. */
#define TLS_BUFFER_SIZE 24
#define WORKERS 3
/* Index of the one worker that ends through scePthreadExit from nested calls instead of returning
   from its start function. */
#define NESTED_WORKER 1
/* Base of the nested exit value. With index 1 the join gives 0xdee9 + 1 = 0xdeea, which cannot be
   mistaken for the 0x100 and 0x102 of the workers that return. */
#define NESTED_RESULT 0xdee9u

/* Entry 0 is the offset of game_tls_word and entry 1 that of game_tls_buffer; tls_word and
   tls_buffer depend on this order. */
extern const uint64_t sample_tls_offsets[2];
/* Written in assembly because C has no constant expression for a variable's offset in its TLS
   block. The closing .text matters: without it, code the compiler emits next would land in the
   read-only data section. */
__asm__(".section .rodata\n"
        ".balign 8\n"
        ".globl sample_tls_offsets\n"
        ".hidden sample_tls_offsets\n"
        "sample_tls_offsets:\n"
        "    .quad game_tls_word@dtpoff\n"
        "    .quad game_tls_buffer@dtpoff\n"
        ".text\n");

/* The size of the main TLS block from the game's own program headers. */
static uint64_t tls_block_size(void) {
    /* Reads the 64-bit ELF header in memory: the table's offset is at byte 32, the entry size at
       54 and the entry count at 56. The fields are copied out with memcpy, which needs no
       alignment. */
    const unsigned char* header = __ehdr_start;
    uint64_t phoff;
    uint16_t entry_size, count;
    memcpy(&phoff, header + 32, 8);
    memcpy(&entry_size, header + 54, 2);
    memcpy(&count, header + 56, 2);
    for (uint16_t i = 0; i < count; ++i) {
        /* Uses a file offset as a memory offset. This holds as long as the program headers are
           loaded with the ELF header at the start of the image. */
        const unsigned char* ph = header + phoff + (uint64_t)i * entry_size;
        uint32_t type;
        uint64_t memsz, align;
        memcpy(&type, ph, 4);
        memcpy(&memsz, ph + 40, 8);
        memcpy(&align, ph + 48, 8);
        if (type == 7 /* PT_TLS */) {
            /* An alignment of 0 would divide by zero below, so 16 stands in for it. */
            if (align == 0) {
                align = 16;
            }
            /* Rounds up to a whole multiple of the alignment: 36 bytes at alignment 16 give (36 +
               15) / 16 = 3, times 16 = 48. */
            return (memsz + align - 1) / align * align;
        }
    }
    /* Without a TLS segment the block has no size. */
    return 0;
}

/* Goes from the TCB down to the start of the block, then up to the variable. For a TCB at 0x1000,
   a block of 48 bytes and an offset of 8, the address is 0x1000 - 0x30 + 8 = 0xfd8. The TCB
   decides whose copy is reached. */
static uint64_t* tls_word(uint64_t tcb) {
    return (uint64_t*)(uintptr_t)(tcb - tls_block_size() + sample_tls_offsets[0]);
}
/* Same path as tls_word with the second offset. The result is const because the buffer is only
   inspected. */
static const unsigned char* tls_buffer(uint64_t tcb) {
    return (const unsigned char*)(uintptr_t)(tcb - tls_block_size() + sample_tls_offsets[1]);
}

/* One per worker, owned by run_threads. The worker fills it and the main thread reads it after the
   join, so it needs no lock, but it has to outlive the thread. */
struct work {
    int index;
    int failure;     /* 0, or the number of the check that failed */
    void* self;      /* scePthreadSelf() */
    uint64_t nice;   /* the raw getpriority system call: 20 - niceness */
};

/* Issues the system call directly, so the kernel's raw number comes back: niceness 0 reads as 20.
   The syscall instruction overwrites rcx and r11, which therefore have to be listed as clobbered. */
static uint64_t host_nice_raw(void) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(140L /* getpriority */), "D"(0L /* PRIO_PROCESS */), "S"(0L /* this thread */)
                     : "rcx", "r11", "memory");
    return (uint64_t)result;
}

/* Three calls deep, so that the exit has frames to leave. */
__attribute__((noinline)) static void exit_level3(struct work* w) {
    LAUNDER(w);
    /* Ends the thread from here with NESTED_RESULT plus the index as its result; the three callers
       above never get control back. */
    scePthreadExit((void*)(uintptr_t)(NESTED_RESULT + w->index));
}
/* The return value gives this function, and exit_level1 with its addition, something to do after
   the call. Together with noinline this keeps the calls nested instead of folding them into one
   frame. */
__attribute__((noinline)) static int exit_level2(struct work* w) {
    exit_level3(w);
    return 1;
}
__attribute__((noinline)) static int exit_level1(struct work* w) { return exit_level2(w) + 1; }

/* Runs on the new thread and returns the number of the first check that fails, or 0. It stores the
   handle before any check, so run_threads can compare it with what scePthreadCreate gave. */
static int check_thread_block(struct work* w) {
    const uint64_t tcb = tcb_address();
    const uint64_t* words = (const uint64_t*)(uintptr_t)tcb;
    w->self = scePthreadSelf();
    /* Word 0 of the block must point to the block itself; tcb_address relies on that. */
    if (tcb == 0 || words[0] != tcb) {
        return 1;
    }
    /* Word 2 holds the thread's handle and must agree with scePthreadSelf. */
    if (words[2] != (uint64_t)(uintptr_t)w->self) {
        return 2;
    }
    /* A fresh copy of the template: the main thread changed its own. */
    uint64_t* tls = tls_word(tcb);
    /* The main thread stored 0x3a1 in its copy before it created the workers. Finding the initial
       value here shows that the copy came from the template and not from the main thread's current
       contents. */
    if (tls[0] != TLS_WORD) {
        return 3;
    }
    const unsigned char* bss = tls_buffer(tcb);
    /* The zeroed part of the template is not stored in the image, so the loader has to clear it
       for each new thread; every byte is looked at. */
    for (int i = 0; i < TLS_BUFFER_SIZE; ++i) {
        if (bss[i] != 0) {
            return 4;
        }
    }
    /* Leaves a mark in this thread's copy. If the copies shared storage, the main thread's 0x3a1
       would be gone at the end of run_threads. */
    tls[0] = 0x7700 + (uint64_t)w->index;
    /* Joining oneself has to be answered with an error; a call that really waited would never
       return. */
    if ((uint32_t)scePthreadJoin(w->self, 0) != SCE_DEADLOCK) {
        return 5;
    }
    return 0;
}

/* Stores its findings in the work record before leaving, because the nested worker does not come
   back from exit_level1. The others return 0x100 plus their index. A worker that failed a check
   skips the nested exit, so its join result does not match either. */
static void* worker(void* argument) {
    struct work* w = argument;
    w->failure = check_thread_block(w);
    w->nice = host_nice_raw();
    if (w->failure == 0 && w->index == NESTED_WORKER) {
        exit_level1(w);
        w->failure = 6; /* not reached */
    }
    return (void*)(uintptr_t)(0x100 + w->index);
}

/* Marks the main thread's TLS, starts three workers with different attributes, joins them in order
   and then looks at its own TLS and handle again. The mark has to be set before the first create,
   or check 3 in the workers would prove nothing. */
static int run_threads(void) {
    /* The main thread's own block. */
    const uint64_t main_tcb = tcb_address();
    void* main_self = scePthreadSelf();
    EXPECT(main_tcb != 0 && *(const uint64_t*)(uintptr_t)main_tcb == main_tcb, "main tcb", main_tcb);
    /* The main thread's block must follow the same layout as the workers': its own address in word
       0 and the handle in word 2. */
    EXPECT(((const uint64_t*)(uintptr_t)main_tcb)[2] == (uint64_t)(uintptr_t)main_self, "main self",
           ((const uint64_t*)(uintptr_t)main_tcb)[2]);
    EXPECT(*tls_word(main_tcb) == TLS_WORD, "main tls", *tls_word(main_tcb));
    *tls_word(main_tcb) = 0x3a1;

    static const char* const names[WORKERS] = {"SampleWorker0", "SampleWorker1", "WorkerThread2"};
    /* Two different levels, one of them used twice. The effect is not checked here but printed as
       each worker's raw nice value. */
    static const int priorities[WORKERS] = {256, 700, 700};
    struct work work[WORKERS];
    void* threads[WORKERS];
    for (int i = 0; i < WORKERS; ++i) {
        void* attr = 0;
        int r = scePthreadAttrInit(&attr);
        EXPECT(r == 0, "attr init", (uint32_t)r);
        /* 8 KiB is below the accepted minimum. The same attribute is used again right after, so a
           refused size must leave it usable. */
        r = scePthreadAttrSetstacksize(&attr, 0x2000);
        EXPECT((uint32_t)r == SCE_INVALID, "attr stack size of 8 KiB", (uint32_t)r);
        /* Gives the workers 0x20000, 0x30000 and 0x40000 bytes of stack. */
        r = scePthreadAttrSetstacksize(&attr, 0x20000 + 0x10000 * (size_t)i);
        EXPECT(r == 0, "attr stack size", (uint32_t)r);
        /* State 0 leaves the thread joinable, which the loop below needs. */
        r = scePthreadAttrSetdetachstate(&attr, 0);
        EXPECT(r == 0, "attr detach state", (uint32_t)r);
        r = scePthreadAttrSetschedparam(&attr, &priorities[i]);
        EXPECT(r == 0, "attr priority", (uint32_t)r);
        /* Filled before the create call, since the thread may run at once. The -1 would reveal a
           worker that never stored a result. */
        work[i] = (struct work){.index = i, .failure = -1};
        r = scePthreadCreate(&threads[i], &attr, worker, &work[i], names[i]);
        EXPECT(r == 0 && threads[i] != 0, "create", (uint32_t)r);
        /* Destroyed while the thread may still be running, so the thread must not depend on the
           attribute any more. The call also has to clear the pointer. */
        r = scePthreadAttrDestroy(&attr);
        EXPECT(r == 0 && attr == 0, "attr destroy", (uint32_t)r);
    }

    for (int i = 0; i < WORKERS; ++i) {
        void* result = 0;
        const int r = scePthreadJoin(threads[i], &result);
        EXPECT(r == 0, "join", (uint32_t)r);
        /* The expected results are 0x100, 0xdeea and 0x102 for workers 0, 1 and 2. */
        const uint64_t expected = i == NESTED_WORKER ? NESTED_RESULT + (uint64_t)i : 0x100 + (uint64_t)i;
        EXPECT((uint64_t)(uintptr_t)result == expected, "join result", (uint64_t)(uintptr_t)result);
        /* Packs the worker and its check into one number: worker 2 failing check 3 prints 2 * 16 +
           3 = 0x23. */
        EXPECT(work[i].failure == 0, "thread check", (uint64_t)(i * 16 + work[i].failure));
        EXPECT(work[i].self == threads[i], "thread self", (uint64_t)(uintptr_t)work[i].self);
        sample_say_hex(i == 0 ? "sample: thread 0 nice raw " : i == 1 ? "sample: thread 1 nice raw "
                                                                      : "sample: thread 2 nice raw ",
                       work[i].nice);
    }
    sample_say_hex("sample: nested exit result ", NESTED_RESULT + NESTED_WORKER);

    /* The main thread's copy is its own, whatever the threads wrote. */
    EXPECT(*tls_word(main_tcb) == 0x3a1, "main tls kept", *tls_word(main_tcb));
    EXPECT(scePthreadSelf() == main_self, "main self kept", (uint64_t)(uintptr_t)scePthreadSelf());

    /* The first join used the handle up, so the second must be refused and not wait. */
    int r = scePthreadJoin(threads[0], 0);
    EXPECT((uint32_t)r == SCE_INVALID, "second join", (uint32_t)r);
    /* The POSIX form gives the low 16 bits: 3 for a handle that is no thread. */
    static char not_a_thread[64];
    r = pthread_join(not_a_thread, 0);
    EXPECT(r == 3, "posix join of no thread", (uint32_t)r);
    r = scePthreadJoin(main_self, 0);
    /* The main thread's record is host-owned: no thread to join. */
    EXPECT((uint32_t)r == SCE_NO_THREAD, "join of the main thread", (uint32_t)r);
    sample_say("sample: threads joined\n");
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_MAIN_EXIT
/* The main thread is the host's: its exit stops the process. */
static int run_main_exit(void) {
    /* Printed first, because nothing after the exit call can report that the scenario got this
       far. */
    sample_say("sample: exiting the main thread\n");
    /* The function has no return statement; control is not expected to come back from this call. */
    scePthreadExit((void*)1);
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_MEMORY
/* 16 KiB, the granularity of the mappings here. The direct block is four pages (0x10000 bytes),
   leaving one page before and two after the page that gets protected; the flexible block is three
   pages (0xC000 bytes). */
#define PAGE 0x4000u
#define DIRECT_SIZE (4 * PAGE)
#define FLEXIBLE_SIZE (3 * PAGE)
#define PROT_CPU_RW 0x03
#define PROT_CPU_READ 0x01
#define PROT_ALL_RW 0x33
#define MEMORY_TYPE_WB 3
#define MAP_FIXED_FLAG 0x10

/* Takes a direct and a flexible mapping through their life: allocate, map, fill, protect, query,
   unmap, release. Direct memory needs two steps, a physical range and then a mapping of it, and
   they are undone in the reverse order. */
static int run_memory(void) {
    int64_t offset = -1;
    /* Asks for 64 KiB anywhere in the first 4 GiB, aligned to 64 KiB. The offset starts at -1, so
       a call that reports success without storing one is caught. */
    int r = sceKernelAllocateDirectMemory(0, 0x100000000ll, DIRECT_SIZE, 0x10000, MEMORY_TYPE_WB, &offset);
    EXPECT(r == 0 && offset >= 0 && offset % 0x10000 == 0, "allocate direct", (uint32_t)r);
    sample_say_hex("sample: direct offset ", (uint64_t)offset);

    void* direct = 0;
    /* A null address leaves the choice of place to the system, which writes it back through the
       pointer. */
    r = sceKernelMapDirectMemory(&direct, DIRECT_SIZE, PROT_ALL_RW, 0, offset, 0);
    EXPECT(r == 0 && direct != 0, "map direct", (uint32_t)r);
    sample_say_hex("sample: direct memory at ", (uint64_t)(uintptr_t)direct);
    unsigned char* d = direct;
    for (unsigned i = 0; i < DIRECT_SIZE; ++i) {
        /* A pattern that can be computed again from the index, cut to 8 bits: index 37 gives 259,
           stored as 3. The check of the protected page depends on this formula. */
        d[i] = (unsigned char)(i * 7);
    }

    void* flexible = 0;
    r = sceKernelMapFlexibleMemory(&flexible, FLEXIBLE_SIZE, PROT_CPU_RW, 0);
    EXPECT(r == 0 && flexible != 0, "map flexible", (uint32_t)r);
    sample_say_hex("sample: flexible memory at ", (uint64_t)(uintptr_t)flexible);
    unsigned char* f = flexible;
    for (unsigned i = 0; i < FLEXIBLE_SIZE; ++i) {
        /* Each byte is checked before it is overwritten, so the fill cannot hide an old value. */
        EXPECT(f[i] == 0, "flexible starts zeroed", i);
        f[i] = (unsigned char)(0xff - i);
    }

    /* Protect the second page: the mapping splits into three regions. */
    unsigned char* page2 = d + PAGE;
    /* Changes the second page only. The block then consists of page 0, page 1 and pages 2 to 3,
       and the queries below expect these borders. */
    r = sceKernelMprotect(page2, PAGE, PROT_CPU_READ);
    EXPECT(r == 0, "mprotect", (uint32_t)r);
    struct sample_virtual_query info;
    /* Filled with 0xcc so that a field the query leaves alone does not pass by accident. */
    memset(&info, 0xcc, sizeof info);
    /* Asks about an address 100 bytes into the page; the answer must give the borders of the whole
       region, not the address asked for. */
    r = sceKernelVirtualQuery(page2 + 100, 0, &info, sizeof info);
    EXPECT(r == 0, "query", (uint32_t)r);
    EXPECT(info.start == (uint64_t)(uintptr_t)page2, "query start", info.start);
    EXPECT(info.end == (uint64_t)(uintptr_t)page2 + PAGE, "query end", info.end);
    /* The region starts one page into the mapping, so its physical offset is 0x4000 above the
       allocated one. */
    EXPECT(info.offset == (uint64_t)offset + PAGE, "query offset", info.offset);
    EXPECT(info.protection == PROT_CPU_READ, "query protection", info.protection);
    EXPECT(info.memory_type == MEMORY_TYPE_WB, "query type", info.memory_type);
    EXPECT(info.flags == 0x12, "query flags", info.flags);
    /* Seven bytes include the terminating zero, so a longer name that merely starts with "direct"
       fails. */
    EXPECT(memcmp(info.name, "direct", 7) == 0, "query name", (uint8_t)info.name[0]);
    void *start = 0, *end = 0;
    int protection = -1;
    /* Looks at the first region, which must end where the protected page begins and still have its
       old protection. */
    r = sceKernelQueryMemoryProtection(d, &start, &end, &protection);
    EXPECT(r == 0 && start == d && end == page2 && protection == PROT_ALL_RW, "protection query",
           (uint64_t)(uintptr_t)end);
    /* The flexible region must report flags 0x11, where the direct one above reports 0x12. */
    r = sceKernelVirtualQuery(f, 0, &info, sizeof info);
    EXPECT(r == 0 && info.start == (uint64_t)(uintptr_t)f && info.flags == 0x11, "flexible query", info.flags);
    /* The caller states the size of its record, and a size of 64 is refused. */
    r = sceKernelVirtualQuery(page2, 0, &info, 64);
    EXPECT((uint32_t)r == SCE_INVALID, "query size", (uint32_t)r);

    /* The read-only page keeps its bytes; its neighbours stay writable. */
    for (unsigned i = 0; i < PAGE; ++i) {
        EXPECT(page2[i] == (unsigned char)((PAGE + i) * 7), "protected page bytes", i);
    }
    /* One write before and one behind the read-only page. If the protection had spread beyond its
       page, these would fault. */
    d[0] = 0x11;
    d[DIRECT_SIZE - 1] = 0x22;
    /* Write access has to return before the store to page2[0] below. */
    r = sceKernelMprotect(page2, PAGE, PROT_CPU_RW);
    EXPECT(r == 0, "mprotect back", (uint32_t)r);
    page2[0] = 0x33;
    EXPECT(d[0] == 0x11 && page2[0] == 0x33 && d[DIRECT_SIZE - 1] == 0x22, "writes", page2[0]);

    /* A fixed request over the game's own image is refused, and the image
       stays as it was. */
    void* over_image = (void*)((uintptr_t)__ehdr_start & ~(uintptr_t)(PAGE - 1));
    /* The call receives a copy, because it may change the address; the original is printed
       afterwards. */
    void* asked = over_image;
    r = sceKernelMapFlexibleMemory(&asked, PAGE, PROT_CPU_RW, MAP_FIXED_FLAG);
    EXPECT((uint32_t)r == SCE_NO_MEMORY, "fixed map over the image", (uint32_t)r);
    /* The image's first four bytes still hold the ELF magic, so the refused request neither
       replaced nor cleared the page. */
    EXPECT(memcmp(__ehdr_start, "\177ELF", 4) == 0, "image after the refused map", __ehdr_start[0]);
    sample_say_hex("sample: refused a fixed map at ", (uint64_t)(uintptr_t)over_image);

    /* Both mappings go before the physical range is released, so nothing still maps the range when
       it is given back. */
    r = sceKernelMunmap(flexible, FLEXIBLE_SIZE);
    EXPECT(r == 0, "unmap flexible", (uint32_t)r);
    r = sceKernelMunmap(direct, DIRECT_SIZE);
    EXPECT(r == 0, "unmap direct", (uint32_t)r);
    /* The old address must no longer belong to any region. */
    r = sceKernelVirtualQuery(direct, 0, &info, sizeof info);
    EXPECT((uint32_t)r == SCE_NOT_FOUND, "query after unmap", (uint32_t)r);
    r = sceKernelReleaseDirectMemory(offset, DIRECT_SIZE);
    EXPECT(r == 0, "release direct", (uint32_t)r);
    sample_say("sample: memory unmapped\n");
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_TIME
/* 20 ms. The checks ask for at least this much and set no upper limit, because a sleep may last
   longer on a busy host. */
#define SLEEP_US 20000u
#define CLOCK_MONOTONIC_ID 4
#define CLOCK_REFUSED_ID 1

/* Turns the pair into one number so that a difference works across a full second: 1 s 999999000 ns
   and 2 s 19999000 ns become 1999999000 and 2019999000, which are 20000000 apart. */
static uint64_t nanoseconds(const struct sample_timespec* t) {
    return (uint64_t)t->seconds * 1000000000u + (uint64_t)t->nanoseconds;
}

static int run_time(void) {
    /* At 1 GHz one tick is one nanosecond; the tick check below multiplies the microseconds by
       1000 on that basis. */
    EXPECT(sceKernelGetTscFrequency() == 1000000000u, "tsc frequency", sceKernelGetTscFrequency());
    struct sample_timespec before_clock, after_clock;
    /* The three clocks are read around the sleep like brackets: this one outermost, the tick
       counter innermost. Each interval therefore contains the whole sleep. */
    int r = sceKernelClockGettime(CLOCK_MONOTONIC_ID, &before_clock);
    EXPECT(r == 0, "clock", (uint32_t)r);
    const uint64_t before = sceKernelGetProcessTime();
    const uint64_t before_tsc = sceKernelReadTsc();
    r = sceKernelUsleep(SLEEP_US);
    EXPECT(r == 0, "usleep", (uint32_t)r);
    const uint64_t after_tsc = sceKernelReadTsc();
    const uint64_t after = sceKernelGetProcessTime();
    r = sceKernelClockGettime(CLOCK_MONOTONIC_ID, &after_clock);
    EXPECT(r == 0, "clock", (uint32_t)r);

    EXPECT(after >= before + SLEEP_US, "process time", after - before);
    /* 20000 us must show up as at least 20000000 ticks. */
    EXPECT(after_tsc >= before_tsc + SLEEP_US * 1000ull, "tsc", after_tsc - before_tsc);
    EXPECT(nanoseconds(&after_clock) >= nanoseconds(&before_clock) + SLEEP_US * 1000ull, "monotonic clock",
           nanoseconds(&after_clock) - nanoseconds(&before_clock));
    /* Overwriting after_clock is harmless here, as the elapsed time has already been checked. */
    r = sceKernelClockGettime(CLOCK_REFUSED_ID, &after_clock);
    EXPECT((uint32_t)r == SCE_INVALID, "refused clock", (uint32_t)r);
    sample_say_hex("sample: process time before sleep ", before);
    sample_say_hex("sample: slept us ", after - before);
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_BAD_ARGUMENTS
/* Out-pointers into nothing (the first page is never mapped) are answered
   with the bad-address code; a condition variable with a waiter cannot be
   destroyed; a normal mutex is unlocked only by its holder. */
#define NOWHERE ((void*)(uintptr_t)0x2000)

/* Shared by the main thread and the waiter. waiting and released change under the mutex; result
   collects the codes of the waits and is read after the join. */
struct gate {
    uint64_t mutex, cond;
    volatile int waiting, released, result;
};

/* Announces itself while holding the mutex and gives the mutex up only inside the wait. The loop
   tests released again after each wake-up, so one without a release does not let the thread
   through. */
static void* waiter(void* argument) {
    struct gate* g = argument;
    scePthreadMutexLock(&g->mutex);
    g->waiting = 1;
    while (!g->released) {
        /* The codes are combined with OR, so a failed wait is not hidden by a later good one. */
        g->result |= scePthreadCondWait(&g->cond, &g->mutex);
    }
    scePthreadMutexUnlock(&g->mutex);
    return 0;
}

/* Unlocks a mutex that another thread holds and passes the code on as the thread's result. The
   step through uint32_t keeps the negative int from being sign-extended into the pointer. */
static void* foreign_unlock(void* argument) {
    return (void*)(uintptr_t)(uint32_t)scePthreadMutexUnlock(argument);
}

/* Has three parts: unusable out-pointers, a condition variable destroyed while a thread waits on
   it, and a mutex unlocked by a thread that does not hold it. The refusals in the last two are
   followed by proper use, to show that the object still works. */
static int run_bad_arguments(void) {
    /* NOWHERE is 0x2000, not null: it lies inside the first 16 KiB page, so a test for null alone
       would not catch it. */
    int r = sceKernelClockGettime(0, NOWHERE);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "clock gettime", (uint32_t)r);
    r = sceKernelGettimeofday(NOWHERE);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "gettimeofday", (uint32_t)r);
    r = sceKernelAllocateDirectMemory(0, 0x100000000ll, 0x10000, 0, 0, NOWHERE);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "allocate direct", (uint32_t)r);
    /* Must still be -1 after the refused call, which shows that no progress was reported. */
    int processed = -1;
    r = sceKernelBatchMap(NOWHERE, 1, &processed);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS && processed == -1, "batch map entries", (uint32_t)r);
    /* Here the entry itself can be read, so the refusal is due to the count's address. */
    struct sample_batch_entry entry = {0, 0, 0x4000, 0x33, 0, 0, 7};
    r = sceKernelBatchMap(&entry, 1, NOWHERE);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "batch map processed", (uint32_t)r);
    r = sceKernelCreateSema(NOWHERE, "SampleBad", 0, 0, 1, 0);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "sema create", (uint32_t)r);
    r = sceKernelCreateEventFlag(NOWHERE, "SampleBad", 0, 0, 0);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "event flag create", (uint32_t)r);
    sample_say("sample: bad out-pointers answered\n");

    static struct gate g;
    /* The codes are combined with OR, so a failure of either call gives a non-zero result. */
    r = scePthreadMutexInit(&g.mutex, 0, "SampleGate") | scePthreadCondInit(&g.cond, 0, "SampleGate");
    EXPECT(r == 0, "gate init", (uint32_t)r);
    void* thread = 0;
    r = scePthreadCreate(&thread, 0, waiter, &g, "SampleWaiter");
    EXPECT(r == 0, "create waiter", (uint32_t)r);
    /* Polls until the waiter is really waiting. waiting is set under the mutex, and the waiter
       lets the mutex go only in its wait, so reading 1 under the mutex means that the wait has
       begun. The pause of 1 ms lets the waiter run. */
    for (;;) {
        scePthreadMutexLock(&g.mutex);
        const int waiting = g.waiting;
        scePthreadMutexUnlock(&g.mutex);
        if (waiting) {
            break;
        }
        sceKernelUsleep(1000);
    }
    /* The waiter released the mutex inside its wait once we could take it. */
    scePthreadMutexLock(&g.mutex);
    /* The mutex is held across the call, so the waiter cannot return from its wait meanwhile. */
    r = scePthreadCondDestroy(&g.cond);
    scePthreadMutexUnlock(&g.mutex);
    EXPECT((uint32_t)r == SCE_BUSY, "destroy with a waiter", (uint32_t)r);
    scePthreadMutexLock(&g.mutex);
    /* Set before the signal and under the mutex; otherwise the waiter could wake up, find the flag
       still 0 and wait again with no further signal to come. */
    g.released = 1;
    scePthreadCondSignal(&g.cond);
    scePthreadMutexUnlock(&g.mutex);
    /* The join also makes g.result final before it is read. */
    r = scePthreadJoin(thread, 0);
    EXPECT(r == 0 && g.result == 0, "join waiter", (uint32_t)g.result);
    /* With no waiter left the same call has to succeed, so the earlier refusal did not damage the
       object. */
    r = scePthreadCondDestroy(&g.cond);
    EXPECT(r == 0, "destroy after the wait", (uint32_t)r);
    sample_say("sample: busy condition variable kept\n");

    void* attr = 0;
    uint64_t normal = 0;
    r = scePthreadMutexattrInit(&attr) | scePthreadMutexattrSettype(&attr, 3) |
        scePthreadMutexInit(&normal, &attr, "SampleNormal") | scePthreadMutexattrDestroy(&attr);
    EXPECT(r == 0, "normal mutex init", (uint32_t)r);
    r = scePthreadMutexLock(&normal);
    EXPECT(r == 0, "normal lock", (uint32_t)r);
    void* answer = 0;
    r = scePthreadCreate(&thread, 0, foreign_unlock, &normal, "SampleForeign");
    EXPECT(r == 0, "create foreign", (uint32_t)r);
    r = scePthreadJoin(thread, &answer);
    /* The join itself succeeds; the refusal arrives as the thread's result. The main thread must
       still hold the mutex, which the unlock below confirms. */
    EXPECT(r == 0 && (uint32_t)(uintptr_t)answer == SCE_NOT_PERMITTED, "foreign unlock",
           (uint32_t)(uintptr_t)answer);
    r = scePthreadMutexUnlock(&normal);
    EXPECT(r == 0, "owner unlock", (uint32_t)r);
    /* Nobody holds the mutex now, and this is answered with the same code as an unlock by the
       wrong thread. */
    r = scePthreadMutexUnlock(&normal);
    EXPECT((uint32_t)r == SCE_NOT_PERMITTED, "unlock of a free mutex", (uint32_t)r);
    r = scePthreadMutexDestroy(&normal);
    EXPECT(r == 0, "normal destroy", (uint32_t)r);
    sample_say("sample: normal mutex checks its owner\n");
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_SYNC
/* A ring of four slots: the producer waits on "not full", the consumer on
   the semaphore (one count per item) and then on "not empty". */
#define ITEMS 200
/* Far fewer slots than items, so the ring wraps around 50 times and the producer has to wait
   whenever it gets four items ahead. */
#define SLOTS 4

/* The mutex guards ring, head and count. The next free slot is (head + count) % SLOTS, and count
   stays between 0 and SLOTS. Only the consumer changes sum and in_order once the threads run. In
   failure, 1 to 3 come from the producer and 4 from the consumer. */
struct channel {
    uint64_t mutex, not_full, not_empty;
    uint32_t items; /* semaphore id */
    int ring[SLOTS];
    int head, count;
    uint64_t sum;
    int in_order; /* items came out in the order they went in */
    int failure;
};

/* Puts the numbers 1 to ITEMS into the ring, waiting while it is full, and posts one semaphore
   count for each. */
static void* producer(void* argument) {
    struct channel* c = argument;
    for (int item = 1; item <= ITEMS; ++item) {
        if (scePthreadMutexLock(&c->mutex) != 0) {
            c->failure = 1;
            break;
        }
        /* A loop, not a single test, since a wait may end while the ring is still full. */
        while (c->count == SLOTS) {
            if (scePthreadCondWait(&c->not_full, &c->mutex) != 0) {
                c->failure = 2;
                break;
            }
        }
        /* The slot behind the last item, wrapped around: head 3 and count 2 give (3 + 2) % 4 =
           slot 1. */
        c->ring[(c->head + c->count) % SLOTS] = item;
        ++c->count;
        scePthreadCondSignal(&c->not_empty);
        scePthreadMutexUnlock(&c->mutex);
        /* Posted after the item is in the ring, so whoever takes a count finds an item for it. */
        if (sceKernelSignalSema(c->items, 1) != 0) {
            c->failure = 3;
            break;
        }
    }
    return 0;
}

/* Takes one semaphore count for each item, then removes the oldest entry under the mutex. It knows
   how many items will come, so the ring needs no end mark. */
static void* consumer(void* argument) {
    struct channel* c = argument;
    for (int expected = 1; expected <= ITEMS; ++expected) {
        if (sceKernelWaitSema(c->items, 1, 0) != 0) {
            c->failure = 4;
            break;
        }
        scePthreadMutexLock(&c->mutex);
        /* The semaphore count already stands for a stored item; this loop holds to the rule that
           an empty ring is never read. */
        while (c->count == 0) {
            scePthreadCondWait(&c->not_empty, &c->mutex);
        }
        const int item = c->ring[c->head];
        c->head = (c->head + 1) % SLOTS;
        --c->count;
        c->sum += (uint64_t)item;
        /* One item out of place clears the flag for good, because later matches cannot set it
           again. */
        c->in_order &= item == expected;
        /* A slot has become free, so a producer waiting on a full ring can go on. */
        scePthreadCondSignal(&c->not_full);
        scePthreadMutexUnlock(&c->mutex);
    }
    /* The sum travels as the thread's result, so the join's way of passing values is tested too. */
    return (void*)(uintptr_t)c->sum;
}

static int run_sync(void) {
    /* Static, so head, count, sum and failure start at 0. in_order is the exception and has to be
       1 before the consumer starts. */
    static struct channel c;
    c.in_order = 1;
    int r = scePthreadMutexInit(&c.mutex, 0, "SampleChannel");
    EXPECT(r == 0, "mutex init", (uint32_t)r);
    r = scePthreadCondInit(&c.not_full, 0, "SampleNotFull");
    EXPECT(r == 0, "cond init", (uint32_t)r);
    r = scePthreadCondInit(&c.not_empty, 0, "SampleNotEmpty");
    EXPECT(r == 0, "cond init", (uint32_t)r);
    /* Starts at 0 because the ring is empty; the maximum of ITEMS can hold the counts of the whole
       run. */
    r = sceKernelCreateSema(&c.items, "SampleItems", 0, 0, ITEMS, 0);
    EXPECT(r == 0 && c.items != 0, "sema create", (uint32_t)r);

    void *consuming = 0, *producing = 0;
    /* The consumer is created first, so it is likely to meet an empty semaphore and to test a real
       wait. */
    r = scePthreadCreate(&consuming, 0, consumer, &c, "SampleConsumer");
    EXPECT(r == 0, "create consumer", (uint32_t)r);
    r = scePthreadCreate(&producing, 0, producer, &c, "SampleProducer");
    EXPECT(r == 0, "create producer", (uint32_t)r);
    void* sum = 0;
    r = scePthreadJoin(producing, 0);
    EXPECT(r == 0, "join producer", (uint32_t)r);
    r = scePthreadJoin(consuming, &sum);
    EXPECT(r == 0, "join consumer", (uint32_t)r);

    EXPECT(c.failure == 0, "channel", (uint32_t)c.failure);
    /* 200 * 201 / 2 = 20100, printed below as 0x4e84. The sum would miss swapped items, which
       in_order catches. */
    EXPECT((uint64_t)(uintptr_t)sum == ITEMS * (ITEMS + 1) / 2, "sum", (uint64_t)(uintptr_t)sum);
    EXPECT(c.in_order && c.count == 0, "order", (uint32_t)c.count);
    r = sceKernelDeleteSema(c.items);
    EXPECT(r == 0, "sema delete", (uint32_t)r);
    r = scePthreadCondDestroy(&c.not_full) | scePthreadCondDestroy(&c.not_empty);
    EXPECT(r == 0, "cond destroy", (uint32_t)r);
    r = scePthreadMutexDestroy(&c.mutex);
    EXPECT(r == 0, "mutex destroy", (uint32_t)r);
    /* A destroyed mutex must be refused and not quietly set up anew. */
    r = scePthreadMutexLock(&c.mutex);
    EXPECT((uint32_t)r == SCE_INVALID, "lock after destroy", (uint32_t)r);
    sample_say_hex("sample: consumed sum ", (uint64_t)(uintptr_t)sum);
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_FILES
/* The console's open flags. */
#define O_READ 0x0
/* Combined with O_READ to open a folder for listing. */
#define O_DIRECTORY_ONLY 0x20000
#define O_WRITE 0x1
#define O_CREATE 0x200
#define O_TRUNCATE 0x400
/* Byte offset of the 64-bit file size within the 120-byte stat record that run_files passes. */
#define STAT_SIZE_AT 72

/* What the test put in its app0 folder. */
static const char kGreeting[] = "hello from app0\n";
/* Read back and compared byte for byte. The checks use sizeof minus one, so the terminating zero
   does not go into the file. */
static const char kWritten[] = "written by the sample game\n";

/* Prints one line per record; 0 with the count in *listed, or FAILED. */
static int say_entries(int directory, int* listed) {
    /* 512 bytes is the least the listing takes. */
    _Alignas(8) unsigned char buffer[1024];
    /* Starts negative, so the check below notices when the call stores no position. */
    int64_t base = -1;
    *listed = 0;
    /* One call may return several records, and a long listing takes several calls; a result of 0
       marks the end. */
    for (;;) {
        const int got = sceKernelGetdirentries(directory, buffer, (int)sizeof buffer, &base);
        EXPECT(got >= 0, "getdirentries", (uint32_t)got);
        EXPECT(base >= 0, "listing position", (uint64_t)base);
        if (got == 0) {
            return 0;
        }
        for (int at = 0; at < got;) {
            /* A record has its length in two bytes at offset 4, the length of the name in one byte
               at 7 and the name from 8 on. */
            uint16_t length;
            memcpy(&length, buffer + at + 4, 2);
            /* The lower bound guarantees that the loop moves on, the multiple of 8 keeps the next
               record aligned, and the last test keeps the record inside the bytes received. */
            EXPECT(length >= 16 && length % 8 == 0 && at + length <= got, "record length", length);
            const unsigned name_length = buffer[at + 7];
            const char* name = (const char*)buffer + at + 8;
            /* The stated length must match the first zero byte, so a name cut short or with a zero
               inside is caught. */
            EXPECT(name[name_length] == '\0' && strlen(name) == name_length, "record name", name_length);
            /* Large enough for the longest name: 14 characters of prefix, at most 255 of name, a
               space and the zero make 271. */
            char line[320] = "sample: entry ";
            const size_t prefix = strlen(line);
            memcpy(line + prefix, name, name_length);
            line[prefix + name_length] = ' ';
            line[prefix + name_length + 1] = '\0';
            sample_say_hex(line, length);
            at += length;
            ++*listed;
        }
    }
}

/* An address no mapping holds. */
#define UNMAPPED ((void*)(uintptr_t)8)

/* Every pointer the game hands the file functions is checked: an unmapped
   one is answered with "bad address", and nothing is done. */
static int files_with_bad_pointers(void) {
    unsigned char stat[120];
    int r = sceKernelOpen((const char*)UNMAPPED, O_READ, 0);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "open of an unmapped path", (uint32_t)r);
    r = sceKernelStat((const char*)UNMAPPED, stat);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "stat of an unmapped path", (uint32_t)r);
    /* The path is good here, so the refusal is due to the output address. */
    r = sceKernelStat("greeting.txt", UNMAPPED);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "stat into unmapped memory", (uint32_t)r);
    r = sceKernelRename((const char*)UNMAPPED, "/data/renamed.txt");
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "rename from an unmapped path", (uint32_t)r);
    /* run_files creates this file only later, so the expected answer comes from the bad pointer
       and does not depend on the source being there. */
    r = sceKernelRename("/data/out.txt", (const char*)UNMAPPED);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "rename to an unmapped path", (uint32_t)r);

    const int fd = sceKernelOpen("greeting.txt", O_READ, 0);
    EXPECT(fd >= 0, "open", (uint32_t)fd);
    r = sceKernelFstat(fd, UNMAPPED);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "fstat into unmapped memory", (uint32_t)r);
    /* Must not move the file position; the next read expects the text from its first byte. */
    int64_t got = sceKernelRead(fd, UNMAPPED, 16);
    EXPECT((uint32_t)got == SCE_BAD_ADDRESS, "read into unmapped memory", (uint64_t)got);
    /* A read asks only for what the file holds: 16 bytes fit in a buffer
       whose stated size runs far past the memory behind it. */
    char text[64];
    /* The text is 16 bytes long, so 16 is the most this call may deliver, whatever size it is
       told. */
    got = sceKernelRead(fd, text, 1u << 20);
    EXPECT(got == 16 && memcmp(text, kGreeting, 16) == 0, "read of 1 MiB into 64 bytes", (uint64_t)got);
    EXPECT(sceKernelClose(fd) == 0, "close", (uint32_t)fd);

    const int directory = sceKernelOpen("/app0/assets", O_READ | O_DIRECTORY_ONLY, 0);
    EXPECT(directory >= 0, "open directory", (uint32_t)directory);
    _Alignas(8) unsigned char buffer[1024];
    r = sceKernelGetdirentries(directory, UNMAPPED, (int)sizeof buffer, 0);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "getdirentries into unmapped memory", (uint32_t)r);
    r = sceKernelGetdirentries(directory, buffer, (int)sizeof buffer, (int64_t*)UNMAPPED);
    EXPECT((uint32_t)r == SCE_BAD_ADDRESS, "getdirentries with an unmapped base", (uint32_t)r);
    /* Neither call moved the listing on. */
    int64_t base = -1;
    /* A position of 0 together with at least one record shows that the listing still stands at its
       start. */
    r = sceKernelGetdirentries(directory, buffer, (int)sizeof buffer, &base);
    EXPECT(r > 0 && base == 0, "listing position after bad buffers", (uint64_t)base);
    EXPECT(sceKernelClose(directory) == 0, "close directory", (uint32_t)directory);
    sample_say("sample: bad pointers refused\n");
    return 0;
}

/* Covers bad pointers, standard output, reading and listing under /app0, refused opens, and a
   write to /data that is read back. */
static int run_files(void) {
    if (files_with_bad_pointers() != 0) {
        return FAILED;
    }
    static const char line[] = "sample: said through the guest write path\n";
    /* Descriptor 1 is standard output. The length leaves out the terminating zero, and the whole
       text has to be accepted at once. */
    int64_t wrote = sceKernelWrite(1, line, sizeof line - 1);
    EXPECT(wrote == (int64_t)(sizeof line - 1), "standard output", (uint64_t)wrote);

    /* A relative path is a path under /app0. */
    int fd = sceKernelOpen("greeting.txt", O_READ, 0);
    EXPECT(fd >= 0, "open", (uint32_t)fd);
    unsigned char stat[120];
    int r = sceKernelFstat(fd, stat);
    int64_t size;
    memcpy(&size, stat + STAT_SIZE_AT, sizeof size);
    EXPECT(r == 0 && size == (int64_t)(sizeof kGreeting - 1), "fstat", (uint64_t)size);
    char text[64];
    memset(text, 0, sizeof text);
    /* The buffer is larger than the file, so the call returns the file's length and leaves the
       position at its end. */
    int64_t got = sceKernelRead(fd, text, sizeof text);
    EXPECT(got == (int64_t)(sizeof kGreeting - 1) && memcmp(text, kGreeting, sizeof kGreeting - 1) == 0, "read",
           (uint64_t)got);
    /* The end of the file is reported as 0 bytes, not as an error. */
    got = sceKernelRead(fd, text, sizeof text);
    EXPECT(got == 0, "read at the end", (uint64_t)got);
    EXPECT(sceKernelClose(fd) == 0, "close", (uint32_t)fd);

    r = sceKernelOpen("/nowhere/file", O_READ, 0);
    EXPECT((uint32_t)r == SCE_NO_ENTRY, "open of an unmounted path", (uint32_t)r);
    /* Must be refused at the open, before the truncate flag could empty the file. */
    r = sceKernelOpen("/app0/greeting.txt", O_WRITE | O_TRUNCATE, 0);
    EXPECT((uint32_t)r == SCE_READ_ONLY, "open /app0 for writing", (uint32_t)r);

    const int directory = sceKernelOpen("/app0/assets", O_READ | O_DIRECTORY_ONLY, 0);
    EXPECT(directory >= 0, "open directory", (uint32_t)directory);
    /* The listing takes 512 bytes at least. */
    unsigned char small[511];
    /* One byte below the minimum. say_entries uses the same descriptor afterwards and still has to
       get the listing. */
    r = sceKernelGetdirentries(directory, small, (int)sizeof small, 0);
    EXPECT((uint32_t)r == SCE_INVALID, "getdirentries into 511 bytes", (uint32_t)r);
    int listed = 0;
    if (say_entries(directory, &listed) != 0) {
        return FAILED;
    }
    sample_say_hex("sample: listed entries ", (uint64_t)listed);
    EXPECT(sceKernelClose(directory) == 0, "close directory", (uint32_t)directory);

    /* Truncating removes what an earlier run left, so the read back sees this run's text alone. */
    fd = sceKernelOpen("/data/out.txt", O_WRITE | O_CREATE | O_TRUNCATE, 0644);
    EXPECT(fd >= 0, "create", (uint32_t)fd);
    wrote = sceKernelWrite(fd, kWritten, sizeof kWritten - 1);
    EXPECT(wrote == (int64_t)(sizeof kWritten - 1), "write", (uint64_t)wrote);
    EXPECT(sceKernelClose(fd) == 0, "close written", (uint32_t)fd);
    /* Opened again to read from the start through a new descriptor, after the writing one has been
       closed. */
    fd = sceKernelOpen("/data/out.txt", O_READ, 0);
    EXPECT(fd >= 0, "reopen", (uint32_t)fd);
    memset(text, 0, sizeof text);
    got = sceKernelRead(fd, text, sizeof text);
    EXPECT(got == (int64_t)(sizeof kWritten - 1) && memcmp(text, kWritten, sizeof kWritten - 1) == 0, "read back",
           (uint64_t)got);
    EXPECT(sceKernelClose(fd) == 0, "close reopened", (uint32_t)fd);
    sample_say("sample: files done\n");
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_SAVEDATA
/* The upper half tells which service answered: 0x8096 the user service, 0x80B2 the chunk query and
   0x809F the save data calls. */
#define USER_BAD_ARGUMENT 0x80960005u
#define USER_NO_EVENT 0x80960007u
#define USER_BUFFER_SMALL 0x8096000Au
#define PLAYGO_BAD_CHUNK 0x80B2000Cu
#define SAVE_BAD_ARGUMENT 0x809F0000u
#define SAVE_EXISTS 0x809F0007u
#define SAVE_NOT_FOUND 0x809F0008u
#define SAVE_BUSY 0x809F000Du
#define SAVE_NO_MEMORY 0x809F0012u
/* Size of the save memory block; use_save_memory tests its last bytes, so its offsets are derived
   from this value. */
#define SAVE_MEMORY_BYTES 1024
/* Has to match the search pattern "SAMPLE%" in list_and_read_save. */
#define SAVE_NAME "SAMPLE0001"

static const char kSaveText[] = "progress: chapter 3\n";
static const char kSaveTitle[] = "Sample save";

/* Fetches the initial user, whose number the save data steps need, and checks the name, the login
   event and the language on the way. */
static int sign_in(int32_t* user) {
    EXPECT(sceUserServiceInitialize(0) == 0, "user service", 0);
    EXPECT(sceUserServiceGetInitialUser(user) == 0 && *user == 1, "initial user", (uint32_t)*user);
    char name[16];
    memset(name, 0x7f, sizeof name);
    /* "Player" needs 7 bytes with its zero, so 6 is one too few and 7 in the next call just
       enough. */
    int got = sceUserServiceGetUserName(*user, name, 6);
    EXPECT((uint32_t)got == USER_BUFFER_SMALL, "6-byte name buffer", (uint32_t)got);
    got = sceUserServiceGetUserName(*user, name, 7);
    EXPECT(got == 0 && memcmp(name, "Player", 7) == 0, "user name", (uint32_t)got);
    EXPECT((uint32_t)sceUserServiceGetUserName(2, name, 16) == USER_BAD_ARGUMENT, "other user's name", 2);
    /* The type is preset to 0x55, so the expected 0 has to come from the call. */
    struct sample_user_event event = {0x55, 0};
    got = sceUserServiceGetEvent(&event);
    EXPECT(got == 0 && event.type == 0 && event.user_id == 1, "login event", (uint32_t)got);
    /* The login is reported once; after that the queue is empty. */
    got = sceUserServiceGetEvent(&event);
    EXPECT((uint32_t)got == USER_NO_EVENT, "second event", (uint32_t)got);
    char line[32] = "sample: signed in as ";
    /* Copies the zero as well, so that the next strlen finds the end. The line takes 21 + 6 + 1
       characters and a zero, 29 of its 32 bytes. */
    memcpy(line + strlen(line), name, 7);
    memcpy(line + strlen(line), "\n", 2);
    sample_say(line);
    int32_t language = -1;
    EXPECT(sceSystemServiceParamGetInt(1, &language) == 0, "language", (uint32_t)language);
    sample_say_hex("sample: language ", (uint32_t)language);
    return 0;
}

/* Expects a package with the single chunk 0, so a question about chunk 1 must be refused. */
static int query_playgo(void) {
    uint32_t handle = 0, count = 0;
    uint16_t chunks[8];
    EXPECT(scePlayGoInitialize(0) == 0 && scePlayGoOpen(&handle, 0) == 0 && handle != 0, "playgo open", handle);
    int got = scePlayGoGetChunkId(handle, chunks, 8, &count);
    EXPECT(got == 0 && count == 1 && chunks[0] == 0, "chunk ids", count);
    const uint16_t missing = 1;
    uint8_t locus = 0;
    got = scePlayGoGetLocus(handle, &missing, 1, &locus);
    EXPECT((uint32_t)got == PLAYGO_BAD_CHUNK, "locus of chunk 1", (uint32_t)got);
    sample_say("sample: playgo answered\n");
    return 0;
}

/* Shared by the mounts that name no title. The request is cleared so that unset fields are 0, and
   the result is filled with 0x55 so that a status or path the call does not write stands out. The
   service's code is returned unchecked, as some callers expect a refusal. */
static int mount2(int32_t user, const char* name, uint32_t mode, struct sample_save_mount_result* result) {
    struct sample_save_mount2 request;
    memset(&request, 0, sizeof request);
    request.user_id = user;
    request.name = name;
    request.mode = mode;
    memset(result, 0x55, sizeof *result);
    return sceSaveDataMount2(&request, result);
}

/* Names and titles the console refuses, none of which may reach the host. */
static int refuse_hostile(int32_t user) {
    static const char* const kNames[] = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", /* 32 characters */
        ".hidden", "..", "../escaped", "a/b", "a\\b", "x..y", "",
    };
    static const char* const kTitles[] = {"../ESCAPED", "lower", "ABCDEFGHIJKLMNOP", "AB/CD", "A.B"};
    struct sample_save_mount_result result;
    /* Mode 0x20 is the one write_save uses to create a save, so a name let through here could
       create something. The index is reported to show which entry failed. */
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        const int got = mount2(user, kNames[i], 0x20, &result);
        EXPECT((uint32_t)got == SAVE_BAD_ARGUMENT, "hostile name", i);
    }
    /* Each title is tried for a mount and for a delete with an acceptable name, so the title is
       what has to be refused. */
    for (size_t i = 0; i < sizeof kTitles / sizeof kTitles[0]; ++i) {
        struct sample_save_mount request;
        memset(&request, 0, sizeof request);
        request.user_id = user;
        request.title_id = kTitles[i];
        request.name = "GOOD";
        request.mode = 0x20;
        int got = sceSaveDataMount(&request, &result);
        EXPECT((uint32_t)got == SAVE_BAD_ARGUMENT, "hostile title", i);
        struct sample_save_delete del;
        memset(&del, 0, sizeof del);
        del.user_id = user;
        del.title_id = kTitles[i];
        del.name = "GOOD";
        got = sceSaveDataDelete(&del);
        EXPECT((uint32_t)got == SAVE_BAD_ARGUMENT, "hostile delete title", i);
    }
    /* The save name is good, and a negative user has its own code, different from the one for bad
       names. */
    EXPECT((uint32_t)mount2(-1, SAVE_NAME, 0x20, &result) == 0x809F0011u, "negative user", 0);
    sample_say("sample: hostile names refused\n");
    return 0;
}

/* Creates the save, writes a file and two parameters into it and unmounts it. The later steps read
   back what is stored here. */
static int write_save(int32_t user) {
    struct sample_save_mount_result result;
    int got = mount2(user, SAVE_NAME, 0x20, &result);
    /* Status 1 means that the save was created by this mount; one left over from before would fail
       the check. */
    EXPECT(got == 0 && result.status == 1, "create mount", got ? (uint32_t)got : result.status);
    /* Expects "/savedata" and one more character, 10 in all; the copies of 11 bytes below rely on
       that length. */
    EXPECT(strlen(result.mount_point) == 10 && memcmp(result.mount_point, "/savedata", 9) == 0, "mount point",
           (uint8_t)result.mount_point[9]);
    struct sample_save_mount_result again;
    /* The save is still mounted, so it cannot be mounted a second time. */
    got = mount2(user, SAVE_NAME, 0x20, &again);
    EXPECT((uint32_t)got == SAVE_BUSY, "second mount", (uint32_t)got);

    char path[64];
    memcpy(path, result.mount_point, 11);
    memcpy(path + strlen(path), "/progress.txt", 14);
    /* The same bits as write, create and truncate in the files scenario, whose names are not
       defined in this one. */
    const int fd = sceKernelOpen(path, 0x1 | 0x200 | 0x400, 0644);
    EXPECT(fd >= 0, "create save file", (uint32_t)fd);
    EXPECT(sceKernelWrite(fd, kSaveText, sizeof kSaveText - 1) == (int64_t)(sizeof kSaveText - 1), "write save", 0);
    EXPECT(sceKernelClose(fd) == 0, "close save file", (uint32_t)fd);
    /* The title is stored with its zero, which the comparison in list_and_read_save includes. */
    got = sceSaveDataSetParam(result.mount_point, 1, kSaveTitle, sizeof kSaveTitle);
    EXPECT(got == 0, "set title", (uint32_t)got);
    const uint32_t user_param = 7;
    got = sceSaveDataSetParam(result.mount_point, 4, &user_param, 4);
    EXPECT(got == 0, "set user parameter", (uint32_t)got);
    /* Has to come before the next mount, which would otherwise be refused as busy and not as
       existing. */
    EXPECT(sceSaveDataUmount(result.mount_point) == 0, "unmount", 0);
    got = mount2(user, SAVE_NAME, 0x4, &again);
    EXPECT((uint32_t)got == SAVE_EXISTS, "create-new on an existing save", (uint32_t)got);
    sample_say("sample: save written\n");
    return 0;
}

/* Finds the save by pattern, compares the listed name and parameters with what write_save stored,
   then mounts the save and reads the file. */
static int list_and_read_save(int32_t user) {
    static char names[4][32];
    static uint8_t params[4][1328];
    static uint8_t infos[4][48];
    struct sample_save_search condition;
    memset(&condition, 0, sizeof condition);
    condition.user_id = user;
    /* The percent sign matches any rest of the name. */
    condition.pattern = "SAMPLE%";
    struct sample_save_search_result found;
    memset(&found, 0, sizeof found);
    found.names = names;
    /* Must not exceed the four rows of each array, as the call writes one row for each save it
       lists. */
    found.capacity = 4;
    found.params = &params[0][0];
    found.infos = &infos[0][0];
    int got = sceSaveDataDirNameSearch(&condition, &found);
    EXPECT(got == 0 && found.hits == 1 && found.set == 1, "search", got ? (uint32_t)got : found.hits);
    EXPECT(memcmp(names[0], SAVE_NAME, sizeof SAVE_NAME) == 0, "listed name", (uint8_t)names[0][0]);
    /* The title is at the start of the record and the user parameter at byte 1280. Its value 7
       fits in the lowest byte, which comes first in memory. */
    EXPECT(memcmp(params[0], kSaveTitle, sizeof kSaveTitle) == 0 && params[0][1280] == 7, "listed parameters",
           params[0][1280]);
    sample_say("sample: listed ");
    sample_say(names[0]);
    sample_say("\n");

    struct sample_save_mount_result result;
    got = mount2(user, SAVE_NAME, 0x1, &result);
    /* Status 0 marks a save that was already there, in contrast to the 1 of write_save. */
    EXPECT(got == 0 && result.status == 0, "mount existing", got ? (uint32_t)got : result.status);
    char path[64];
    memcpy(path, result.mount_point, 11);
    memcpy(path + strlen(path), "/progress.txt", 14);
    const int fd = sceKernelOpen(path, 0, 0);
    EXPECT(fd >= 0, "open save file", (uint32_t)fd);
    char text[64] = {0};
    const int64_t read = sceKernelRead(fd, text, sizeof text);
    EXPECT(read == (int64_t)(sizeof kSaveText - 1) && memcmp(text, kSaveText, sizeof kSaveText - 1) == 0,
           "read save back", (uint64_t)read);
    /* The file is closed first, so no descriptor is open in the save when it is unmounted. */
    EXPECT(sceKernelClose(fd) == 0 && sceSaveDataUmount(result.mount_point) == 0, "close and unmount", 0);
    sample_say("sample: save read back\n");
    return 0;
}

/* Tests a small block kept for each user apart from the mounted saves, at its very end and one
   byte beyond. */
static int use_save_memory(int32_t user) {
    char bytes[8] = {0};
    int got = sceSaveDataGetSaveDataMemory(user, bytes, 4, 0);
    EXPECT((uint32_t)got == SAVE_NO_MEMORY, "memory before set-up", (uint32_t)got);
    EXPECT(sceSaveDataSetupSaveDataMemory(user, SAVE_MEMORY_BYTES, 0) == 0, "memory set-up", 0);
    /* Two bytes at offset 1023 would end at 1025, past the 1024 available, so the write must be
       refused. */
    got = sceSaveDataSetSaveDataMemory(user, "xy", 2, SAVE_MEMORY_BYTES - 1);
    EXPECT((uint32_t)got == SAVE_BAD_ARGUMENT, "write across the end", (uint32_t)got);
    /* Four bytes at offset 1020 end exactly at 1024 and are the last that fit. */
    got = sceSaveDataSetSaveDataMemory(user, "memo", 4, SAVE_MEMORY_BYTES - 4);
    EXPECT(got == 0, "write at the end", (uint32_t)got);
    got = sceSaveDataGetSaveDataMemory(user, bytes, 4, SAVE_MEMORY_BYTES - 4);
    EXPECT(got == 0 && memcmp(bytes, "memo", 4) == 0, "read memory back", (uint32_t)got);
    sample_say("sample: save memory used\n");
    return 0;
}

static int delete_save(int32_t user) {
    struct sample_save_delete request;
    memset(&request, 0, sizeof request);
    request.user_id = user;
    request.name = SAVE_NAME;
    int got = sceSaveDataDelete(&request);
    EXPECT(got == 0, "delete", (uint32_t)got);
    /* The second delete shows that the first one really removed the save and did not merely report
       success. */
    got = sceSaveDataDelete(&request);
    EXPECT((uint32_t)got == SAVE_NOT_FOUND, "delete again", (uint32_t)got);
    struct sample_save_mount_result result;
    got = mount2(user, SAVE_NAME, 0, &result);
    EXPECT((uint32_t)got == SAVE_NOT_FOUND, "mount deleted", (uint32_t)got);
    sample_say("sample: save deleted\n");
    return 0;
}

/* The steps build on each other: the user comes from sign_in, and the save written by write_save
   is listed, read and finally deleted. Deleting it last lets the next run see its create mount
   report status 1 again. The first failure is kept in failed, and the steps behind it are skipped. */
static int run_savedata(void) {
    int32_t user = 0;
    int failed = sign_in(&user);
    failed = failed ? failed : query_playgo();
    EXPECT(sceSaveDataInitialize3(0) == 0, "save data initialize", 0);
    failed = failed ? failed : refuse_hostile(user);
    failed = failed ? failed : write_save(user);
    failed = failed ? failed : list_and_read_save(user);
    failed = failed ? failed : use_save_memory(user);
    failed = failed ? failed : delete_save(user);
    if (failed) {
        return failed;
    }
    EXPECT(sceSaveDataTerminate() == 0, "save data terminate", 0);
    return 0;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_SYSTEM_PARAM
static int run_system_param(void) {
    int32_t value = 0;
    sample_say("sample: asking for system parameter 6\n");
    /* The result is not looked at, since the scenario does not expect this call to return. */
    sceSystemServiceParamGetInt(6, &value);
    /* Coming back at all counts as a failure, whatever the call answered. */
    return FAILED;
}
#endif

/* Returns 0 when the chosen run function passes. A scenario that has no branch here gets 0 as
   well, without any check having run. */
int scenario_services(void) {
#if SAMPLE_SCENARIO == SCENARIO_THREADS
    return run_threads();
#elif SAMPLE_SCENARIO == SCENARIO_MAIN_EXIT
    return run_main_exit();
#elif SAMPLE_SCENARIO == SCENARIO_MEMORY
    return run_memory();
#elif SAMPLE_SCENARIO == SCENARIO_TIME
    return run_time();
#elif SAMPLE_SCENARIO == SCENARIO_SYNC
    return run_sync();
#elif SAMPLE_SCENARIO == SCENARIO_BAD_ARGUMENTS
    return run_bad_arguments();
#elif SAMPLE_SCENARIO == SCENARIO_FILES
    return run_files();
#elif SAMPLE_SCENARIO == SCENARIO_SAVEDATA
    return run_savedata();
#elif SAMPLE_SCENARIO == SCENARIO_SYSTEM_PARAM
    return run_system_param();
#else
    return 0;
#endif
}
