/*
 * Answers the guest's small process services: identity, signal bookkeeping, resource usage, module
 * stubs and the ways to end. The kernel binding table at the bottom pairs guest import names with
 * the functions here and with those of the time, sysctl and thread-key code. Failures come back in
 * two styles that must not be mixed: some functions return a kernel_error code, while the
 * POSIX-like ones return -1 and leave the reason in the guest errno through set_guest_errno.
 * Signal handlers and masks are kept so that the guest can read them back, but nothing reaches the
 * host. The process-ending calls meet in end_with_report.
 */
#include "kernel_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime_interface.h"
#include "guest_thread.h"
#include "binding_table.h"
#include "kernel_time.h"
#include "sysctl.h"
#include "thread_specific.h"
#include "stop.h"

namespace {

// Valid guest signal numbers are 1 to 127; slot 0 exists but is never used, so a number indexes
// the table directly.
constexpr int kSignals = 128;
constexpr std::size_t kRusageBytes = 144;

// Writable arrays, because get_argv hands the guest plain char pointers. The list ends in null,
// and get_argc must agree with the one name before it.
char program_name[] = "eboot.bin";
char* guest_argv[] = {program_name, nullptr};

// Recorded only; the host's handlers stay as they are.
std::atomic<void*> signal_handlers[kSignals];
// 128 bits held as four words, one mask for each host thread, starting with no bit set.
thread_local u32 signal_mask[4];

// The report has to come first, since runtime_stop_game does not come back.
[[noreturn]] void end_with_report(int status) {
    runtime_report();
    runtime_stop_game(status);
}

} // namespace

// Expects a number already in the console's numbering; a host errno must go through
// runtime_guest_errno first, as guest_getrusage does.
void set_guest_errno(int guest_number) {
    *runtime_errno() = static_cast<u32>(guest_number);
}

// 16 KiB, the page size that the guest memory interface also works in.
extern "C" int get_pagesize() { return 16384; }
extern "C" int get_pid() { return 1000; }
extern "C" int get_argc() { return 1; }
extern "C" char** get_argv() { return guest_argv; }
// Reports success without pinning anything.
extern "C" int kernel_mlock(const void*, u64) { return 0; }
extern "C" int is_signal_return() { return 0; }
extern "C" int elf_phdr_match_addr(const void*, u64) { return 0; }
extern "C" void pthread_cxa_finalize(void*) {}

// Flags are judged before the pointer, so flags 3 with a null info gives einval, not efault. With
// acceptable arguments the answer is esrch whatever the address, and info is left unwritten.
extern "C" s32 module_info_from_addr(u64, s32 flags, void* info) {
    if (flags > 2) {
        return kernel_error::einval;
    }
    return info ? kernel_error::esrch : kernel_error::efault;
}

extern "C" s32 stop_unload_module(s32 handle) {
    std::printf("Runtime: sceKernelStopUnloadModule(%d): no such module\n", handle);
    return kernel_error::esrch;
}

extern "C" int print_backtrace() {
    std::fprintf(stderr, "Runtime: guest requested a backtrace (not available)\n");
    return 0;
}

extern "C" void* guest_signal(int number, void* handler) {
    if (number < 1 || number >= kSignals) {
        set_guest_errno(bsd_errno::einval);
        return reinterpret_cast<void*>(-1);
    }
    // The swap is atomic, so two threads setting the same signal each get back the handler they
    // really replaced. The first caller for a number gets null, as the table starts zeroed.
    void* previous = signal_handlers[number].exchange(handler);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n", number);
    return previous;
}

extern "C" int guest_sigprocmask(int how, const u32* set, u32* old_set) {
    // Copied out before the update, so the caller receives the mask as it was; this happens even
    // when how turns out to be invalid.
    if (old_set) {
        std::memcpy(old_set, signal_mask, sizeof signal_mask);
    }
    // A null set is a pure query, and how is not looked at.
    if (!set) {
        return 0;
    }
    // Works one word at a time: with 0x5 recorded and 0x1 in set, how 2 leaves 0x4. A bad how is
    // caught on the first word, before any word has changed.
    for (int i = 0; i < 4; ++i) {
        switch (how) {
        case 1:
            signal_mask[i] |= set[i];
            break;
        case 2:
            signal_mask[i] &= ~set[i];
            break;
        case 3:
            signal_mask[i] = set[i];
            break;
        default:
            set_guest_errno(bsd_errno::einval);
            return -1;
        }
    }
    return 0;
}

extern "C" int guest_sigfillset(u32* set) {
    if (!set) {
        set_guest_errno(bsd_errno::einval);
        return -1;
    }
    // 16 bytes are the four u32 of a guest mask; the caller must supply all of them.
    std::memset(set, 0xff, 16);
    return 0;
}

extern "C" int guest_sigemptyset(u32* set) {
    if (!set) {
        set_guest_errno(bsd_errno::einval);
        return -1;
    }
    std::memset(set, 0, 16);
    return 0;
}

