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
#else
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
