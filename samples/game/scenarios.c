/* How the game ends once its checks have passed, one way per build variant
   (SAMPLE_SCENARIO, game.h). The lines it prints start with "sample: ". */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_NORMAL || SAMPLE_SCENARIO == SCENARIO_TRAP
/* Not static and never inlined, so that the call site has a symbol range of
   its own; the result is used, so the call is not a tail jump and the return
   address stays inside this function. */
__attribute__((noinline)) long sample_call_unsupported(uint64_t argument) {
    return sceSampleNotAFunction(argument) + 1;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_EXIT7
/* Two modules' handles (their __dso_handle), and handlers that say who they
   are: plain ones (atexit) and ones that print their argument (__cxa_atexit). */
static char module_one, module_two;
static char line_b[] = "sample: handler B\n";
static char line_c[] = "sample: handler C\n";
static char line_d[] = "sample: handler D\n";
static char line_e[] = "sample: handler E\n";

static void handler_a(void) { sample_say("sample: handler A\n"); }
static void handler_f(void) { sample_say("sample: handler F\n"); }
static void handler_g(void) { sample_say("sample: handler G\n"); }
static void say_argument(void* line) { sample_say(line); }

/* Registers a handler of its own module while __cxa_finalize runs. */
static void handler_d(void* line) {
    sample_say(line);
    __cxa_atexit(say_argument, line_e, &module_one);
}

/* Registers a plain handler while exit runs the handlers. */
static void handler_c(void* line) {
    sample_say(line);
    atexit(handler_g);
}

/* Registered oldest first: A, B (one), C (two), D (one), F. Finalizing module
   one runs D, E (added by D), B; exit then runs F, C, G (added by C), A and
   the handlers registered before. */
static int end_with_exit7(void) {
    if (atexit(handler_a) != 0 || __cxa_atexit(say_argument, line_b, &module_one) != 0 ||
        __cxa_atexit(handler_c, line_c, &module_two) != 0 || __cxa_atexit(handler_d, line_d, &module_one) != 0 ||
        atexit(handler_f) != 0) {
        return 100 + CHECK_ATEXIT;
    }
    __cxa_finalize(&module_one);
    sample_say("sample: module one finalized\n");
    exit(7);
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_GUARD
static uint64_t looping_guard;
static int looping_object;
/* Builds the object from itself: the guard is still held by this thread. */
static int build_looping(void) { return sample_static(&looping_guard, &looping_object, build_looping) + 1; }
#endif

/* The faulting and waiting scenarios run from assembly, so that each
   instruction that the runtime's reports name sits at a global label of its
   own (hidden: the game does not export them). */

#if SAMPLE_SCENARIO == SCENARIO_INT3
__attribute__((visibility("hidden"))) void sample_int3(void);
__asm__(".text\n"
        ".globl sample_int3, sample_int3_site\n"
        ".hidden sample_int3, sample_int3_site\n"
        ".type sample_int3, @function\n"
        "sample_int3:\n"
        "sample_int3_site:\n"
        "    int3\n"
        "    ret\n"
        ".size sample_int3, . - sample_int3\n");
#endif

#if SAMPLE_SCENARIO == SCENARIO_UD2
__attribute__((visibility("hidden"))) void sample_ud2(void);
__asm__(".text\n"
        ".globl sample_ud2, sample_ud2_site\n"
        ".hidden sample_ud2, sample_ud2_site\n"
        ".type sample_ud2, @function\n"
        "sample_ud2:\n"
        "sample_ud2_site:\n"
        "    ud2\n"
        ".size sample_ud2, . - sample_ud2\n");
#endif

#if SAMPLE_SCENARIO == SCENARIO_NO_DATA
/* Reads the import's first word through its GOT entry, as compiled code does. */
__attribute__((visibility("hidden"))) uint64_t sample_read_no_data(void);
__asm__(".text\n"
        ".globl sample_read_no_data, sample_no_data_site\n"
        ".hidden sample_read_no_data, sample_no_data_site\n"
        ".type sample_read_no_data, @function\n"
        "sample_read_no_data:\n"
        "    movq sceSampleNoData@GOTPCREL(%rip), %rax\n"
        "sample_no_data_site:\n"
        "    movq (%rax), %rax\n"
        "    ret\n"
        ".size sample_read_no_data, . - sample_read_no_data\n");
#endif

#if SAMPLE_SCENARIO == SCENARIO_SPIN
#define SAMPLE_STRING(x) #x
#define SAMPLE_VALUE(x) SAMPLE_STRING(x)
/* Two frames with frame pointers, so that the thread dump's walk has one to
   follow: the inner one spins with SAMPLE_SPIN_MARKER in rdi; its return
   address in the outer one is sample_spin_return. */
__attribute__((visibility("hidden"))) void sample_spin(void);
__asm__(".text\n"
        ".globl sample_spin, sample_spin_return, sample_spin_site\n"
        ".hidden sample_spin, sample_spin_return, sample_spin_site\n"
        ".type sample_spin, @function\n"
        "sample_spin:\n"
        "    push %rbp\n"
        "    mov %rsp, %rbp\n"
        "    call sample_spin_inner\n"
        "sample_spin_return:\n"
        "    pop %rbp\n"
        "    ret\n"
        ".size sample_spin, . - sample_spin\n"
        ".type sample_spin_inner, @function\n"
        "sample_spin_inner:\n"
        "    push %rbp\n"
        "    mov %rsp, %rbp\n"
        "    mov $" SAMPLE_VALUE(SAMPLE_SPIN_MARKER) ", %edi\n"
        "sample_spin_site:\n"
        "    jmp sample_spin_site\n"
        ".size sample_spin_inner, . - sample_spin_inner\n");

static long sample_gettid(void) {
    long tid;
    __asm__ volatile("syscall" : "=a"(tid) : "0"(186L /* gettid */) : "rcx", "r11", "memory");
    return tid;
}
#endif

#if SAMPLE_SCENARIO == SCENARIO_SLEEP
/* The kernel's own sleep functions may not be bound, so the game sleeps with
   the system call; sample_sleep_return follows the syscall instruction. */
__attribute__((visibility("hidden"))) long sample_nanosleep(const struct sample_timespec* request,
                                                         struct sample_timespec* remaining);
__asm__(".text\n"
        ".globl sample_nanosleep, sample_sleep_return\n"
        ".hidden sample_nanosleep, sample_sleep_return\n"
        ".type sample_nanosleep, @function\n"
        "sample_nanosleep:\n"
        "    mov $35, %eax\n" /* nanosleep */
        "    syscall\n"
        "sample_sleep_return:\n"
        "    ret\n"
        ".size sample_nanosleep, . - sample_nanosleep\n");

static void sleep_two_seconds(void) {
    struct sample_timespec request = {2, 0}, remaining = {0, 0};
    while (sample_nanosleep(&request, &remaining) == -4 /* -EINTR */) {
        request = remaining;
    }
}
#endif

int scenario_finish(void) {
#if SAMPLE_SCENARIO == SCENARIO_EXIT7
    return end_with_exit7();
#elif SAMPLE_SCENARIO == SCENARIO_TRAP
    sample_call_unsupported(SAMPLE_TRAP_ARGUMENT);
    return 100 + CHECK_SCENARIO;
#elif SAMPLE_SCENARIO == SCENARIO_GUARD
    sample_say("sample: re-entering a static initializer\n");
    sample_static(&looping_guard, &looping_object, build_looping);
    return 100 + CHECK_SCENARIO;
#elif SAMPLE_SCENARIO == SCENARIO_INT3
    sample_int3();
    return 100 + CHECK_SCENARIO;
#elif SAMPLE_SCENARIO == SCENARIO_UD2
    sample_ud2();
    return 100 + CHECK_SCENARIO;
#elif SAMPLE_SCENARIO == SCENARIO_NO_DATA
    sample_say_hex("sample: reading unbound data at ", (uint64_t)(uintptr_t)&sceSampleNoData);
    sample_read_no_data();
    return 100 + CHECK_SCENARIO;
#elif SAMPLE_SCENARIO == SCENARIO_SPIN
    sample_say_hex("sample: spinning on thread ", (uint64_t)sample_gettid());
    sample_spin();
    return 100 + CHECK_SCENARIO;
#elif SAMPLE_SCENARIO == SCENARIO_ISA || SAMPLE_SCENARIO == SCENARIO_ISA_F16C || SAMPLE_SCENARIO == SCENARIO_PATCHES
    int failed = SAMPLE_SCENARIO == SCENARIO_PATCHES ? scenario_patches() : scenario_isa();
    if (failed) {
        return failed;
    }
    sample_say("sample: all checks passed\n");
    return 0;
#elif SAMPLE_SCENARIO == SCENARIO_NGS2
    int failed = scenario_ngs2();
    if (failed) {
        return failed;
    }
    sample_say("sample: all checks passed\n");
    return 0;
#elif SAMPLE_SCENARIO == SCENARIO_PAD || SAMPLE_SCENARIO == SCENARIO_FONT || SAMPLE_SCENARIO == SCENARIO_AJM || \
    SAMPLE_SCENARIO == SCENARIO_ONLINE || SAMPLE_DRAWS_PICTURE || SAMPLE_SCENARIO == SCENARIO_SCENE
    int failed = SAMPLE_SCENARIO == SCENARIO_PAD      ? scenario_pad()
                 : SAMPLE_SCENARIO == SCENARIO_FONT   ? scenario_font()
                 : SAMPLE_SCENARIO == SCENARIO_AJM    ? scenario_ajm()
                 : SAMPLE_SCENARIO == SCENARIO_ONLINE ? scenario_online()
                                                      : scenario_graphics();
    if (failed) {
        return failed;
    }
    sample_say("sample: all checks passed\n");
    return 0;
#elif SAMPLE_SCENARIO >= SCENARIO_HOSTILE_DCB && SAMPLE_SCENARIO <= SCENARIO_HOSTILE_MODE
    int failed = scenario_hostile();
    if (failed) {
        return failed;
    }
    sample_say("sample: all checks passed\n");
    return 0;
#elif SAMPLE_SCENARIO >= SCENARIO_THREADS
    int failed = scenario_services();
    if (failed) {
        return failed;
    }
    sample_say("sample: all checks passed\n");
    return 0;
#else
#if SAMPLE_SCENARIO == SCENARIO_SLEEP
    sleep_two_seconds();
    sample_say("sample: slept 2 s\n");
#endif
#if SAMPLE_SCENARIO == SCENARIO_NORMAL
    /* An import that nothing binds does not stop a game that never calls it. */
    int never = 0;
    LAUNDER(never);
    if (never) {
        sample_call_unsupported(0);
    }
#endif
    sample_say("sample: all checks passed\n");
    return 0;
#endif
}