extern "C" int guest_getrusage(int who, void* out) {
    // The two accepted values go to the host call unchanged; on Linux 0 is the whole process and 1
    // the calling thread.
    if ((who != 0 && who != 1) || !out) {
        set_guest_errno(bsd_errno::einval);
        return -1;
    }
    rusage usage{};
    if (getrusage(who, &usage) != 0) {
        set_guest_errno(runtime_guest_errno(errno));
        return -1;
    }
    const s64 times[4] = {usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, usage.ru_stime.tv_sec,
                          usage.ru_stime.tv_usec};
    // Clears all 144 bytes and then lays the four 8-byte times over the first 32, so the remaining
    // 112 read as zero. The order matters, and a failed host call returns earlier with out
    // untouched.
    std::memset(out, 0, kRusageBytes);
    std::memcpy(out, times, sizeof times);
    return 0;
}

extern "C" void hard_exit(int status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    end_with_report(status);
}

// The code and argument survive only in the message; the process ends with the gpu exit status,
// not with the guest's code.
extern "C" void raise_exception(u32 code, u64 argument) {
    std::fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                 static_cast<unsigned long long>(argument));
    end_with_report(static_cast<int>(exit_status::gpu));
}

extern "C" void unwind_resume() {
    std::fprintf(stderr,
                 "STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not supported\n");
    end_with_report(static_cast<int>(exit_status::gpu));
}

namespace {

// First match wins. Ten of these names have no import name and are never
// bound; they stay so the table says what the kernel would offer.
const runtime_binding kKernelBindings[] = {
    KW_BIND("sceKernelClockGettime", kernel_clock_gettime),
    KW_BIND("clock_gettime", posix_clock_gettime),
    KW_BIND("clock_getres", posix_clock_getres),
    KW_BIND("sceKernelGetProcessTime", process_time),
    KW_BIND("sceKernelGetProcessTimeCounter", process_time_counter),
    KW_BIND("sceKernelGetProcessTimeCounterFrequency", process_time_frequency),
    KW_BIND("sceKernelReadTsc", read_tsc),
    KW_BIND("sceKernelGetTscFrequency", tsc_frequency),
    KW_BIND("sceKernelGettimezone", kernel_gettimezone),
    KW_BIND("gettimeofday", posix_gettimeofday),
    KW_BIND("sceKernelGettimeofday", kernel_gettimeofday),
    KW_BIND("time", posix_time),
    KW_BIND("sceKernelUsleep", kernel_usleep),
    KW_BIND("sceKernelSleep", kernel_sleep),
    KW_BIND("usleep", posix_usleep),
    KW_BIND("sleep", posix_sleep),
    KW_BIND("nanosleep", posix_nanosleep),
    KW_BIND("sceKernelNanosleep", kernel_nanosleep),
    KW_BIND("sched_yield", yield),
    KW_BIND("getpagesize", get_pagesize),
    KW_BIND("getpid", get_pid),
    KW_BIND("getargc", get_argc),
    KW_BIND("getargv", get_argv),
    KW_BIND("_exit", hard_exit),
    KW_BIND("sceKernelDebugRaiseException", raise_exception),
    KW_BIND("sceKernelDebugRaiseExceptionOnReleaseMode", raise_exception),
    KW_BIND("sceKernelPrintBacktraceWithModuleInfo", print_backtrace),
    KW_BIND("sceKernelStopUnloadModule", stop_unload_module),
    KW_BIND("sceKernelGetModuleInfoFromAddr", module_info_from_addr),
    KW_BIND("sceKernelMlock", kernel_mlock),
    KW_BIND("__elf_phdr_match_addr", elf_phdr_match_addr),
    KW_BIND("_is_signal_return", is_signal_return),
    KW_BIND("__pthread_cxa_finalize", pthread_cxa_finalize),
    KW_BIND("sigreturn", unwind_resume),
    KW_BIND("__Ux86_64_setcontext", unwind_resume),
    KW_BIND("getrusage", guest_getrusage),
    KW_BIND("sysctl", guest_sysctl),
    KW_BIND("signal", guest_signal),
    KW_BIND("sigprocmask", guest_sigprocmask),
    KW_BIND("_sigprocmask", guest_sigprocmask),
    KW_BIND("sigfillset", guest_sigfillset),
    KW_BIND("sigemptyset", guest_sigemptyset),
    KW_BIND("scePthreadOnce", thread_once),
    KW_BIND("pthread_once", posix_once),
    KW_BIND("scePthreadKeyCreate", key_create),
    KW_BIND("scePthreadKeyDelete", key_delete),
    KW_BIND("scePthreadSetspecific", key_set),
    KW_BIND("scePthreadGetspecific", key_get),
    KW_BIND("pthread_key_create", posix_key_create),
    KW_BIND("pthread_key_delete", posix_key_delete),
    KW_BIND("pthread_setspecific", posix_key_set),
    KW_BIND("pthread_getspecific", key_get),
};
// Adding or removing a row must change this count with it, or the build stops.
static_assert(std::size(kKernelBindings) == 52);

} // namespace

KW_BINDINGS(kernel, kKernelBindings)
