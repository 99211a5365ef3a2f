/*
 * Checks the tracing of bound imports, where a selected function is replaced by a thunk that
 * prints a line for the call and another for its return. Wrapping gives back the original pointer
 * when a function is not selected, and a call through a thunk must behave for caller and callee
 * like a direct one. The tests cover which names KW_IMPORT_TRACE selects, whether arguments and
 * results survive, how deep returns are traced, and how many thunks fit and where they lie. The
 * selection is read once for a process, so each scenario runs in its own child, whose output the
 * parent then compares line by line.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "import_trace.h"
#include "process.h"
#include "types.h"

// Calls function(a, b, c, d) from a call site whose return address the test
// knows, so that the caller a trace line names can be checked exactly.
asm(R"(
    .text
    .globl call_from_known_site
    .type call_from_known_site, @function
call_from_known_site:
    movq %rdi, %r11
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %rcx
    subq $8, %rsp
    call *%r11
    .globl known_call_site_return
known_call_site_return:
    addq $8, %rsp
    ret
    .size call_from_known_site, . - call_from_known_site

    .globl call_with_rax
    .type call_with_rax, @function
call_with_rax:
    movq %rsi, %rax
    subq $8, %rsp
    call *%rdi
    addq $8, %rsp
    ret
    .size call_with_rax, . - call_with_rax

    .globl echo_rax
    .type echo_rax, @function
echo_rax:
    ret
    .size echo_rax, . - echo_rax
)");
// The target comes first, so the assembly moves it to r11 and shifts the other four arguments down
// by one register. Taking 8 from rsp puts the stack back on the 16-byte boundary that the calling
// convention wants at a call.
extern "C" u64 call_from_known_site(const void* function, u64 a, u64 b, u64 c, u64 d);
// A label in the code just after the call. Declared as an array, its name gives the address
// without reading what is stored there.
extern "C" const char known_call_site_return[];
// Calls function with rax set (the vector-register count of a variadic call).
extern "C" u64 call_with_rax(const void* function, u64 rax);
// Gives back the rax it was entered with.
extern "C" u64 echo_rax();

namespace {

using kwtest::Result;
using kwtest::run_in_child;

// --- Host functions that stand for bound imports -------------------------------

u64 add4(u64 a, u64 b, u64 c, u64 d) { return a + b + c + d; }

// Integer and floating-point arguments travel in separate registers, and their different weights
// make a lost or swapped one change the sum. For (7, 2, 3, 4, 1.5, 2.25) that is 10 + 200 + 30000
// + 9 = 30219.
int mix_int(int a, int b, int c, int d, double x, double y) {
    return static_cast<int>(a * x) + b * 100 + c * 10000 + static_cast<int>(y * d);
}

// The result comes back in xmm0, which the printing of the return line must not disturb.
double mix_double(int a, int b, int c, int d, double x, double y) { return (a - b * c) * x / (y + d); }

struct wide_args {
    u64 words[7];
    double reals[9];
};
// Global because record_wide returns nothing; it is filled and read within the same child.
wide_args wide_seen;

// Six integer and eight vector argument registers, then one of each on the stack.
void record_wide(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, double x0, double x1, double x2, double x3, double x4,
                 double x5, double x6, double x7, u64 g, double x8) {
    wide_seen = {{a, b, c, d, e, f, g}, {x0, x1, x2, x3, x4, x5, x6, x7, x8}};
}

// Returned in xmm0 and xmm1.
struct two_doubles {
    double first;
    double second;
};
two_doubles make_two_doubles(double a, double b) { return {a * 2, b * 3}; }

// Returned in rax and rdx.
struct two_words {
    u64 first;
    u64 second;
};
two_words make_two_words(u64 a, u64 b) { return {a + 1, b + 2}; }

// Called through a thunk, this shows the return address that the thunk put on the stack, not that
// of the real caller.
u64 where_do_i_return() { return reinterpret_cast<u64>(__builtin_return_address(0)); }

template <typename F> const void* as_pointer(F* function) { return reinterpret_cast<const void*>(function); }
// reinterpret_cast cannot remove const, so a const_cast has to come first.
template <typename F> F* as_function(const void* pointer) { return reinterpret_cast<F*>(const_cast<void*>(pointer)); }

// Mismatches found inside a child: described on standard error, counted in
// the exit status.
struct checker {
    // Becomes the child's exit status, so 0 means that every check held.
    int failures = 0;
    void expect(bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        }
    }
};

void set_selection(const char* value) {
    // Null removes the variable, which keeps the unset case apart from an empty value.
    if (value) {
        setenv("KW_IMPORT_TRACE", value, 1);
    } else {
        unsetenv("KW_IMPORT_TRACE");
    }
}

using kwtest::hex;

// Standard output through a stream whose writes leave garbage in every
// register a call may clobber: the trace lines are flushed inside the
// thunks, so whatever the thunks fail to keep is lost.
ssize_t clobbering_write(void*, const char* data, size_t size) {
    // Comparing a register with itself for equality sets all its bits, so each listed register
    // ends up as all ones. The clobber list makes the compiler keep data and size somewhere else;
    // without it the write below would get ruined arguments.
    asm volatile(R"(
        pcmpeqd %%xmm0, %%xmm0
        pcmpeqd %%xmm1, %%xmm1
        pcmpeqd %%xmm2, %%xmm2
        pcmpeqd %%xmm3, %%xmm3
        pcmpeqd %%xmm4, %%xmm4
        pcmpeqd %%xmm5, %%xmm5
        pcmpeqd %%xmm6, %%xmm6
        pcmpeqd %%xmm7, %%xmm7
        movq $-1, %%rax
        movq $-1, %%rcx
        movq $-1, %%rdx
        movq $-1, %%rsi
        movq $-1, %%rdi
        movq $-1, %%r8
        movq $-1, %%r9
        movq $-1, %%r10
        movq $-1, %%r11
    )" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "rax", "rcx", "rdx", "rsi", "rdi", "r8",
                 "r9", "r10", "r11", "memory");
    return write(STDOUT_FILENO, data, size);
}

// Must run before the first traced call, because only lines printed through the new stream put the
// thunks to the test. The cookie is null since the write function does not use it.
void clobber_registers_on_output() {
    static const cookie_io_functions_t io = {nullptr, clobbering_write, nullptr, nullptr};
    stdout = fopencookie(nullptr, "w", io);
}

// With a start position of 0, rfind can match only at the beginning and does not search the rest
// of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// --- Selection ----------------------------------------------------------------------

struct selection_case {
    const char* value; // null: unset
    std::vector<std::pair<const char*, bool>> names; // SDK name, traced
};

TEST(ImportTrace, SelectionByItems) {
    // The value is a comma-separated list of prefixes, and a lone star selects every name. The
    // prefix sceKernel takes sceKernelUsleep, but not sceKerne, which is shorter, nor
    // xsceKernelUsleep, where it does not stand at the start. Empty items select nothing: if they
    // counted as empty prefixes, the value \",,\" would trace everything.
    const selection_case cases[] = {
        {"sceKernel",
         {{"sceKernelUsleep", true}, {"sceKernel", true}, {"sceKerne", false}, {"scePadRead", false},
          {"xsceKernelUsleep", false}}},
        {"*", {{"sceKernelUsleep", true}, {"scePadRead", true}, {"_init_env", true}}},
        {",,", {{"sceKernelUsleep", false}, {"scePadRead", false}}},
        {"", {{"sceKernelUsleep", false}}},
        {"sceKernel,", {{"sceKernelUsleep", true}, {"scePadRead", false}}},
        {"scePad,,sceKernelGet", {{"scePadRead", true}, {"sceKernelGetProcParam", true}, {"sceKernelUsleep", false}}},
        {nullptr, {{"sceKernelUsleep", false}, {"scePadRead", false}}},
    };
    for (const selection_case& c : cases) {
        const std::string label = c.value ? std::string("\"") + c.value + "\"" : "unset";
        const Result r = run_in_child([&] {
            checker check;
            set_selection(c.value);
            const void* function = as_pointer(&add4);
            for (const auto& [name, traced] : c.names) {
                // A traced function is recognised by getting a pointer other than its own.
                const void* bound = runtime_trace_wrap(name, function);
                check.expect((bound != function) == traced, std::string(name) + (traced ? " traced" : " untraced"));
            }
            check.expect(runtime_trace_wrap(nullptr, function) == function, "a null name comes back unchanged");
            check.expect(runtime_trace_wrap("sceKernelUsleep", nullptr) == nullptr, "a null function stays null");
            // The selection was read at the first wrap; changing it now has no effect.
            const bool star = c.value && std::strcmp(c.value, "*") == 0;
            // The new value is the opposite of the old one: star becomes empty, everything else
            // becomes star. No listed prefix fits zzLate, so reading the variable again would turn
            // the expected answer round in each row.
            set_selection(star ? "" : "*");
            check.expect((runtime_trace_wrap("zzLate", function) != function) == star, "selection read once");
            return check.failures;
        });
        EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.out, "") << label << ": wrapping prints nothing";
    }
}

// --- Traced calls -------------------------------------------------------------------

TEST(ImportTrace, TracedCallsPrintAndKeepArgumentsAndResults) {
    const Result r = run_in_child([] {
        checker check;
        set_selection("sceTest");
        clobber_registers_on_output();

        // The name is copied: the caller's buffer may change afterwards.
        char name[] = "sceTestAdd";
        const void* add = runtime_trace_wrap(name, as_pointer(&add4));
        std::strcpy(name, "clobbered!");
        // Each argument fills its own hex digit, so the sum 0x4321 shows at a glance which one was
        // lost.
        check.expect(call_from_known_site(add, 0x1, 0x20, 0x300, 0x4000) == 0x4321, "add result");

        // The thunk is cast back to the function's own type, so that the compiler passes the
        // arguments just as it would in a direct call.
        auto* traced_int = as_function<decltype(mix_int)>(runtime_trace_wrap("sceTestMixInt", as_pointer(&mix_int)));
        check.expect(traced_int(7, 2, 3, 4, 1.5, 2.25) == mix_int(7, 2, 3, 4, 1.5, 2.25), "int result");

        auto* traced_double =
            as_function<decltype(mix_double)>(runtime_trace_wrap("sceTestMixDouble", as_pointer(&mix_double)));
        // Exact comparison of doubles works here because the same function computes both sides
        // from the same inputs.
        check.expect(traced_double(7, 2, 3, 4, 1.5, -2.25) == mix_double(7, 2, 3, 4, 1.5, -2.25), "double result");

        auto* traced_wide =
            as_function<decltype(record_wide)>(runtime_trace_wrap("sceTestWide", as_pointer(&record_wide)));
        // The values are all different, so a mix-up between registers shows. The last two, 0x77
        // and 8.5, travel on the stack, where the function finds them only if the thunk leaves the
        // stack laid out as for a direct call.
        traced_wide(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 0x77, 8.5);
        const wide_args expected = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                                    {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}};
        for (int i = 0; i < 7; ++i) {
            check.expect(wide_seen.words[i] == expected.words[i], "integer argument " + std::to_string(i));
        }
        for (int i = 0; i < 9; ++i) {
            check.expect(wide_seen.reals[i] == expected.reals[i], "vector argument " + std::to_string(i));
        }

        auto* traced_doubles = as_function<decltype(make_two_doubles)>(
            runtime_trace_wrap("sceTestTwoDoubles", as_pointer(&make_two_doubles)));
        const two_doubles d = traced_doubles(1.25, -4.5);
        // 1.25 * 2 = 2.5 and -4.5 * 3 = -13.5, each returned in its own register.
        check.expect(d.first == 2.5 && d.second == -13.5, "xmm0 and xmm1 results");

        auto* traced_words =
            as_function<decltype(make_two_words)>(runtime_trace_wrap("sceTestTwoWords", as_pointer(&make_two_words)));
        const two_words w = traced_words(0x1000, 0x2000);
        check.expect(w.first == 0x1001 && w.second == 0x2002, "rax and rdx results");

        const void* traced_echo = runtime_trace_wrap("sceTestEchoRax", as_pointer(&echo_rax));
        // A variadic function reads the low byte of rax on entry, so a thunk must hand it on.
        // echo_rax returns at once and so gives back the value it was entered with.
        check.expect(call_with_rax(traced_echo, 0x5a5a) == 0x5a5a, "rax on entry");
        return check.failures;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    // Seven traced calls with two lines each, one for the call and one for the return.
    ASSERT_EQ(lines.size(), 14u) << r.out;
    EXPECT_EQ(lines[0], "Trace: sceTestAdd(0x1, 0x20, 0x300, 0x4000) from " +
                            hex(reinterpret_cast<u64>(known_call_site_return)));
    EXPECT_EQ(lines[1], "Trace: sceTestAdd -> 0x4321");
    EXPECT_TRUE(starts_with(lines[2], "Trace: sceTestMixInt(0x7, 0x2, 0x3, 0x4) from 0x")) << lines[2];
    // The function returns 32 bits, hence the cast: 30219 appears as 0x760b.
    EXPECT_EQ(lines[3], "Trace: sceTestMixInt -> " + hex(static_cast<u32>(mix_int(7, 2, 3, 4, 1.5, 2.25))));
    EXPECT_TRUE(starts_with(lines[4], "Trace: sceTestMixDouble(0x7, 0x2, 0x3, 0x4) from 0x")) << lines[4];
    // A double comes back in xmm0, so the integer printed here has no defined value and only the
    // start of the line is compared.
    EXPECT_TRUE(starts_with(lines[5], "Trace: sceTestMixDouble -> 0x")) << lines[5];
    EXPECT_TRUE(starts_with(lines[6], "Trace: sceTestWide(0x11, 0x22, 0x33, 0x44) from 0x")) << lines[6];
    EXPECT_TRUE(starts_with(lines[7], "Trace: sceTestWide -> 0x")) << lines[7];
    // This function takes no integer arguments, so the four printed values are whatever the
    // registers held.
    EXPECT_TRUE(starts_with(lines[8], "Trace: sceTestTwoDoubles(")) << lines[8];
    EXPECT_TRUE(starts_with(lines[9], "Trace: sceTestTwoDoubles -> 0x")) << lines[9];
    // Only the first two arguments were passed; what follows them is not fixed.
    EXPECT_TRUE(starts_with(lines[10], "Trace: sceTestTwoWords(0x1000, 0x2000, ")) << lines[10];
    // The line shows rax alone; the second word, in rdx, was checked in the child.
    EXPECT_EQ(lines[11], "Trace: sceTestTwoWords -> 0x1001");
    EXPECT_TRUE(starts_with(lines[12], "Trace: sceTestEchoRax(")) << lines[12];
    EXPECT_EQ(lines[13], "Trace: sceTestEchoRax -> 0x5a5a");
}

// --- Call stack depth -----------------------------------------------------------------

constexpr u32 kStackEntries = 256;

// Globals, because recurse and the thread it starts must reach the thunks without being handed
// them.
const void* traced_recurse;
const void* traced_add;

// Calls itself through its thunk n more times; at the bottom another thread
// makes a traced call of its own.
u64 recurse(u64 n) {
    if (n == 0) {
        // Joining at once gives the other thread's two lines a fixed place: after all the
        // recursive calls and before the first of their returns.
        std::thread([] { call_from_known_site(traced_add, 1, 1, 1, 0); }).join();
        return 0;
    }
    // Adding 1 after each inner call makes the result equal to n, so a return that went astray
    // shows in the sum.
    return as_function<u64(u64)>(traced_recurse)(n - 1) + 1;
}

TEST(ImportTrace, CallStackDepthLimit) {
    // Runs once with exactly as many nested calls as the call stack holds, and once with 44 more,
    // which makes 300.
    for (const u32 calls : {kStackEntries, kStackEntries + 44}) {
        const Result r = run_in_child([&] {
            checker check;
            set_selection("sceTest");
            traced_recurse = runtime_trace_wrap("sceTestRecurse", as_pointer(&recurse));
            traced_add = runtime_trace_wrap("sceTestAdd", as_pointer(&add4));
            // Counting from calls - 1 down to 0 makes exactly that many nested calls.
            check.expect(as_function<u64(u64)>(traced_recurse)(calls - 1) == calls - 1, "recursion result");
            // The stack is empty again: this return is traced.
            check.expect(call_from_known_site(traced_add, 2, 3, 4, 5) == 14, "add after the recursion");
            return check.failures;
        });
        ASSERT_EQ(r.status, 0) << calls << "\n" << r.err;
        const std::vector<std::string> lines = kwtest::lines_of(r.out);
        const u32 returns = std::min(calls, kStackEntries);
        // The other 4 lines come from the two sceTestAdd calls. That makes 256 + 256 + 4 = 516
        // lines in the first run and 300 + 256 + 4 = 560 in the second.
        ASSERT_EQ(lines.size(), calls + returns + 4) << calls;
        std::size_t at = 0;
        for (u32 i = 0; i < calls; ++i, ++at) {
            EXPECT_TRUE(starts_with(lines[at], "Trace: sceTestRecurse(" + hex(calls - 1 - i) + ", ")) << lines[at];
        }
        // Another thread has a call stack of its own, even with this one full.
        EXPECT_TRUE(starts_with(lines[at++], "Trace: sceTestAdd(0x1, 0x1, 0x1, 0x0) from 0x"));
        EXPECT_EQ(lines[at++], "Trace: sceTestAdd -> 0x3");
        // Only the outermost 256 calls have their return traced, innermost first.
        for (u32 i = 0; i < returns; ++i, ++at) {
            // Each call returns its own n. With 300 calls the outermost 256 have n from 299 down
            // to 44, so the traced returns run from 44 up to 299, while the 44 innermost still
            // return properly but print nothing.
            EXPECT_EQ(lines[at], "Trace: sceTestRecurse -> " + hex(calls - returns + i)) << calls;
        }
        EXPECT_TRUE(starts_with(lines[at++], "Trace: sceTestAdd(0x2, 0x3, 0x4, 0x5) from 0x"));
        EXPECT_EQ(lines[at++], "Trace: sceTestAdd -> 0xe");
    }
}

// --- Capacity and layout ------------------------------------------------------------

constexpr u32 kMaxTraced = 4096;
// These sizes repeat the layout the thunks are expected to have: one shared return thunk, then the
// entry thunks in the order of wrapping. A change of that layout must be made here as well.
constexpr u64 kReturnThunkBytes = 64;
constexpr u64 kEntryThunkBytes = 160;

TEST(ImportTrace, AtMost4096FunctionsInOneArea) {
    const Result r = run_in_child([] {
        checker check;
        set_selection("*");
        std::vector<const void*> thunks;
        // The first slot gets the function that reports its return address; the others only have
        // to fill the area.
        const void* first = runtime_trace_wrap("sceFn0", as_pointer(&where_do_i_return));
        thunks.push_back(first);
        for (u32 i = 1; i < kMaxTraced; ++i) {
            // The built name is gone after this statement, so the right name in the last thunk's
            // trace line also depends on the copy made while wrapping.
            thunks.push_back(runtime_trace_wrap(("sceFn" + std::to_string(i)).c_str(), as_pointer(&add4)));
        }
        const u64 base = reinterpret_cast<u64>(first) - kReturnThunkBytes;
        for (u32 i = 0; i < kMaxTraced; ++i) {
            // Entry thunk 2, for example, must lie at base + 64 + 2 * 160 = base + 384.
            if (reinterpret_cast<u64>(thunks[i]) != base + kReturnThunkBytes + i * kEntryThunkBytes) {
                check.expect(false, "entry thunk " + std::to_string(i) + " out of place");
                break;
            }
        }
        // Beyond the limit the function comes back unchanged, so it can still be called, just
        // without a trace.
        check.expect(runtime_trace_wrap("sceFn4096", as_pointer(&add4)) == as_pointer(&add4), "4097th untraced");
        check.expect(runtime_trace_wrap("sceFn4097", as_pointer(&add4)) == as_pointer(&add4), "4098th untraced");
        // The traced function returns into the shared return thunk at the
        // start of the area.
        check.expect(call_from_known_site(first, 0, 0, 0, 0) == base, "return thunk at the area's start");
        check.expect(call_from_known_site(thunks.back(), 4, 3, 2, 1) == 10, "last thunk result");
        return check.failures;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string site = hex(reinterpret_cast<u64>(known_call_site_return));
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    // Of the 4096 thunks only the first and the last are called.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "Trace: sceFn0(0x0, 0x0, 0x0, 0x0) from " + site);
    // The value is an address inside the child's thunk area, which the parent does not know; the
    // child has already compared it with base.
    EXPECT_TRUE(starts_with(lines[1], "Trace: sceFn0 -> 0x")) << lines[1];
    EXPECT_EQ(lines[2], "Trace: sceFn4095(0x4, 0x3, 0x2, 0x1) from " + site);
    EXPECT_EQ(lines[3], "Trace: sceFn4095 -> 0xa");
}

} // namespace
