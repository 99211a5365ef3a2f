/*
 * Checks the process side of the guest kernel: error numbers, sysctl, signals, identity, resource
 * usage, the ways a process ends, and the table that binds import names to functions. Calls that
 * merely return a value are tested in place. Calls that end the process, print, or change signal
 * state run in a child, whose exit status and output are then compared. Failing guest calls return
 * -1 and leave the guest's number in runtime_errno, so tests reset that before the call they
 * check.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "exit_report.h"
#include "guest_thread.h"
#include "import_names.h"
#include "kernel_process.h"
#include "kernel_time.h"
#include "process.h"
#include "sysctl.h"
#include "thread_specific.h"

namespace {

// The exit report as start-up installs it.
const bool report_installed = (exit_report_install(), true);

using kwtest::Result;
using kwtest::run_in_child;

// --- Error numbers ------------------------------------------------------------------

TEST(GuestErrno, HostNumbersBecomeConsoleNumbers) {
    // Host number first, the guest's second. Some swap places: 11 becomes 35 and 35 becomes 11, so
    // passing a number through unchanged would turn one error into another.
    const std::map<int, int> moved = {{11, 35}, {35, 11}, {36, 63}, {38, 78}, {39, 66},
                                      {40, 62}, {75, 84}, {110, 60}, {125, 85}};
    // Starts below zero and goes well past the listed numbers to cover the fallback too.
    for (int host = -3; host <= 200; ++host) {
        // Whatever is neither kept nor moved becomes 5, the I/O error. This goes for negative
        // numbers and for gaps such as 15, 26 and 33.
        int expected = 5;
        if ((host >= 0 && host <= 10) || (host >= 12 && host <= 14) || (host >= 16 && host <= 25) ||
            (host >= 27 && host <= 32) || host == 34) {
            expected = host;
        } else if (moved.contains(host)) {
            expected = moved.at(host);
        }
        EXPECT_EQ(runtime_guest_errno(host), expected) << "host " << host;
    }
    EXPECT_EQ(runtime_guest_errno(EAGAIN), 35);
    EXPECT_EQ(runtime_guest_errno(ETIMEDOUT), 60);
    // A huge number must get the fallback as well, and not index past the end of a table.
    EXPECT_EQ(runtime_guest_errno(0x7fffffff), 5);
}

// --- sysctl ----------------------------------------------------------------------------

struct sysctl_case {
    const char* what;
    std::vector<s32> name;
    std::size_t buffer; // bytes offered; 0 means no old pointer
    // When false, a null length pointer is passed and the length field below is not compared.
    bool with_length;
    bool with_new;
    int result;
    u32 error;           // guest errno when result is -1
    std::size_t length;  // the length afterwards
    long long value;     // the u32 stored, or -1 for none
};

TEST(Sysctl, SupportedNamesAndTheirErrors) {
    // A buffer that is too small fails with 12 and keeps the length as it was. A null buffer with
    // a length is a size query and gets 4, but for the random bytes it is refused with 22.
    const sysctl_case cases[] = {
        {"page size", {6, 7}, 4, true, false, 0, 0, 4, 16384},
        {"page size, large buffer", {6, 7}, 8, true, false, 0, 0, 4, 16384},
        {"page size, 2-byte buffer", {6, 7}, 2, true, false, -1, 12, 2, -1},
        {"page size, size query", {6, 7}, 0, true, false, 0, 0, 4, -1},
        {"page size, no length", {6, 7}, 4, false, false, -1, 22, 0, -1},
        {"processors", {6, 3}, 4, true, false, 0, 0, 4, 7},
        {"processors, 3-byte buffer", {6, 3}, 3, true, false, -1, 12, 3, -1},
        {"a new value", {6, 7}, 4, true, true, -1, 22, 4, -1},
        {"one element", {6}, 4, true, false, -1, 22, 4, -1},
        {"no element", {}, 4, true, false, -1, 22, 4, -1},
        {"random, no buffer", {1, 37}, 0, true, false, -1, 22, 0, -1},
        {"random, no length", {1, 37}, 8, false, false, -1, 22, 0, -1},
    };
    for (const sysctl_case& c : cases) {
        SCOPED_TRACE(c.what);
        u8 buffer[8];
        // The pattern makes a stray write visible, both beyond a stored u32 and in a buffer that
        // should stay untouched.
        std::memset(buffer, 0xAA, sizeof buffer);
        // Goes in as the bytes offered and comes back as the bytes used: 8 offered for the page
        // size come back as 4.
        std::size_t length = c.buffer;
        const int new_value = 1;
        *runtime_errno() = 0;
        // The case with no element passes a null name with a count of 0, which must give an error
        // and not a crash.
        const int result = guest_sysctl(c.name.empty() ? nullptr : c.name.data(), static_cast<u32>(c.name.size()),
                                        c.buffer ? buffer : nullptr, c.with_length ? &length : nullptr,
                                        c.with_new ? &new_value : nullptr);
        EXPECT_EQ(result, c.result);
        if (result != 0) {
            EXPECT_EQ(*runtime_errno(), c.error);
        }
        if (c.with_length) {
            EXPECT_EQ(length, c.length);
        }
        if (c.value >= 0) {
            u32 stored = 0;
            std::memcpy(&stored, buffer, 4);
            EXPECT_EQ(stored, static_cast<u32>(c.value));
            EXPECT_EQ(buffer[4], 0xAA); // nothing beyond the u32
        } else if (c.buffer) {
            EXPECT_EQ(buffer[0], 0xAA);
        }
    }
}

TEST(Sysctl, RandomBytesFillTheWholeBuffer) {
    const s32 name[] = {1, 37};
    std::vector<u8> a(4096, 0), b(4096, 0);
    // Asks for 4095 of the 4096 bytes, so the last one must keep its zero.
    std::size_t length = a.size() - 1;
    ASSERT_EQ(guest_sysctl(name, 2, a.data(), &length, nullptr), 0);
    length = b.size() - 1;
    ASSERT_EQ(guest_sysctl(name, 2, b.data(), &length, nullptr), 0);
    EXPECT_EQ(length, b.size() - 1);
    // Two runs of 4095 random bytes are practically never equal, so equality would mean constant
    // or repeated output.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.back(), 0); // only the asked bytes
    int zeros = 0;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        zeros += a[i] == 0;
    }
    // The vector starts out as zeros, so a fill that stops early leaves a long run of them. Random
    // data has about 4095 / 256, or 16.
    EXPECT_LT(zeros, 64); // about 16 expected
}

TEST(Sysctl, AnUnknownNameStopsTheProcess) {
    // At most eight elements are printed, so the last case, with ten, ends at 8.
    const struct {
        std::vector<s32> name;
        const char* line;
    } cases[] = {
        {{1, 2}, "STOP: unsupported sysctl mib 1 2\n"},
        {{6, 8, -1}, "STOP: unsupported sysctl mib 6 8 -1\n"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "STOP: unsupported sysctl mib 1 2 3 4 5 6 7 8\n"},
    };
    for (const auto& c : cases) {
        // The call never returns for these names. Status 21 comes from the stop itself, since the
        // lambda would end with 0.
        const Result r = run_in_child([&] {
            std::size_t length = 4;
            u32 value = 0;
            guest_sysctl(c.name.data(), static_cast<u32>(c.name.size()), &value, &length, nullptr);
            return 0;
        });
        EXPECT_EQ(r.status, 21);
        EXPECT_EQ(r.err, c.line);
    }
}

// --- Signals -----------------------------------------------------------------------------

void handler_a(int) {}
void handler_b(int) {}

// Each accepted call returns the handler recorded before it, null at first. Signals 1 to 127 are
// the range suggested by the edges tried here: 127 is accepted, 0 and 128 are refused.
TEST(Signals, HandlersAreRecordedOnly) {
    const Result r = run_in_child([] {
        void* const a = reinterpret_cast<void*>(&handler_a);
        void* const b = reinterpret_cast<void*>(&handler_b);
        const bool first = guest_signal(11, a) == nullptr;
        const bool second = guest_signal(11, b) == a;
        const bool highest = guest_signal(127, a) == nullptr;
        *runtime_errno() = 0;
        const bool zero = guest_signal(0, a) == reinterpret_cast<void*>(-1);
        // Read at once, because the next refused call may set the number again.
        const u32 error = *runtime_errno();
        const bool too_high = guest_signal(128, a) == reinterpret_cast<void*>(-1);
        std::printf("%d %d %d %d %u %d\n", first, second, highest, zero, error, too_high);
        return 0;
    });
    // One line for each accepted call, also when it replaces a handler. The refused calls print
    // nothing.
    EXPECT_EQ(r.out, "Runtime: guest signal(11) handler recorded (host signals are not forwarded)\n"
                     "Runtime: guest signal(11) handler recorded (host signals are not forwarded)\n"
                     "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n"
                     "1 1 1 1 22 1\n");
}

TEST(Signals, TheMaskIsKeptPerThread) {
    const Result r = run_in_child([] {
        // The mask is 128 bits in four words. The old mask starts as nines, so the zeros printed
        // first prove that it was written.
        u32 set[4] = {0x5, 0, 0, 0x80000000u}, old[4] = {9, 9, 9, 9};
        // The first argument selects the change: 1 adds the set, 2 removes it, 3 replaces the
        // mask. The old mask is the one from before the change.
        guest_sigprocmask(1, set, old);
        std::printf("%x %x %x %x|", old[0], old[1], old[2], old[3]);
        const u32 remove[4] = {0x4, 0, 0, 0};
        // Clears bit 0x4 from 0x5 and leaves 0x1. The highest bit of the last word is not in the
        // set and stays.
        guest_sigprocmask(2, remove, old);
        // With a null set nothing changes, so this only reads the mask back.
        guest_sigprocmask(1, nullptr, old);
        std::printf("%x %x %x %x|", old[0], old[1], old[2], old[3]);
        guest_sigfillset(set);
        guest_sigprocmask(3, set, nullptr);
        guest_sigprocmask(3, nullptr, old);
        std::printf("%x %x|", old[0], old[3]);
        *runtime_errno() = 0;
        // There is no fourth way to change the mask, so this fails with 22.
        const int bad_how = guest_sigprocmask(4, set, nullptr);
        std::printf("%d %u|", bad_how, *runtime_errno());
        std::printf("%d %d|", guest_sigfillset(nullptr), guest_sigemptyset(nullptr));
        guest_sigemptyset(set);
        std::printf("%x %x\n", set[0], set[3]);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 0 0|1 0 0 80000000|ffffffff ffffffff|-1 22|-1 -1|0 0\n");
}

// --- Resource usage, identity and stubs ---------------------------------------------------

TEST(ProcessIdentity, FixedValuesAndStubs) {
    EXPECT_EQ(get_pagesize(), 16384);
    EXPECT_EQ(get_pid(), 1000);
    EXPECT_EQ(get_argc(), 1);
    char** argv = get_argv();
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[0], "eboot.bin");
    EXPECT_EQ(argv[1], nullptr);
    EXPECT_EQ(kernel_mlock(nullptr, 4096), 0);
    EXPECT_EQ(is_signal_return(), 0);
    EXPECT_EQ(elf_phdr_match_addr(nullptr, 0), 0);
    pthread_cxa_finalize(nullptr);
    u8 info[64];
    // The low part of these codes is an error number: 0x16 is 22 for a bad second argument, 3
    // means no such module, and 0x0E is 14 for a null result pointer.
    EXPECT_EQ(module_info_from_addr(0x1000, 3, info), static_cast<s32>(0x80020016));
    EXPECT_EQ(module_info_from_addr(0x1000, 2, info), static_cast<s32>(0x80020003));
    EXPECT_EQ(module_info_from_addr(0x1000, 0, nullptr), static_cast<s32>(0x8002000E));
    const Result r = run_in_child([] {
        std::printf("%#x\n", static_cast<u32>(stop_unload_module(-2)));
        // The return value becomes the child's exit status, so the check for status 0 also checks
        // this function.
        return print_backtrace();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Runtime: sceKernelStopUnloadModule(-2): no such module\n0x80020003\n");
    EXPECT_EQ(r.err, "Runtime: guest requested a backtrace (not available)\n");
}

TEST(ResourceUsage, TimesFromTheHostAndTheRestCleared) {
    for (int who : {0, 1}) {
        u8 record[160];
        std::memset(record, 0xAA, sizeof record);
        // Volatile keeps the compiler from dropping the loop. It burns enough processor time for
        // the user time to be above zero.
        volatile u64 spin = 0;
        for (int i = 0; i < 20000000; ++i) {
            spin = spin + static_cast<u64>(i);
        }
        ASSERT_EQ(guest_getrusage(who, record), 0);
        // Two pairs of seconds and microseconds, user time and then system time. The microseconds
        // must stay below one million, with the rest carried into the seconds.
        s64 times[4];
        std::memcpy(times, record, sizeof times);
        EXPECT_GE(times[0] * 1000000 + times[1], 1) << "user time, who " << who;
        EXPECT_LT(times[1], 1000000);
        EXPECT_LT(times[3], 1000000);
        // The four times fill the first 32 bytes. The other 112 bytes of the record have to be
        // cleared, not left with the pattern.
        for (int i = 32; i < 144; ++i) {
            ASSERT_EQ(record[i], 0) << "byte " << i;
        }
        EXPECT_EQ(record[144], 0xAA); // the record is 144 bytes
    }
    u8 record[144];
    *runtime_errno() = 0;
    // Only 0 and 1 are accepted here. The values on either side are refused, and so is a null
    // record.
    EXPECT_EQ(guest_getrusage(-1, record), -1);
    EXPECT_EQ(*runtime_errno(), 22u);
    EXPECT_EQ(guest_getrusage(2, record), -1);
    EXPECT_EQ(guest_getrusage(0, nullptr), -1);
}

// --- Ending the process ----------------------------------------------------------------------

TEST(ProcessEnd, HardExitSkipsExitHandlers) {
    // The return type is written out because the body has no return statement to deduce it from:
    // hard_exit does not come back.
    const Result r = run_in_child([]() -> int {
        std::atexit([] { std::printf("exit handler ran\n"); });
        // Has no newline and sits in the stream's buffer. It must still come out, so hard_exit has
        // to flush although it skips the exit handlers.
        std::printf("buffered ");
        hard_exit(7);
    });
    EXPECT_EQ(r.status, 7);
    // The line beginning with _init_env opens the exit report, which follows the message about the
    // exit.
    EXPECT_TRUE(r.out.starts_with("buffered Runtime: guest requested _exit(7)\nRuntime: _init_env=")) << r.out;
    EXPECT_EQ(r.out.find("exit handler ran"), std::string::npos);
}

TEST(ProcessEnd, DebugExceptionsAndUnwindingStopWith23) {
    const Result raised = run_in_child([]() -> int { raise_exception(0x1234, 0xdeadbeefcafe); });
    EXPECT_EQ(raised.status, 23);
    EXPECT_EQ(raised.err, "STOP: guest raised debug exception code=0x1234 argument=0xdeadbeefcafe\n");
    EXPECT_NE(raised.out.find("Runtime: _init_env="), std::string::npos); // the counters
    const Result unwound = run_in_child([]() -> int { unwind_resume(); });
    EXPECT_EQ(unwound.status, 23);
    EXPECT_EQ(unwound.err, "STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not supported\n");
    EXPECT_NE(unwound.out.find("Runtime: _init_env="), std::string::npos);
}

// --- Binding ------------------------------------------------------------------------------------

const void* as_ptr(auto* f) { return reinterpret_cast<const void*>(f); }

TEST(KernelBinding, TheTableBindsEveryNamedFunction) {
    // Several names may share one function: both names for raising an exception, sigreturn and
    // __Ux86_64_setcontext, and the two spellings of sigprocmask.
    const struct {
        const char* sdk_name;
        const void* function;
    } bound[] = {
        {"sceKernelClockGettime", as_ptr(kernel_clock_gettime)},
        {"clock_gettime", as_ptr(posix_clock_gettime)},
        {"sceKernelGetProcessTime", as_ptr(process_time)},
        {"sceKernelReadTsc", as_ptr(read_tsc)},
        {"sceKernelGetTscFrequency", as_ptr(tsc_frequency)},
        {"sceKernelGettimezone", as_ptr(kernel_gettimezone)},
        {"gettimeofday", as_ptr(posix_gettimeofday)},
        {"sceKernelGettimeofday", as_ptr(kernel_gettimeofday)},
        {"time", as_ptr(posix_time)},
        {"sceKernelUsleep", as_ptr(kernel_usleep)},
        {"sceKernelSleep", as_ptr(kernel_sleep)},
        {"usleep", as_ptr(posix_usleep)},
        {"sleep", as_ptr(posix_sleep)},
        {"nanosleep", as_ptr(posix_nanosleep)},
        {"sched_yield", as_ptr(yield)},
        {"getpagesize", as_ptr(get_pagesize)},
        {"getpid", as_ptr(get_pid)},
        {"getargc", as_ptr(get_argc)},
        {"getargv", as_ptr(get_argv)},
        {"_exit", as_ptr(hard_exit)},
        {"sceKernelDebugRaiseException", as_ptr(raise_exception)},
        {"sceKernelDebugRaiseExceptionOnReleaseMode", as_ptr(raise_exception)},
        {"sceKernelPrintBacktraceWithModuleInfo", as_ptr(print_backtrace)},
        {"sceKernelStopUnloadModule", as_ptr(stop_unload_module)},
        {"sceKernelGetModuleInfoFromAddr", as_ptr(module_info_from_addr)},
        {"sceKernelMlock", as_ptr(kernel_mlock)},
        {"__elf_phdr_match_addr", as_ptr(elf_phdr_match_addr)},
        {"_is_signal_return", as_ptr(is_signal_return)},
        {"__pthread_cxa_finalize", as_ptr(pthread_cxa_finalize)},
        {"sigreturn", as_ptr(unwind_resume)},
        {"__Ux86_64_setcontext", as_ptr(unwind_resume)},
        {"getrusage", as_ptr(guest_getrusage)},
        {"sysctl", as_ptr(guest_sysctl)},
        {"signal", as_ptr(guest_signal)},
        {"sigprocmask", as_ptr(guest_sigprocmask)},
        {"_sigprocmask", as_ptr(guest_sigprocmask)},
        {"sigfillset", as_ptr(guest_sigfillset)},
        {"scePthreadOnce", as_ptr(thread_once)},
        {"scePthreadKeyCreate", as_ptr(key_create)},
        {"scePthreadKeyDelete", as_ptr(key_delete)},
        {"scePthreadSetspecific", as_ptr(key_set)},
        {"scePthreadGetspecific", as_ptr(key_get)},
    };
    // Fixes the number of rows, so a row lost or added by accident fails to compile. Change it
    // together with the table.
    static_assert(std::size(bound) == 42);
    for (const auto& b : bound) {
        int rows = 0;
        // Does not stop at the first match, because a name may have more than one import name and
        // each of them has to resolve to the same function.
        for (std::size_t i = 0; i < import_name_count; ++i) {
            if (std::strcmp(import_names[i].sdk_name, b.sdk_name) == 0) {
                ++rows;
                EXPECT_EQ(runtime_kernel_resolve(import_names[i].import_name), b.function) << b.sdk_name;
            }
        }
        // Without this check a name missing from the import table would pass unnoticed, as the
        // comparison above would never run.
        EXPECT_GE(rows, 1) << b.sdk_name << " has no import name";
    }
    // The other ten names of the table have no import name and so no binding.
    for (const char* unbound :
         {"clock_getres", "pthread_getspecific", "pthread_key_create", "pthread_key_delete", "pthread_once",
          "pthread_setspecific", "sceKernelGetProcessTimeCounter", "sceKernelGetProcessTimeCounterFrequency",
          "sceKernelNanosleep", "sigemptyset"}) {
        for (std::size_t i = 0; i < import_name_count; ++i) {
            // If one of these names gains an import name, this fails, and the name then belongs in
            // the table above.
            EXPECT_STRNE(import_names[i].sdk_name, unbound);
        }
    }
    EXPECT_EQ(runtime_kernel_resolve("AAAAAAAAAAA#libkernel"), nullptr);
}

} // namespace
