/*
 * Exercises the guest's C library services: exit handlers and exit, the stack canary,
 * static-initialisation guards, module TLS and the entry on a separate stack. Cases that stop the
 * process or compare printed reports run in a child, whose exit status and output the parent
 * checks; the others call the functions directly. In the handler cases the printed letters spell
 * the order in which the handlers ran. The stack case goes through a short assembly entry that
 * saves the stack pointer and jumps to entry_body, which leaves its findings in file-level
 * variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exit_report.h"
#include "exit_report_hook.h"
#include "guest_libc.h"
#include "process.h"

// A stand-in for the game's entry: records its stack pointer as it is right
// after the call, then continues in entry_body with the arguments untouched.
extern "C" {
// C linkage keeps both names unmangled, as the assembly below spells them.
u64 entry_rsp;
void entry_body(void* argument_block, void (*exit_function)());
}
// Assembly is needed because a compiled function may move the stack pointer before it can be read.
// The jmp pushes nothing and leaves the argument registers alone, so entry_body returns straight
// to whoever called recording_entry.
asm(R"(
    .text
    .globl recording_entry
    .type recording_entry, @function
recording_entry:
    movq %rsp, entry_rsp(%rip)
    jmp entry_body
    .size recording_entry, . - recording_entry
)");
extern "C" void recording_entry(void*, void (*)());

namespace {

// The exit report as start-up installs it.
const bool report_installed = (exit_report_install(), true);

using kwtest::Result;
using kwtest::run_in_child;

constexpr char kReentryStop[] = "STOP: recursive/concurrent static initialization is not supported yet\n";
constexpr char kTlsStop[] = "STOP: unsupported TLS module/offset\n";

// The services' own reports (threads, memory, files ...) lie between the
// static-guards line and the memory-operations line; their own tests check them.
std::string without_service_reports(const std::string& out) {
    // The cut keeps the newline that ends the guards line and resumes at the memory-operations
    // line. If either marker is missing, npos is carried through and the text comes back
    // unchanged.
    const std::size_t guards = out.find("Runtime: static guards");
    const std::size_t start = guards == std::string::npos ? guards : out.find('\n', guards);
    const std::size_t end = start == std::string::npos ? start : out.find("Runtime: memory operations=", start);
    return end == std::string::npos ? out : out.substr(0, start + 1) + out.substr(end);
}

// --- Exit handlers and exit -----------------------------------------------------

void print_a() { std::printf("A"); }
void print_e() { std::printf("E"); }
void print_d_and_register_e() {
    std::printf("D");
    guest_atexit(print_e);
}
void print_argument(void* text) { std::printf("%s", static_cast<const char*>(text)); }

// Only the addresses serve as handles; the values are never read.
int h1, h2; // module handles

// A, B (module 1), C (module 2), D; D registers E while it runs.
void register_handlers() {
    guest_atexit(print_a);
    guest_cxa_atexit(print_argument, const_cast<char*>("B"), &h1);
    guest_cxa_atexit(print_argument, const_cast<char*>("C"), &h2);
    guest_atexit(print_d_and_register_e);
}

TEST(ExitHandlers, RunNewestFirstPerModuleThenAll) {
    const Result r = run_in_child([] {
        register_handlers();
        guest_finalize(&h1);
        std::printf("|");
        guest_finalize(&h1); // nothing left for module 1
        std::printf("|");
        // The null handle runs what is left, newest first: D, then E, which D has just added, then
        // C and A. The next call finds nothing, as each handler runs once.
        guest_finalize(nullptr);
        std::printf("|");
        guest_finalize(nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "B||DECA|");
}

TEST(ExitHandlers, NullFunctionIsRefusedUncounted) {
    const Result r = run_in_child([] {
        const int results[] = {guest_atexit(nullptr), guest_cxa_atexit(nullptr, nullptr, &h1)};
        std::printf("%d %d\n", results[0], results[1]);
        // The counters must still read 0: a refused registration counts neither as a call nor as a
        // handler.
        runtime_report();
        return 0;
    });
    EXPECT_EQ(without_service_reports(r.out), "-1 -1\n"
                     "Runtime: _init_env=0, atexit=0, __cxa_atexit=0, registered handlers=0\n"
                     "Runtime: static guards acquired=0, released=0\n"
                     "Runtime: memory operations=0\n");
}

TEST(ExitHandlers, TableGrowsToItsLimitThenRefuses) {
    const Result r = run_in_child([] {
        // The limit is 1,048,576 handlers. Both registration functions share it, so filling the
        // table with guest_atexit makes guest_cxa_atexit fail too.
        constexpr int kLimit = 1 << 20;
        for (int i = 0; i < kLimit; ++i) {
            if (guest_atexit(print_a) != 0) {
                std::printf("refused at %d\n", i);
                return 1;
            }
        }
        std::printf("%d %d\n", guest_atexit(print_a), guest_cxa_atexit(print_argument, nullptr, nullptr));
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    // The exact match also shows that returning from the child runs none of the registered
    // handlers, since no A appears.
    EXPECT_EQ(r.out, "-1 -1\n");
}

TEST(GuestExit, FinalizesReportsAndExitsWithTheStatus) {
    const Result r = run_in_child([] {
        // The hook prints the report itself and then its own line, so the output shows that it
        // runs after the exit handlers.
        runtime_set_exit_report([] {
            exit_report();
            std::printf("hook\n");
        });
        init_env();
        register_handlers();
        // Two guards are acquired but only one is released, so the two counters in the report
        // differ and cannot be mixed up.
        u64 guard = 0;
        guard_acquire(&guard);
        guard_release(&guard);
        u64 other = 0;
        guard_acquire(&other);
        // The copy turns abc into xyz, the overlapping move makes it xxy and the fill makes it
        // qxy. The report's 4 operations match the copy, move, fill and compare, with the length
        // call left out.
        char buffer[8] = "abc";
        guest_memcpy(buffer, "xyz", 3);
        guest_memmove(buffer + 1, buffer, 2);
        guest_memset(buffer, 'q', 1);
        const int equal = guest_memcmp(buffer, "qxy", 3);
        if (equal != 0 || guest_strlen(buffer) != 3) {
            return 1;
        }
        std::printf("\n");
        guest_libc_exit(7);
    });
    EXPECT_EQ(r.status, 7);
    // atexit=3 counts A, D and also E, which D registers during the exit; with the two
    // __cxa_atexit calls that makes 5 handlers. No module was finalized before, so B runs here as
    // well.
    EXPECT_EQ(without_service_reports(r.out), "Runtime: _init_env returned (verified libc implementation: RET)\n"
                     "\n"
                     "Runtime: guest requested exit(7)\n"
                     "DECBA"
                     "Runtime: _init_env=1, atexit=3, __cxa_atexit=2, registered handlers=5\n"
                     "Runtime: static guards acquired=2, released=1\n"
                     "Runtime: memory operations=4\n"
                     "hook\n");
    EXPECT_EQ(r.err, "");
}

TEST(GuestExit, StatusLinesOfTheSmallEntryPoints) {
    const Result r = run_in_child([] {
        int api = 0;
        guest_set_heap_api(&api);
        // Unlike guest_libc_exit, this only prints its line and returns, so the checks below still
        // run.
        guest_exit();
        runtime_set_procparam(0x1234);
        return runtime_application_heap_api() == &api && guest_procparam() == reinterpret_cast<void*>(0x1234) &&
                       runtime_procparam() == 0x1234
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Runtime: application heap API registered\n"
                     "Runtime: process finalizer callback reached\n");
}

// --- Stack protector --------------------------------------------------------------

struct PrintsOnDestruction {
    ~PrintsOnDestruction() { std::printf("static destructor\n"); }
};

TEST(StackFail, StopsAtOnceWithoutAnyExitHandler) {
    // The return type is written out because the body has no return statement to deduce it from;
    // stack_fail does not come back.
    const Result r = run_in_child([]() -> int {
        // The static object, the host handler and the guest handler each print a line if an
        // ordinary exit runs them, so the output must hold none of the three.
        static PrintsOnDestruction object;
        std::atexit([] { std::printf("host atexit\n"); });
        guest_atexit([] { std::printf("guest atexit\n"); });
        std::printf("pending"); // still buffered: the stop must flush it
        stack_fail();
    });
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "STOP: guest stack protector detected corruption\n");
    EXPECT_EQ(r.out, "pending");
}

TEST(StackCanary, FollowsCapabilityBitZero) {
    struct Case {
        u64 capabilities;
        bool random;
    };
    // 3 and 2 show that the other bits do not matter: 3 has bit 0 set, 2 has not. The final 1
    // checks that a canary cleared by the earlier cases becomes non-zero again.
    for (const Case c : {Case{1, true}, Case{3, true}, Case{0, false}, Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(c.capabilities);
        runtime_start(c.capabilities);
        EXPECT_EQ(runtime_capabilities(), c.capabilities);
        EXPECT_EQ(*runtime_stack_canary_address(), runtime_stack_canary());
        // The low byte is zero in either mode, so only the upper 56 bits can vary.
        EXPECT_EQ(runtime_stack_canary() & 0xff, 0u);
        EXPECT_EQ(runtime_stack_canary() != 0, c.random);
    }
    // Leaves a zero canary and no capabilities behind for the tests that follow in this process.
    runtime_start(0);
}

TEST(StackCanary, UnreadableRandomSourceStops) {
    kwtest::TempDir dir;
    const std::string empty = dir.write("empty", "");
    // Seven bytes are one short of the eight that a u64 canary needs.
    const std::string short_file = dir.write("short", "1234567");
    // The last path is a directory, which exists but gives no bytes to read.
    for (const std::string& path : {dir.file("missing"), empty, short_file, dir.path()}) {
        SCOPED_TRACE(path);
        const Result r = run_in_child([&] {
            runtime_start_from(1, path.c_str());
            return 0;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot initialize stack canary\n");
    }
    const Result r = run_in_child([&] {
        runtime_start_from(0, dir.file("missing").c_str()); // bit 0 clear: nothing is read
        return 0;
    });
    EXPECT_EQ(r.status, 0);
}

// --- Static-initialisation guards ---------------------------------------------

TEST(Guards, AcquireReleaseAbortSequences) {
    enum Op { acquire, release, abort };
    struct Step {
        Op op;
        int result; // acquire's
        u64 after;  // the guard word afterwards; ~0 for "owned, low half 0"
    };
    // A marker for the table, not a value expected in the guard: while it is held, only a non-zero
    // upper half and a zero lower half are checked.
    constexpr u64 owned = ~u64{0};
    struct Case {
        const char* name;
        u64 initial;
        std::vector<Step> steps;
    };
    // The last case aborts without an acquire: the upper half, 0xabcd0000, is cleared and the 2 in
    // the lower half stays.
    const Case cases[] = {
        {"initialise once", 0, {{acquire, 1, owned}, {release, 0, 1}, {acquire, 0, 1}}},
        {"abort lets the next run", 0, {{acquire, 1, owned}, {abort, 0, 0}, {acquire, 1, owned}, {release, 0, 1}}},
        {"already initialised", 1, {{acquire, 0, 1}}},
        {"abort keeps the low half", 0xabcd'0000'0000'0002, {{abort, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 guard = c.initial;
        for (const Step& s : c.steps) {
            if (s.op == acquire) {
                EXPECT_EQ(guard_acquire(&guard), s.result);
            } else if (s.op == release) {
                guard_release(&guard);
            } else {
                guard_abort(&guard);
            }
            if (s.after == owned) {
                EXPECT_NE(guard >> 32, 0u);
                EXPECT_EQ(guard & 0xffffffffu, 0u);
            } else {
                EXPECT_EQ(guard, s.after);
            }
        }
    }
}

TEST(Guards, ReentryByTheOwnerStops) {
    const Result r = run_in_child([] {
        u64 guard = 0;
        guard_acquire(&guard);
        // The calling thread already holds the guard and would wait for itself forever, so this
        // call stops the child with status 21.
        guard_acquire(&guard);
        return 0;
    });
    EXPECT_EQ(r.status, 21);
    EXPECT_EQ(r.err, kReentryStop);
}

TEST(Guards, AWaiterReturnsZeroOnlyAfterTheRelease) {
    u64 guard = 0;
    ASSERT_EQ(guard_acquire(&guard), 1);
    std::atomic<bool> started{false}, released{false};
    int waiter_result = -1;
    bool released_before_return = false;
    std::thread waiter([&] {
        started = true;
        waiter_result = guard_acquire(&guard);
        released_before_return = released;
    });
    while (!started) {
        std::this_thread::yield();
    }
    // started is set just before the acquire, so the yields only make it likely that the waiter is
    // already waiting. The checks hold either way.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield(); // give the waiter time to spin on the guard
    }
    // Must come before the release: set afterwards, a waiter that had waited correctly could still
    // read false.
    released = true;
    guard_release(&guard);
    waiter.join();
    EXPECT_EQ(waiter_result, 0);
    EXPECT_TRUE(released_before_return);
}

TEST(Guards, RacingThreadsInitialiseOnce) {
    for (int round = 0; round < 20; ++round) {
        u64 guard = 0;
        std::atomic<int> initialised{0}, zero{0}, ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Holds every thread until all 8 have arrived, so that they reach guard_acquire
                // close together.
                while (ready.load() < 8) {
                }
                if (guard_acquire(&guard) == 1) {
                    initialised.fetch_add(1);
                    guard_release(&guard);
                } else {
                    // A result of 0 means another thread has finished the work, so there is
                    // nothing to release. One winner and seven zeros account for all 8 threads.
                    zero.fetch_add(1);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(initialised.load(), 1);
        EXPECT_EQ(zero.load(), 7);
    }
}

// --- Module TLS -------------------------------------------------------------------

constexpr char kTemplate[] = "template";
// The first 8 bytes come from the template, without its terminating zero, and the remaining 24
// must read as zero.
constexpr u64 kInit = 8, kTotal = 32;

TEST(ModuleTls, ServesAPerThreadCopyOfTheTemplate) {
    runtime_set_module_tls(3, kTemplate, kInit, kTotal);
    // A record is a module id followed by an offset; last names byte 31, the highest valid one.
    const u64 first[2] = {3, 0}, last[2] = {3, kTotal - 1};
    auto* block = static_cast<u8*>(guest_tls_get_addr(first));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, kTemplate, kInit), 0);
    for (u64 i = kInit; i < kTotal; ++i) {
        EXPECT_EQ(block[i], 0) << i;
    }
    EXPECT_EQ(guest_tls_get_addr(last), block + kTotal - 1);
    EXPECT_EQ(guest_tls_get_addr(first), block); // the same block again
    block[0] = 'X';

    // Checked inside: a thread's blocks are freed when it ends.
    bool own_copy = false;
    std::thread([&] {
        const auto* other = static_cast<const u8*>(guest_tls_get_addr(first));
        own_copy = other != block && std::memcmp(other, kTemplate, kInit) == 0; // not this thread's write
    }).join();
    EXPECT_TRUE(own_copy);

    runtime_set_libc_tls(kTemplate + 4, 4, 4);
    // The libc template answers to module id 2, and offset 3 is the last of its 4 bytes.
    const u64 libc[2] = {2, 3};
    EXPECT_EQ(*static_cast<u8*>(guest_tls_get_addr(libc)), 'e'); // "late"
}

TEST(ModuleTls, RefusedRequestsStop) {
    struct Case {
        u64 id, offset;
        bool null_record;
    };
    // Offset 32 is the first byte past the block, and ~0 would wrap to 0 if 1 were added before
    // the range check. In the last row the id and offset go unused, because a null pointer is
    // passed instead of the record.
    const Case cases[] = {
        {3, kTotal, false}, // offset equal to the total size
        {3, ~u64{0}, false},
        {1, 0, false}, // the executable's TLS is static
        {0, 0, false},
        {8, 0, false},
        {~u64{0}, 0, false},
        {5, 0, false}, // a slot without template
        {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " +" << c.offset << (c.null_record ? " null" : ""));
        const Result r = run_in_child([&] {
            // Registered inside the child, so that the offset cases do not depend on an earlier
            // test having set up module 3.
            runtime_set_module_tls(3, kTemplate, kInit, kTotal);
            const u64 record[2] = {c.id, c.offset};
            guest_tls_get_addr(c.null_record ? nullptr : record);
            return 0;
        });
        EXPECT_EQ(r.status, 21);
        EXPECT_EQ(r.err, kTlsStop);
    }
}

TEST(ModuleTls, UnsupportedModuleIdStops) {
    // Registration refuses ids that the lookup refuses too, but with a message of its own.
    for (const u32 id : {0u, 1u, 8u, 0xffffffffu}) {
        SCOPED_TRACE(id);
        const Result r = run_in_child([&] {
            runtime_set_module_tls(id, kTemplate, kInit, kTotal);
            return 0;
        });
        EXPECT_EQ(r.status, 21);
        EXPECT_EQ(r.err, "STOP: unsupported TLS module id\n");
    }
}

// --- Entry on the game's stack ------------------------------------------------------

struct EntrySeen {
    void* argument_block;
    int exit_calls;
};
EntrySeen seen;

void count_exit() { ++seen.exit_calls; }

} // namespace

// Plays the game's entry: it notes the argument block, calls the exit function once and returns,
// which hands control back to enter_on_stack. It stands outside the unnamed namespace because the
// assembly refers to it by name.
extern "C" void entry_body(void* argument_block, void (*exit_function)()) {
    seen.argument_block = argument_block;
    exit_function();
}

namespace {

TEST(EnterOnStack, CallsTheEntryOnTheGivenStackAndReturns) {
    constexpr std::size_t kStackBytes = 64 * 1024;
    // The 16 spare bytes keep the highest pointer passed below, aligned_top + 15, inside the
    // buffer.
    std::vector<u8> stack(kStackBytes + 16);
    const u64 base = reinterpret_cast<u64>(stack.data());
    const u64 aligned_top = (base + kStackBytes) & ~u64{15};
    // Each offset is below 16, so all four pointers must round down to the same aligned_top.
    for (const u64 misalignment : {0u, 1u, 8u, 15u}) {
        SCOPED_TRACE(misalignment);
        // Reset in each round, so that exit_calls counts this entry alone.
        seen = {};
        entry_rsp = 0;
        u64 arguments[3] = {1, 2, 0};
        enter_on_stack(reinterpret_cast<void*>(&recording_entry), arguments, &count_exit,
                       reinterpret_cast<void*>(aligned_top + misalignment));
        EXPECT_EQ(seen.argument_block, arguments);
        EXPECT_EQ(seen.exit_calls, 1);
        EXPECT_EQ(entry_rsp, aligned_top - 8); // the return address, just below the rounded top
        // A multiple of 16 less the 8-byte return address leaves 8, the alignment the x86-64
        // System V ABI prescribes at function entry.
        EXPECT_EQ(entry_rsp % 16, 8u);
        EXPECT_GE(entry_rsp, base);
    }
}

} // namespace
