// Guest threads through the entry points the game calls. Every case that
// creates threads or changes the registry runs in a child process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exit_report.h"
#include "faults.h"
#include "guest_libc.h"
#include "guest_thread.h"
#include "guest_thread_entry.h"
#include "guest_thread_internal.h"
#include "guest_window.h"
#include "import_binding.h"
#include "memory_bridge.h"
#include "process.h"
#include "stop.h"

namespace {

// The exit report as start-up installs it.
const bool report_installed = (exit_report_install(), true);

using kwtest::Result;
using kwtest::run_in_child;

// Runs fn in a child that ends as the game's process does, through the
// runtime's stop: its hook joins the host threads of ended detached threads,
// which a bare _exit leaves unjoined (the thread sanitizer's leak report).
Result run_game_child(const std::function<int()>& fn) {
    // The lambda promises an int but has no return statement, so it depends on runtime_stop_game
    // not coming back. The value of fn goes into the stop and is what the parent reads as
    // Result::status.
    return run_in_child([&]() -> int { runtime_stop_game(fn()); });
}

// The console-form checks compare with these constants, while the pthread forms are compared with
// bare numbers: 22 beside kInvalid, 3 beside kNoSuchThread and 11 beside kDeadlock.
constexpr console_code kInvalid = kernel_error::einval;
constexpr console_code kNoSuchThread = kernel_error::esrch;
constexpr console_code kDeadlock = kernel_error::edeadlk;
// Compared with the child's whole stderr, final newline included, so one extra line of output
// there fails the test.
constexpr char kHostExitStop[] = "STOP: pthread_exit on host-owned/main thread\n";

// Counts the failed checks of a child (of any of its threads); the child's
// exit status is the count.
std::atomic<int> failures;

// Prints and counts but does not stop the child, so the code after a failed check still runs and
// must cope with what failed. The counter is atomic because guest threads and plain host threads
// call this at the same time as the main one.
void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// Both values must deduce to the same T, which is why callers write 0u, u64{0x7F} or a cast. The
// conversion for printing extends the sign, so a negative value comes out long: -5 prints as
// 0xfffffffffffffffb.
template <typename T>
void check_eq(T got, T want, const char* what) {
    if (got != want) {
        std::printf("FAILED: %s: got 0x%llx, want 0x%llx\n", what, static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(want));
        ++failures;
    }
}

// The text search catches what the status can miss: joiner_thread prints its FAILED line without
// raising the counter, and an exit status keeps only eight bits, so 256 failures could read as 0.
// A child that sends stdout to /dev/null has the status alone to speak for it.
void expect_clean(const Result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

// Reads the 64-bit word at index * 8 bytes from the GS base, so gs_word(2) reads at offset 16. The
// volatile keeps each call a real read, which matters because the answer depends on the thread
// that asks.
u64 gs_word(u64 index) {
    u64 value;
    asm volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(index * 8));
    return value;
}

// A refused creation is counted but still returns, normally with t left null. The join that
// follows then counts a second failure, so one cause can show up as two lines.
guest_thread* create(guest_entry entry, void* argument = nullptr, const char* name = nullptr,
                     guest_thread_attr* const* attr = nullptr) {
    guest_thread* t = nullptr;
    const console_code code = thread_create(&t, attr, entry, argument, name);
    check_eq(code, kConsoleOk, "scePthreadCreate");
    return t;
}

// Gives the value the thread returned or passed to thread_exit. After a refused join it gives
// whatever thread_join left in result, which starts as null.
void* join(guest_thread* t) {
    void* result = nullptr;
    check_eq(thread_join(t, &result), kConsoleOk, "scePthreadJoin");
    return result;
}

// Waits until the thread has left its code (the record's flags change under
// the thread lock): a detached thread is then on the list that the end of
// the process joins, so the thread sanitizer sees no leak of it.
void wait_until_exited(const guest_thread* t) {
    // A bound on the steady clock, which changes to the wall clock do not move. A thread that does
    // not end becomes a counted failure after a minute instead of a child that hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            // The inner block ends the lock's life before the sleep. Holding it through usleep
            // would keep the ending thread from taking the same lock to set the flag this loop
            // waits for.
            std::lock_guard lock(guest_threads().lock);
            if (t->exited != 0) {
                return;
            }
        }
        if (std::chrono::steady_clock::now() > give_up) {
            check(false, "the thread ends");
            return;
        }
        usleep(1000);
    }
}

// --- TLS block and TCB ------------------------------------------------------------

// The main image: 16 initialised bytes, then 32 bytes of bss.
constexpr u64 kTlsInit = 16;
constexpr u64 kTlsTotal = 48;
// No byte here is zero, nor equal to the 0xEE and 0xDD used for dirtying, so a copied template
// cannot be mistaken for cleared memory or for another thread's leftovers.
alignas(16) const u8 kTlsTemplate[kTlsInit] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// A linked module's image (module 2): 8 initialised bytes, 24 of bss.
constexpr u64 kModuleInit = 8;
constexpr u64 kModuleTotal = 32;
const u8 kModuleTemplate[kModuleInit] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

// Has to run before runtime_thread_attach_main in the test, because the main thread's own block is
// checked against the template too. The number 2 is the module id that check_and_dirty_tls later
// puts in its lookup record.
void set_images() {
    runtime_set_main_tls(kTlsTemplate, kTlsInit, kTlsTotal, 16);
    runtime_set_module_tls(2, kModuleTemplate, kModuleInit, kModuleTotal);
}

// Checks what the calling thread sees through GS and its TLS, then dirties
// every byte so that a later thread would see the change if blocks were shared.
void check_and_dirty_tls(const char* where) {
    // The parent looks for one of these lines, "checking fourth", in the output. That proves the
    // thread body ran, since a check that did not run would leave the failure count at zero as
    // well.
    std::printf("checking %s\n", where);
    // Word 0 of the TCB holds the TCB's own address, so one GS read gives an ordinary pointer from
    // which the TLS data below it can be reached.
    const u64 tcb = gs_word(0);
    guest_thread* self = thread_self();
    check_eq(tcb, self->thread_pointer, "gs:0 is the TCB");
    check_eq(gs_word(2), reinterpret_cast<u64>(self), "TCB word 2 is scePthreadSelf");
    check_eq(reinterpret_cast<u64>(runtime_thread_current()), reinterpret_cast<u64>(self), "current record");
    // The pointer is tested before its entries are read, so a missing vector is a counted failure
    // and not a fault that ends the child.
    const u64* module_vector = reinterpret_cast<const u64*>(gs_word(1));
    check(module_vector && module_vector[0] == 0 && module_vector[1] == 0 && module_vector[2] == 0,
          "TCB word 1 is a zero module vector");
    check(tcb % 16 == 0, "TCB aligned");

    // The data lies directly below the TCB. With 48 bytes at alignment 16 nothing needs rounding,
    // so it starts at tcb - 48: bytes 0 to 15 carry the template and bytes 16 to 47 must be zero.
    u8* data = reinterpret_cast<u8*>(tcb - kTlsTotal);
    check(std::memcmp(data, kTlsTemplate, kTlsInit) == 0, "main TLS starts from the template");
    bool zero = true;
    for (u64 i = kTlsInit; i < kTlsTotal; ++i) {
        zero = zero && data[i] == 0;
    }
    check(zero, "main TLS bss is zero");
    // Must come after the checks above, and covers the bss as well as the template part. A block
    // handed to a later thread without being set up again would show 0xEE in either part.
    std::memset(data, 0xEE, kTlsTotal);

    // A lookup record is a pair of module id and offset. {2, 0} gives the start of the calling
    // thread's block for module 2, and {2, 31} below must give the byte 31 further on, which also
    // shows that a second lookup finds the same block.
    const u64 record[2] = {2, 0};
    u8* module = static_cast<u8*>(guest_tls_get_addr(record));
    check(std::memcmp(module, kModuleTemplate, kModuleInit) == 0, "module TLS starts from the template");
    zero = true;
    for (u64 i = kModuleInit; i < kModuleTotal; ++i) {
        zero = zero && module[i] == 0;
    }
    check(zero, "module TLS bss is zero");
    const u64 last[2] = {2, kModuleTotal - 1};
    check(guest_tls_get_addr(last) == module + kModuleTotal - 1, "module TLS offset");
    std::memset(module, 0xDD, kModuleTotal);
}

void* tls_thread(void* name) {
    check_and_dirty_tls(static_cast<const char*>(name));
    return nullptr;
}

TEST(GuestTls, EveryThreadHasItsTcbAndStartsFromTheTemplate) {
    const Result r = run_game_child([] {
        set_images();
        runtime_thread_attach_main();
        check_and_dirty_tls("main");
        // The second thread runs after the first has dirtied its blocks and
        // ended, and the third alongside the main thread's dirty blocks.
        join(create(tls_thread, const_cast<char*>("first")));
        join(create(tls_thread, const_cast<char*>("second")));
        // Both threads are created before either is joined, so their blocks can exist at the same
        // time. Joining the third first would only repeat the one-after-another case above.
        guest_thread* a = create(tls_thread, const_cast<char*>("third"));
        guest_thread* b = create(tls_thread, const_cast<char*>("fourth"));
        join(a);
        join(b);
        std::thread host([] {
            runtime_thread_attach_host("helper");
            check_and_dirty_tls("attached host");
        });
        host.join();
        // Read after the guest threads and the host thread have been joined, so failures counted
        // inside them are in the status.
        return failures.load();
    });
    expect_clean(r);
    EXPECT_NE(r.out.find("checking fourth"), std::string::npos) << r.out;
}

TEST(GuestTls, AlignmentAboveTheBlockAlignmentIsKept) {
    const Result r = run_game_child([] {
        alignas(128) static const u8 templ[4] = {9, 8, 7, 6};
        // The size is no multiple of the alignment: 200 rounds up to 256, so the data starts at
        // TCB - 256 and ends at TCB - 56, leaving 56 spare bytes below the TCB. Both the TCB and
        // the data then sit on a 128-byte boundary.
        runtime_set_main_tls(templ, 4, 200, 128);
        runtime_thread_attach_main();
        const u64 tcb = gs_word(0);
        check(tcb % 128 == 0, "TCB on the image's alignment");
        check(std::memcmp(reinterpret_cast<u8*>(tcb - 256), templ, 4) == 0, "data at TCB - round_up(200, 128)");
        return failures.load();
    });
    expect_clean(r);
}

TEST(GuestTls, BrokenImageStopsWithTheAllocationMessage) {
    const Result r = run_game_child([] {
        runtime_set_main_tls(nullptr, 0, 64, 24); // not a power of two
        runtime_thread_attach_main();
        // Reached only if the attach accepts the image. The child would then end with 0 and fail
        // the parent's check for 1.
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot allocate guest TLS\n");
}

// --- Creation and attributes --------------------------------------------------------

std::atomic<u64> seen_stack_base, seen_stack_size;

// Asks the host for the stack this thread really runs on, not for what the attributes requested.
// The results are globals that the creator reads after the join. If the query fails the old values
// stay, and each size expected here differs from the one before it or from the initial 0.
void* stack_probe(void*) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &base, &size);
        seen_stack_base = reinterpret_cast<u64>(base);
        seen_stack_size = size;
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

TEST(GuestThreadCreate, CreatedLinesStacksAndNames) {
    const Result r = run_game_child([] {
        join(create(stack_probe));
        check(seen_stack_base >= guest_window::kLowStart && seen_stack_base < guest_window::kLowEnd, "stack from the low range");
        check_eq(static_cast<u64>(seen_stack_size), u64{0x100000 + 0x40000}, "1 MiB + 256 KiB");

        guest_thread_attr* attr = nullptr;
        check_eq(attr_init(&attr), kConsoleOk, "attr init");
        // 16 KiB is accepted by the setter but raised at creation: 0x4000 is asked for, 0x10000 is
        // used, and with the extra 0x40000 the host stack is 0x50000 bytes. The created line shows
        // 65536, the raised size without the extra.
        check_eq(attr_set_stack(&attr, 16 * 1024), kConsoleOk, "16 KiB stack");
        const s32 prio = 256;
        check_eq(attr_set_param(&attr, &prio), kConsoleOk, "priority");
        join(create(stack_probe, nullptr, "small", &attr));
        check_eq(static_cast<u64>(seen_stack_size), u64{0x10000 + 0x40000}, "64 KiB + 256 KiB");

        guest_thread* t = nullptr;
        check_eq(posix_create(&t, nullptr, stack_probe, nullptr), 0, "pthread_create");
        join(t);
        // The record keeps 31 characters and a terminator, so this name loses its last seven,
        // "rs-long". The created line prints the shortened form too.
        check_eq(posix_create_name(&t, nullptr, stack_probe, nullptr, "a-name-of-more-than-31-characters-long"), 0,
                 "pthread_create_name_np");
        check(std::strcmp(t->name, "a-name-of-more-than-31-characte") == 0, "name cut to 31");
        join(t);
        return failures.load();
    });
    expect_clean(r);
    EXPECT_NE(r.out.find("Runtime: guest thread 'guest' created (stack=1048576, prio=700)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: guest thread 'small' created (stack=65536, prio=256)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Runtime: guest thread 'posix' created (stack=1048576, prio=700)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Runtime: guest thread 'a-name-of-more-than-31-characte' created"), std::string::npos);
}

void* nothing(void*) { return nullptr; }

TEST(GuestThreadCreate, RefusedArguments) {
    const Result r = run_game_child([] {
        guest_thread* t = nullptr;
        guest_thread_attr* attr = nullptr;
        // The address of a local variable: readable and not null, but never an attribute object. A
        // plain null test would let it pass, so the refusal has to come from checking what the
        // handle points to.
        guest_thread_attr* forged = reinterpret_cast<guest_thread_attr*>(&t);
        check_eq(thread_create(nullptr, nullptr, nothing, nullptr, nullptr), kInvalid, "null output");
        check_eq(thread_create(&t, nullptr, nullptr, nullptr, nullptr), kInvalid, "null entry");
        check_eq(thread_create(&t, &forged, nothing, nullptr, nullptr), kInvalid, "not an attribute object");
        check_eq(attr_init(&attr), kConsoleOk, "init");
        // attr_destroy clears the handle it is given, so a copy is kept first. The copy stands for
        // a game that kept a second handle to an object it has already destroyed.
        guest_thread_attr* dead = attr;
        check_eq(attr_destroy(&attr), kConsoleOk, "destroy");
        check(attr == nullptr, "destroy clears the handle");
        check_eq(thread_create(&t, &dead, nothing, nullptr, nullptr), kInvalid, "destroyed attribute object");
        check_eq(posix_create(&t, &dead, nothing, nullptr), 22, "pthread_create: 22");
        return failures.load();
    });
    expect_clean(r);
    // The refusals must come before the created line is printed, so the word may not appear in the
    // output at all.
    EXPECT_EQ(r.out.find("created"), std::string::npos);
}

TEST(GuestThreadAttributes, DefaultsChecksAndBothErrorForms) {
    const Result r = run_game_child([] {
        guest_thread_attr* a = nullptr;
        check_eq(attr_init(&a), kConsoleOk, "init");
        check_eq(attr_init(nullptr), kInvalid, "init of null");
        // Starts at 9 because the expected default is 0: a getter that reported success without
        // writing would otherwise pass. The other outputs can start at 0, since their defaults are
        // not 0.
        u32 detach = 9;
        u64 stack = 0, affinity = 0;
        s32 prio = 0;
        check_eq(attr_get_detach(&a, &detach), kConsoleOk, "get detach");
        check_eq(attr_get_stack(&a, &stack), kConsoleOk, "get stack");
        check_eq(attr_get_param(&a, &prio), kConsoleOk, "get param");
        check_eq(attr_affinity(&a, &affinity), kConsoleOk, "get affinity");
        check_eq(detach, 0u, "default detach");
        check_eq(stack, u64{0x100000}, "default stack");
        check_eq(prio, 700, "default priority");
        check_eq(affinity, u64{0x7F}, "default affinity");
        check(a->fields.policy == 1 && a->fields.inherit == 4 && a->fields.guard_size == 4096, "other defaults");
        check_eq(attr_get_stack(&a, nullptr), kInvalid, "null output");

        struct setter_case {
            const char* what;
            console_code code;
            console_code want;
        };
        const s32 param = 100;
        // The setters run while this array is being filled, and a braced list is evaluated from
        // top to bottom. The loop afterwards only compares the codes. The values checked below it
        // are those the accepted calls stored, such as policy 3 after 0 and 4 were refused.
        const setter_case cases[] = {
            {"stack 8 KiB", attr_set_stack(&a, 8 * 1024), kInvalid},
            {"stack 16 KiB", attr_set_stack(&a, 16 * 1024), 0},
            {"detach 2", attr_set_detach(&a, 2), kInvalid},
            {"detach 1", attr_set_detach(&a, 1), 0},
            {"policy 0", attr_set_policy(&a, 0), kInvalid},
            {"policy 4", attr_set_policy(&a, 4), kInvalid},
            {"policy 3", attr_set_policy(&a, 3), 0},
            {"inherit 1", attr_set_inherit(&a, 1), kInvalid},
            {"inherit 0", attr_set_inherit(&a, 0), 0},
            {"param null", attr_set_param(&a, nullptr), kInvalid},
            {"param", attr_set_param(&a, &param), 0},
            {"affinity", attr_set_affinity(&a, 0x3), 0},
            {"guard", attr_set_guard(&a, 0), 0},
            {"null handle", attr_set_detach(nullptr, 0), kInvalid},
        };
        for (const setter_case& c : cases) {
            check_eq(c.code, c.want, c.what);
        }
        check(a->fields.stack_size == 16 * 1024 && a->fields.detach_state == 1 && a->fields.policy == 3 &&
                  a->fields.inherit == 0 && a->fields.priority == 100 && a->fields.affinity == 3,
              "setters stored");

        // These go through the pthread names but act on the object that attr_init made. Both
        // families share one kind of object and differ in how they report an error.
        const int posix[] = {posix_attr_set_stack(&a, 8 * 1024), posix_attr_set_detach(&a, 5),
                             posix_attr_set_param(&a, nullptr), posix_attr_init(nullptr)};
        for (const int code : posix) {
            check_eq(code, 22, "pthread_attr_* refusal");
        }
        check_eq(posix_attr_set_stack(&a, 32 * 1024), 0, "pthread_attr_setstacksize");
        check_eq(posix_attr_destroy(&a), 0, "pthread_attr_destroy");
        // Points at the detach variable, which is no attribute object, so this is a refusal by
        // content and not by null.
        guest_thread_attr* dead = reinterpret_cast<guest_thread_attr*>(&detach);
        check_eq(posix_attr_destroy(&dead), 22, "pthread_attr_destroy of a non-object");
        // The object was ended through posix_attr_destroy two calls earlier, and the other
        // family's setter must refuse it as well.
        check_eq(attr_set_stack(&a, 32 * 1024), kInvalid, "setter after destroy");
        return failures.load();
    });
    expect_clean(r);
}

// Goes from 0 to 1 and is never set back. The two tests that use it each run in their own child,
// so a release in one does not reach the other.
std::atomic<int> release_flag;

// Keeps a thread alive for as long as the test needs to act on it. A thread that forgets nothing
// but the release would leave its creator waiting, so each user sets release_flag before it joins
// or waits.
void* wait_for_release(void*) {
    while (!release_flag.load()) {
        sched_yield();
    }
    return nullptr;
}

TEST(GuestThreadAttributes, AttrGetReportsTheCurrentDetachState) {
    const Result r = run_game_child([] {
        guest_thread_attr* a = nullptr;
        attr_init(&a);
        const s32 prio = 300;
        attr_set_param(&a, &prio);
        // The thread has to be still running for the calls below, so that the change from joinable
        // to detached is seen on a live thread and not on an ended one.
        guest_thread* t = create(wait_for_release, nullptr, "later", &a);
        guest_thread_attr* out = nullptr;
        attr_init(&out);
        check_eq(attr_get(t, &out), kConsoleOk, "attr get");
        check_eq(out->fields.detach_state, 0u, "joinable at first");
        check_eq(out->fields.priority, 300u, "priority copied");
        // Only the thread's own state changes here; the attribute object it was created from still
        // says joinable. The next attr_get must therefore report 1 from the thread, not a copy of
        // the creation attributes.
        check_eq(thread_detach(t), kConsoleOk, "detach");
        check_eq(thread_detach(t), kInvalid, "second detach");
        check_eq(attr_get(t, &out), kConsoleOk, "attr get");
        check_eq(out->fields.detach_state, 1u, "detached later");
        // A null thread is an invalid argument for attr_get, but an unknown address is no such
        // thread. thread_join treats null differently: ErrorsInBothForms expects no such thread
        // for both.
        check_eq(attr_get(nullptr, &out), kInvalid, "null thread");
        check_eq(attr_get(reinterpret_cast<guest_thread*>(&out), &out), kNoSuchThread, "unknown thread");
        check_eq(thread_join(t, nullptr), kInvalid, "join of a detached thread");
        // The thread is detached, so no join can wait for it. It is released first and then
        // watched through its record.
        release_flag = 1;
        wait_until_exited(t);
        return failures.load();
    });
    expect_clean(r);
}

// --- Join, detach and exit -------------------------------------------------------

std::atomic<console_code> self_join_code;
std::atomic<u32> self_posix_join_code;

void* join_myself(void*) {
    self_join_code = thread_join(thread_self(), nullptr);
    // The guest's number for a deadlock is 11, while Linux uses 35 for its own EDEADLK. A host
    // error number handed through unchanged would therefore show here.
    self_posix_join_code = static_cast<u32>(posix_join(thread_self(), nullptr));
    // Comes after both refused self joins, so the creator's join getting 0x1234 also shows that
    // the refusals did not use up the one join this thread allows.
    return reinterpret_cast<void*>(0x1234);
}

TEST(GuestThreadJoin, ErrorsInBothForms) {
    const Result r = run_game_child([] {
        guest_thread* main_thread = runtime_thread_attach_main();
        guest_thread* t = create(join_myself);
        check_eq(reinterpret_cast<u64>(join(t)), u64{0x1234}, "the result");
        check_eq(self_join_code.load(), kDeadlock, "self join");
        check_eq(self_posix_join_code.load(), 11u, "self pthread_join");
        void* result = nullptr;
        // The record is still recognised after the join: a second join is an invalid argument, not
        // an unknown thread. Detaching it afterwards is answered the same way.
        check_eq(thread_join(t, &result), kInvalid, "second join");
        check_eq(posix_join(t, &result), 22, "second pthread_join");
        guest_thread* unknown = reinterpret_cast<guest_thread*>(&result);
        check_eq(posix_join(unknown, &result), 3, "pthread_join of an unknown thread");
        check_eq(thread_join(unknown, &result), kNoSuchThread, "scePthreadJoin of an unknown thread");
        check_eq(thread_join(nullptr, &result), kNoSuchThread, "join of null");
        // The main thread has a record, but a host-owned one. For a join it counts as no such
        // thread, although its handle is valid for other calls.
        check_eq(thread_join(main_thread, &result), kNoSuchThread, "join of the main thread");
        check_eq(thread_detach(unknown), kNoSuchThread, "detach of an unknown thread");
        check_eq(thread_detach(t), kInvalid, "detach of a joined thread");
        return failures.load();
    });
    expect_clean(r);
}

std::atomic<int> ran_past_exit;

// The noinline attributes on this chain keep real frames between the thread's entry and
// thread_exit, so the exit has to leave from depth. Each caller sets ran_past_exit right after its
// call, which shows if control ever comes back.
[[gnu::noinline]] void level3(void* p) {
    thread_exit(p);
}
[[gnu::noinline]] void level2(void* p) {
    level3(p);
    ran_past_exit = 1;
}
[[gnu::noinline]] void level1(void* p) {
    level2(p);
    ran_past_exit = 1;
}
void* exits_deep(void* p) {
    level1(p);
    ran_past_exit = 1;
    return nullptr;
}

TEST(GuestThreadExit, ExitThreeCallsDeepHandsTheValueToTheJoiner) {
    const Result r = run_game_child([] {
        int marker = 0;
        guest_thread* t = create(exits_deep, &marker);
        check_eq(reinterpret_cast<u64>(join(t)), reinterpret_cast<u64>(&marker), "the exit value");
        check_eq(ran_past_exit.load(), 0, "nothing ran after the exit");
        check_eq(t->exited, 1u, "exited flag");
        // pthread_exit binds to the same function; a thread can exit twice in a row.
        auto* posix_exit = reinterpret_cast<void (*)(void*)>(
            const_cast<void*>(runtime_thread_resolve("FJrT5LuUBAU#libkernel")));
        check(posix_exit == reinterpret_cast<void (*)(void*)>(thread_exit), "pthread_exit is thread_exit");
        // The address of failures serves only as a value different from &marker, so an exit value
        // left over from the first thread would be noticed.
        guest_thread* u = create(exits_deep, &failures);
        check_eq(reinterpret_cast<u64>(join(u)), reinterpret_cast<u64>(&failures), "second thread's value");
        runtime_thread_report();
        return failures.load();
    });
    expect_clean(r);
    EXPECT_NE(r.out.find("Runtime: guest threads created=2, exited=2, joined=2\n"), std::string::npos) << r.out;
}

TEST(GuestThreadExit, ExitOnHostOwnedThreadsStops) {
    const std::function<int()> cases[] = {
        [] {
            runtime_thread_attach_main();
            thread_exit(nullptr);
            return 0;
        },
        [] {
            std::thread host([] {
                runtime_thread_attach_host("audio");
                thread_exit(nullptr);
            });
            // The stop has to be made by the second thread while this one waits in the join. If
            // the exit ended only that thread, the child would return 0 and fail the check for 21.
            host.join();
            return 0;
        },
        [] { // a host thread without a record gets one first
            thread_exit(nullptr);
            return 0;
        },
    };
    for (const auto& c : cases) {
        const Result r = run_game_child(c);
        EXPECT_EQ(r.status, 21);
        EXPECT_EQ(r.err, kHostExitStop);
    }
}

// Two joiners begin together while the thread still runs: the claim of the
// join is one step, so exactly one wins however they interleave.
struct race {
    // Written by the test before either joiner is created, so the joiners can read it without an
    // atomic. target_thread does not read it, which matters because that thread may already run
    // while the field is being assigned.
    guest_thread* target;
    std::atomic<int> go{0};
    std::atomic<int> waiting{0};
    std::atomic<int> succeeded{0};
    std::atomic<int> refused{0};
};

void* target_thread(void* r) {
    auto* state = static_cast<race*>(r);
    // The target cannot end until both joiners have announced themselves, so neither finds a
    // thread that finished before the race began.
    while (state->waiting.load() < 2) {
        sched_yield();
    }
    return nullptr;
}

void* joiner_thread(void* r) {
    auto* state = static_cast<race*>(r);
    // Spins without yielding, so that both joiners leave the loop close together and their calls
    // are likely to overlap.
    while (!state->go.load()) {
    }
    // Must come before the join. Counted afterwards, it would lock up: the joiner would wait for a
    // target that is itself waiting for this count to reach 2.
    state->waiting.fetch_add(1);
    const console_code code = thread_join(state->target, nullptr);
    (code == 0 ? state->succeeded : state->refused).fetch_add(1);
    if (code != 0 && code != kInvalid) {
        std::printf("FAILED: loser got 0x%x\n", code);
    }
    return nullptr;
}

TEST(GuestThreadJoin, TwoRacingJoinsExactlyOneSucceeds) {
    const Result r = run_game_child([] {
        constexpr int kRounds = 200;
        for (int i = 0; i < kRounds; ++i) {
            // Lives on the test's stack and is used by three other threads. That holds because
            // both joiners are joined before the round ends, and the winner returns only after the
            // target has ended.
            race state;
            state.target = create(target_thread, &state);
            guest_thread* a = create(joiner_thread, &state);
            guest_thread* b = create(joiner_thread, &state);
            state.go = 1;
            join(a);
            join(b);
            if (state.succeeded != 1 || state.refused != 1) {
                std::printf("FAILED: round %d: %d succeeded, %d refused\n", i, state.succeeded.load(),
                            state.refused.load());
                return 1;
            }
        }
        return failures.load();
    });
    expect_clean(r);
}

// The handle reaches the game's variable before the host thread exists:
// another thread that joins (or detaches) it straight away must wait for
// the host thread, not join an id that is not there yet.
struct handoff {
    // A plain pointer, because thread_create writes the handle through an ordinary guest_thread**.
    // The volatile makes the waiting loop read it again on each pass.
    guest_thread* volatile handle = nullptr;
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::atomic<bool> detach{false};
    guest_thread* last = nullptr; // the other thread's, read after joining it
};

TEST(GuestThreadJoin, JoinOrDetachRightAfterCreateFromAnotherThread) {
    const Result r = run_game_child([] {
        // Drops the created lines of 10,000 threads. Failed checks can then be seen only through
        // the exit status, where 3 means this call failed and 2 that a creation did.
        if (!std::freopen("/dev/null", "w", stdout)) {
            return 3;
        }
        constexpr int kRounds = 10'000;
        static handoff h;
        std::thread other([] {
            for (int i = 1; i <= kRounds; ++i) {
                guest_thread* t;
                while ((t = h.handle) == nullptr) {
                    sched_yield();
                }
                // Cleared before the round is reported done. If it were cleared after that, the
                // main thread could already have stored the next handle, and this write would
                // erase it and leave both sides waiting.
                h.handle = nullptr;
                h.last = t;
                const console_code code = h.detach ? thread_detach(t) : thread_join(t, nullptr);
                if (code != 0) {
                    ++failures;
                }
                h.done = i;
            }
        });
        for (int i = 1; i <= kRounds; ++i) {
            // Set before the creation that publishes the handle, so the other thread picks the
            // mode of this round. Rounds 4, 8, 12 and so on detach, 2,500 of the 10,000, and the
            // last round is one of them.
            h.detach = i % 4 == 0;
            // The handle goes straight into the variable the other thread
            // watches, as a game's global would.
            if (thread_create(const_cast<guest_thread**>(&h.handle), nullptr, nothing, nullptr, nullptr) != 0) {
                return 2;
            }
            // Keeps the rounds apart: the next creation must not overwrite the handle, or the mode
            // change, before this round's thread has been dealt with.
            while (h.done.load() != i) {
                sched_yield();
            }
        }
        other.join();
        wait_until_exited(h.last); // the last one may be detached
        return failures.load();
    });
    expect_clean(r);
}

// --- Names, priorities and affinity --------------------------------------------

struct niceness_probe {
    // Lies outside the host's niceness range of -20 to 19, so a probe the thread never filled in
    // cannot look like a real answer.
    int nice = 100;
    char host_name[16] = {};
};

void* read_niceness(void* p) {
    auto* probe = static_cast<niceness_probe*>(p);
    errno = 0;
    // On Linux niceness belongs to the single thread, so the thread's own id is passed. The value
    // of the creating thread may be a different one.
    probe->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    pthread_getname_np(pthread_self(), probe->host_name, sizeof probe->host_name);
    return nullptr;
}

TEST(GuestThreadPriority, NiceValuesByNameAndPriority) {
    const Result r = run_game_child([] {
        // The niceness of the thread that does the creating. A new host thread inherits it, so it
        // is the expected answer wherever the runtime changes nothing or is not allowed to.
        const int base = getpriority(PRIO_PROCESS, 0);
        niceness_probe worker, urgent, plain;
        join(create(read_niceness, &worker, "WorkerThread3"));
        check_eq(worker.nice, 5, "WorkerThread3 runs at niceness 5");
        check(std::strcmp(worker.host_name, "WorkerThread3") == 0, "host name");

        guest_thread_attr* a = nullptr;
        attr_init(&a);
        const s32 prio = 256;
        attr_set_param(&a, &prio);
        join(create(read_niceness, &urgent, "AudioMixerThreadNumberOne", &a));
        check(std::strcmp(urgent.host_name, "AudioMixerThrea") == 0, "host name cut to 15");
        // Raising a thread needs the privilege; without it the thread stays as it was.
        const bool privileged = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), base - 1) == 0;
        // Undoes the trial above. Without this the thread created next would inherit base - 1 and
        // the check for an unchanged niceness would fail.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), base);
        check_eq(urgent.nice, privileged ? -5 : base, "priority 256");

        join(create(read_niceness, &plain, "plain"));
        check_eq(plain.nice, base, "priority 700 stays");
        return failures.load();
    });
    expect_clean(r);
    // Holds without the privilege too: a refused raise for priority 256 must stay silent. This
    // fits the rule table, where the raise is marked as not required.
    EXPECT_EQ(r.out.find("cannot change the priority"), std::string::npos);
}

TEST(GuestThreadPriority, RuleTable) {
    struct rule_case {
        const char* name;
        u32 priority;
        bool changed;
        int nice;
        bool required;
    };
    // The name rule looks at the start of the name, respects case and goes before the priority:
    // WorkerThread3 at 100 gets 5, not -5. For other names the edge lies between 399, which is
    // raised, and 400, which is left alone.
    const rule_case cases[] = {
        {"WorkerThread", 700, true, 5, true},  {"WorkerThread3", 100, true, 5, true},
        {"workerthread3", 700, false, 0, false}, {"Render", 399, true, -5, false},
        {"Render", 256, true, -5, false},      {"Render", 400, false, 0, false},
        {"", 700, false, 0, false},
    };
    for (const rule_case& c : cases) {
        const std::optional<host_nice> got = host_nice_for(c.name, c.priority);
        // Stops the test on a mismatch. In rows where nothing changes, the nice and required
        // columns are fillers and are not compared.
        ASSERT_EQ(got.has_value(), c.changed) << c.name << " " << c.priority;
        if (got) {
            EXPECT_EQ(got->value, c.nice) << c.name;
            EXPECT_EQ(got->required, c.required) << c.name;
        }
    }
}

std::atomic<int> renamed_nice;
// A plain array: the renamed thread fills it before it sets renamed, and the test reads it only
// after the join.
char renamed_host[16];
std::atomic<int> renamed;

void* rename_myself(void*) {
    thread_rename(thread_self(), "WorkerThreadRenamedLater");
    pthread_getname_np(pthread_self(), renamed_host, sizeof renamed_host);
    renamed_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    renamed = 1;
    while (!release_flag.load()) {
        sched_yield();
    }
    return nullptr;
}

TEST(GuestThreadSettings, RenamePriorityAndAffinity) {
    const Result r = run_game_child([] {
        guest_thread* main_thread = runtime_thread_attach_main();
        guest_thread* t = create(rename_myself);
        // Waits until the thread has renamed itself. Otherwise its own rename could land after the
        // one below and replace "other" in the record.
        while (!renamed.load()) {
            sched_yield();
        }
        char main_host[16] = {};
        check_eq(thread_rename(t, "other"), kConsoleOk, "rename another thread");
        pthread_getname_np(pthread_self(), main_host, sizeof main_host);
        check(std::strcmp(main_host, "main") == 0, "renaming another thread leaves the caller's host name");
        check(std::strcmp(t->name, "other") == 0, "record renamed");
        check_eq(thread_rename(t, nullptr), kInvalid, "null name");
        check_eq(thread_rename(reinterpret_cast<guest_thread*>(&main_host), "x"), kNoSuchThread, "unknown");

        cpu_set_t before, after;
        // The 0 means the calling thread, so the comparison is of this thread's host mask before
        // and after. The guest mask 0x5, bits 0 and 2, is only read back through
        // thread_get_affinity.
        sched_getaffinity(0, sizeof before, &before);
        u64 mask = 0;
        check_eq(thread_get_affinity(t, &mask), kConsoleOk, "get affinity");
        check_eq(mask, u64{0x7F}, "default affinity");
        check_eq(thread_set_affinity(t, 0x5), kConsoleOk, "set affinity");
        check_eq(thread_get_affinity(t, &mask), kConsoleOk, "get affinity");
        check_eq(mask, u64{0x5}, "affinity stored");
        sched_getaffinity(0, sizeof after, &after);
        check(CPU_EQUAL(&before, &after), "host affinity unchanged");
        check_eq(thread_get_affinity(t, nullptr), kInvalid, "null output");

        s32 prio = 0;
        // Takes the number itself, unlike attr_set_param, which takes a pointer. rename_myself has
        // already read its niceness by now, so this does not affect the check for 5 at the end.
        check_eq(thread_set_prio(t, 123), kConsoleOk, "set prio");
        check_eq(thread_get_prio(t, &prio), kConsoleOk, "get prio");
        check_eq(prio, 123, "prio stored");
        check_eq(thread_get_prio(t, nullptr), kInvalid, "null output");
        check_eq(thread_set_prio(reinterpret_cast<guest_thread*>(&main_host), 1), kNoSuchThread, "unknown thread");
        check_eq(thread_equal(t, t), 1, "equal");
        check_eq(thread_equal(t, main_thread), 0, "not equal");
        release_flag = 1;
        join(t);
        check(std::strcmp(renamed_host, "WorkerThreadRen") == 0, "own rename changes the host name, cut to 15");
        check_eq(renamed_nice.load(), 5, "own rename applies the priority rule");
        return failures.load();
    });
    expect_clean(r);
}

// --- Host threads, errno and yields ------------------------------------------------

// Library threads that end give their record and TLS block back: a hundred
// of them in turn leave one record, not a hundred, and each has its GS base
// on the TCB of the record it took. The main thread's record is never given
// back.
TEST(GuestThreadHost, EndedHostThreadsGiveTheirRecordsBack) {
    const Result r = run_game_child([] {
        // Counts by walking the registry's list under its lock, so records that are spare but
        // still linked are counted as well.
        const auto records = [] {
            thread_registry& registry = guest_threads();
            std::lock_guard lock(registry.lock);
            std::size_t n = 0;
            for (const guest_thread* t = registry.threads; t; t = t->next) {
                ++n;
            }
            return n;
        };
        guest_thread* main_thread = runtime_thread_attach_main();
        // Detaching the main thread must leave its record in place, as the next line checks. The
        // count taken afterwards therefore includes the main record.
        runtime_thread_detach_host();
        check(runtime_thread_current() == main_thread, "the main record stays");
        const std::size_t before = records();
        // Written by the first host thread and read by the others without an atomic. That works
        // because each is joined before the next starts, which is also what makes the first one's
        // record spare in time.
        guest_thread* first = nullptr;
        for (int i = 0; i < 100; ++i) {
            std::thread host([&first, i] {
                guest_thread* t = runtime_thread_attach_host("kilnward:hle");
                if (i == 0) {
                    first = t;
                }
                check(t == first, "the spare record again");
                check(std::strcmp(t->name, "kilnward:hle") == 0, "named afresh");
                check_eq(gs_word(2), reinterpret_cast<u64>(t), "TCB word 2");
                check_eq(gs_word(0), t->thread_pointer, "TCB self pointer");
                // Has to be the last step, since it gives up the record and TLS block that the
                // checks above read through GS.
                runtime_thread_detach_host();
            });
            host.join();
        }
        // The first thread adds one record and the other 99 take it over. Without the detach call
        // there would be no spare to find, and each thread would need a record of its own.
        check_eq(records(), before + 1, "one record for the hundred");
        return failures.load();
    });
    expect_clean(r);
}

TEST(GuestThreadHost, AttachedHostThreadsAndErrno) {
    const Result r = run_game_child([] {
        guest_thread* main_thread = runtime_thread_attach_main();
        check(main_thread->host_owned == 1 && std::strcmp(main_thread->name, "main") == 0, "main record");
        check(runtime_thread_attach_main() == main_thread, "one record per thread");
        *runtime_errno() = 7;
        std::thread host([main_thread] {
            char before[16] = {}, after[16] = {};
            // Set before the attach, so that the comparison below can show that the attach names
            // only the record and leaves the host's name alone.
            pthread_setname_np(pthread_self(), "kilnward:gpu");
            pthread_getname_np(pthread_self(), before, sizeof before);
            guest_thread* t = runtime_thread_attach_host(nullptr);
            check(std::strcmp(t->name, "host") == 0 && t->host_owned == 1, "null name gives host");
            // Attaching again gives the same record, but the new name still replaces "host", cut
            // to 31 characters.
            check(runtime_thread_attach_host("a-very-long-host-thread-name-beyond-31") == t, "same record");
            check(std::strcmp(t->name, "a-very-long-host-thread-name-be") == 0, "host name cut to 31");
            pthread_getname_np(pthread_self(), after, sizeof after);
            check(std::strcmp(before, after) == 0, "host thread's own name unchanged");
            check(thread_self() == t && t != main_thread, "own record");
            check_eq(gs_word(2), reinterpret_cast<u64>(t), "TCB word 2");
            check_eq(*runtime_errno(), 0u, "errno per thread");
            check(guest_error() == runtime_errno(), "__error is runtime_errno");
            // The thread asks to join itself, yet the answer is no such thread and not a deadlock.
            // Being host-owned is what decides here.
            check_eq(thread_join(t, nullptr), kNoSuchThread, "a host thread is not joinable");
        });
        host.join();
        check_eq(*guest_error(), 7u, "main thread's errno kept");
        // This thread never attaches. Asking for the current record is enough to get one, under
        // the same default name that a null name gives.
        std::thread first_use([] {
            guest_thread* t = runtime_thread_current();
            check(t && std::strcmp(t->name, "host") == 0 && t->host_owned == 1, "record on first use");
        });
        first_use.join();

        // The four calls make up the expected line: the two yields count as guest yields, and the
        // two counting calls add one to each total, giving guest=3 and zero sleeps=1.
        thread_yield();
        thread_yield();
        runtime_thread_count_yield(1);
        runtime_thread_count_yield(0);
        runtime_thread_report();
        return failures.load();
    });
    expect_clean(r);
    EXPECT_NE(r.out.find("Runtime: yields guest=3, zero sleeps=1\n"), std::string::npos) << r.out;
}

// --- Report --------------------------------------------------------------------------

TEST(GuestThreadReport, CountersCpuTimesAndPlaceInTheRuntimeReport) {
    const Result r = run_game_child([] {
        join(create(nothing));
        guest_thread* detached = nullptr;
        guest_thread_attr* a = nullptr;
        attr_init(&a);
        attr_set_detach(&a, 1);
        thread_create(&detached, &a, nothing, nullptr, "detached");
        // The report is expected to show exited=2. A detached thread cannot be joined, so without
        // this wait it might still be running when the counters are read.
        wait_until_exited(detached);
        // Marks where the parent starts reading. It becomes lines[0], so the created lines printed
        // earlier do not shift the fixed positions checked below.
        std::printf("report\n");
        runtime_report();
        return failures.load();
    });
    expect_clean(r);
    const std::vector<std::string> lines = kwtest::lines_of(r.out.substr(r.out.find("report\n")));
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_TRUE(lines[2].starts_with("Runtime: static guards"));
    EXPECT_EQ(lines[3], "Runtime: guest threads created=2, exited=2, joined=1");
    const std::regex cpu(R"(Runtime: CPU time by thread: session \d+ s, (\d+) live threads, )"
                         R"(\d+ s CPU \(\d+% of \d+ hardware threads\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[4], m, cpu)) << lines[4];
    const std::size_t tasks = std::stoul(m[1]);
    EXPECT_GE(tasks, 1u);
    const std::regex task(R"(Runtime:   .{24,} +\d+ ms \( *\d+\.\d% of one thread\))");
    // The per-thread rows begin here and are recognised by three spaces after the colon. The loop
    // ends at the first line without them, which must be the yields line.
    std::size_t i = 5;
    for (; i < lines.size() && lines[i].starts_with("Runtime:   "); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], task)) << lines[i];
    }
    // The list is capped at 15 rows while the heading gives the full count: 3 live threads give 3
    // rows, 20 would give 15.
    EXPECT_EQ(i - 5, std::min<std::size_t>(tasks, 15));
    // Makes sure that the yields line and at least one line after it exist before they are
    // indexed. The last line can then not be the yields line itself.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i], "Runtime: yields guest=0, zero sleeps=0");
    EXPECT_TRUE(lines.back().starts_with("Runtime: memory operations="));
}

// --- Resolver ----------------------------------------------------------------------

TEST(GuestThreadResolve, EveryImportNameAndItsFunction) {
    struct row {
        const char* import_name;
        const void* function;
    };
    // Turns function pointers of different signatures into one comparable type, so a single table
    // can hold them.
    const auto f = [](auto* p) { return reinterpret_cast<const void*>(p); };
    const row rows[] = {
        {"aI+OeCz8xrQ#libkernel", f(thread_self)},        {"EotR8a3ASf4#libkernel", f(thread_self)},
        {"9BcDykPmo1I#libkernel", f(guest_error)},        {"nsYoNRywwNg#libkernel", f(attr_init)},
        {"62KCwEMmzcM#libkernel", f(attr_destroy)},       {"x1X76arYMxU#libkernel", f(attr_get)},
        {"8+s5BzZjxSg#libkernel", f(attr_affinity)},      {"UTXzJbWhhTE#libkernel", f(attr_set_stack)},
        {"-Wreprtu0Qs#libkernel", f(attr_set_detach)},    {"4+h9EzwKF4I#libkernel", f(attr_set_policy)},
        {"DzES9hQF4f4#libkernel", f(attr_set_param)},     {"3qxgM4ezETA#libkernel", f(attr_set_affinity)},
        {"eXbUSpEaTsA#libkernel", f(attr_set_inherit)},   {"JaRMy+QcpeU#libkernel", f(attr_get_detach)},
        {"-fA+7ZlGDQs#libkernel", f(attr_get_stack)},     {"FXPWHNk8Of0#libkernel", f(attr_get_param)},
        {"El+cQ20DynU#libkernel", f(attr_set_guard)},     {"6UgtwV+0zb4#libkernel", f(thread_create)},
        {"onNY9Byn-W8#libkernel", f(thread_join)},        {"4qGrR6eoP9Y#libkernel", f(thread_detach)},
        {"3kg7rT0NQIs#libkernel", f(thread_exit)},        {"T72hz6ffq08#libkernel", f(thread_yield)},
        {"1tKyG7RlMJo#libkernel", f(thread_get_prio)},    {"W0Hpm2X0uPE#libkernel", f(thread_set_prio)},
        {"bt3CTBKmGyI#libkernel", f(thread_set_affinity)}, {"rcrVFJsQWRY#libkernel", f(thread_get_affinity)},
        {"GBUY7ywdULE#libkernel", f(thread_rename)},      {"3PtV6p3QNX4#libkernel", f(thread_equal)},
        {"wtkt-teR1so#libkernel", f(posix_attr_init)},    {"zHchY8ft5pk#libkernel", f(posix_attr_destroy)},
        {"E+tyo3lp5Lw#libkernel", f(posix_attr_set_detach)}, {"2Q0z6rnBrTE#libkernel", f(posix_attr_set_stack)},
        {"euKRgm0Vn2M#libkernel", f(posix_attr_set_param)}, {"OxhIB8LB-PQ#libkernel", f(posix_create)},
        {"Jmi+9w9u0E4#libkernel", f(posix_create_name)},  {"h9CcP3J0oVM#libkernel", f(posix_join)},
        {"FJrT5LuUBAU#libkernel", f(thread_exit)},
    };
    // A new import needs both a row and a new number here. There are 37 names but 35 functions,
    // since thread_self and thread_exit are each bound under two names.
    EXPECT_EQ(std::size(rows), 37u);
    for (const row& r : rows) {
        EXPECT_EQ(runtime_thread_resolve(r.import_name), r.function) << r.import_name;
    }
    // The library after the # is part of the name: an identifier that resolves under libkernel
    // must not do so under libc. The two lines below try an identifier that is not in the table
    // and a string with no # at all.
    EXPECT_EQ(runtime_thread_resolve("aI+OeCz8xrQ#libc"), nullptr);
    EXPECT_EQ(runtime_thread_resolve("vNe1w4diLCs#libkernel"), nullptr);
    EXPECT_EQ(runtime_thread_resolve("nonsense"), nullptr);
}

// --- Faults and growth -------------------------------------------------------------

[[gnu::noinline]] int recurse(int depth) {
    // Each call takes at least 1 KiB of stack, so the default 1 MiB + 256 KiB is used up after at
    // most 1,280 calls. The volatile keeps the array from being dropped.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) { // never: the stack ends first
        return 0;
    }
    // The addition after the call keeps this from being a tail call, which could be turned into a
    // loop that never uses up the stack.
    return recurse(depth + 1) + frame[0];
}

void* overflow(void*) { return reinterpret_cast<void*>(static_cast<intptr_t>(recurse(0))); }

TEST(GuestThreadFaults, StackOverflowOfAGuestThreadIsReported) {
    const Result r = run_game_child([] {
        // Installed before the thread is created. The overflowing thread has no stack left for an
        // ordinary signal handler, so the message can appear only if the report runs on some other
        // stack.
        faults_install();
        join(create(overflow));
        return 0;
    });
    EXPECT_EQ(r.status, 128 + 11) << r.err;
    // The first letter is left out so that the match does not depend on whether the word starts
    // with a capital. The status alone, 128 + 11 = 139, would not show that the fault was
    // reported.
    EXPECT_NE(r.err.find("ault (signal 11)"), std::string::npos) << r.err;
}

struct process_size {
    // Stays -1 if the status file has no such line, so a value that was not found differs from a
    // size of zero.
    long rss_kib = -1;
    long vm_kib = -1;
    long tasks = 0;
};

process_size measure() {
    process_size s;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Each substr length is that of the label just matched, colon included. std::stol skips
        // the blanks before the number and stops at the unit after it.
        if (line.starts_with("VmRSS:")) {
            s.rss_kib = std::stol(line.substr(6));
        } else if (line.starts_with("VmSize:")) {
            s.vm_kib = std::stol(line.substr(7));
        } else if (line.starts_with("Threads:")) {
            s.tasks = std::stol(line.substr(8));
        }
    }
    return s;
}

// Where the low range's next block would go: a probe block's address.
u64 low_range_next() { return reinterpret_cast<u64>(runtime_low_map(1, PROT_NONE)); }

// Raised at the end of touch_stack, after the stack pages have been written. It says that the work
// is done, not that the host thread has gone.
std::atomic<int> touched_done{0};

// Dirties half a megabyte of its stack, as a game thread's frames would.
[[gnu::noinline]] void* touch_stack(void*) {
    constexpr std::size_t kTouched = 512 * 1024;
    char frames[kTouched];
    std::memset(frames, 1, sizeof frames);
    asm volatile("" : : "r"(frames) : "memory"); // the writes stay
    touched_done.fetch_add(1);
    return nullptr;
}

// Ended threads give their stacks back: resident memory, address space and
// the low range stay where they were over a thousand rounds, joined or
// detached.
TEST(GuestThreadGrowth, AThousandThreadsInSequenceLeaveNothingBehind) {
    struct round_kind {
        const char* name;
        bool detached;
    };
    for (const round_kind kind : {round_kind{"joined", false}, round_kind{"detached", true}}) {
        // Each kind has its own child, so memory kept by the joined run cannot blur the figures of
        // the detached one.
        const Result r = run_game_child([kind] {
            constexpr int kThreads = 1000;
            // The created lines are not the point here.
            if (!std::freopen("/dev/null", "w", stdout)) {
                return 3;
            }
            guest_thread_attr* detached = nullptr;
            if (attr_init(&detached) != 0 || attr_set_detach(&detached, 1) != 0) {
                return 4;
            }
            join(create(touch_stack)); // the first creation sets up the host's own state
            const process_size before = measure();
            // The probe block is not unmapped here, so the difference taken later includes the
            // probe itself as well as any growth caused by the threads.
            const u64 low_before = low_range_next();
            for (int i = 0; i < kThreads; ++i) {
                guest_thread* t = nullptr;
                if (!kind.detached) {
                    if (thread_create(&t, nullptr, touch_stack, nullptr, nullptr) != 0 || thread_join(t, nullptr) != 0) {
                        return 2;
                    }
                    continue;
                }
                // Read before the creation. Read after it, the count could already include the new
                // thread, and the loop below would wait for a change that does not come.
                const int done = touched_done.load();
                if (thread_create(&t, &detached, touch_stack, nullptr, nullptr) != 0) {
                    return 2;
                }
                while (touched_done.load() == done) {
                    sched_yield();
                }
            }
            join(create(nothing)); // reclaims the last detached thread
            // A detached thread that has finished may still be leaving the
            // kernel on a loaded machine: wait for it, bounded against a hang.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            process_size after = measure();
            while (after.tasks != before.tasks && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                after = measure();
            }
            const u64 low_after = low_range_next();
            // Goes to stderr because stdout was sent to /dev/null. The parent reads the line back
            // with sscanf, so the two formats must change together. Memory figures are differences
            // in KiB, while the task counts are given as they are, before and after.
            std::fprintf(stderr, "rss_kib %ld vm_kib %ld tasks %ld %ld low_kib %llu\n",
                         after.rss_kib - before.rss_kib, after.vm_kib - before.vm_kib, before.tasks, after.tasks,
                         static_cast<unsigned long long>((low_after - low_before) / 1024));
            return failures.load();
        });
        ASSERT_EQ(r.status, 0) << kind.name << r.err;
        long rss = 0, vm = 0, tasks_before = 0, tasks_after = 0;
        unsigned long long low = 0;
        ASSERT_EQ(std::sscanf(r.err.c_str(), "rss_kib %ld vm_kib %ld tasks %ld %ld low_kib %llu", &rss, &vm,
                              &tasks_before, &tasks_after, &low),
                  5)
            << r.err;
        std::printf("1000 %s threads: resident %+ld KiB, address space %+ld KiB, low range +%llu KiB\n", kind.name,
                    rss, vm, low);
        EXPECT_EQ(tasks_after, tasks_before) << kind.name;
        // Kept per thread: its record and TLS block, well under a KiB. A
        // detached thread that is slow to end may make the next one take a
        // fresh stack (1 MiB + 256 KiB), so a few stacks of slack. The
        // address space is the host allocator's: its per-thread arenas are
        // reserved, not resident, and bounded by the host.
#if !defined(KW_ASAN) && !defined(KW_TSAN)
        // (A sanitizer keeps a record of every thread that ran, and
        // AddressSanitizer freed blocks in quarantine: their own resident
        // memory grows.)
        EXPECT_LE(rss, 4L * 1024) << kind.name;
#endif
        // One stack takes 1,280 KiB, so 6,144 KiB leaves room for four fresh ones (5,120) but not
        // five (6,400). Keeping all thousand would come to about 1,280,000 KiB.
        EXPECT_LE(low, 6ULL * 1024) << kind.name;
    }
}

// The end of the process joins the detached threads that have ended; a
// joinable thread the game never joins stays its own leak, and the thread
// sanitizer reports it in the child that left it.
TEST(GuestThreadEnd, AJoinableThreadNeverJoinedIsTheGamesLeak) {
#if !defined(KW_TSAN)
    GTEST_SKIP() << "only ThreadSanitizer reports thread leaks";
#else
    const kwtest::Result r = run_game_child([] {
        // Static, so that the entry lambda can use it without a capture; only a lambda that
        // captures nothing converts to a plain function pointer.
        static std::atomic<pid_t> host_id{0};
        guest_thread* t = nullptr;
        const guest_entry entry = [](void*) -> void* {
            host_id.store(gettid());
            return nullptr;
        };
        if (thread_create(&t, nullptr, entry, nullptr, "unjoined") != 0) {
            return 90;
        }
        // The sanitizer reports only a thread that has ended unjoined: wait
        // until its host thread has left the process (bounded against a hang).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // An id of 0 means the thread has not started yet and counts as running. Once the id is
        // known, its directory under /proc/self/task exists for as long as the host thread does.
        const auto running = [] {
            const pid_t id = host_id.load();
            return id == 0 || access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
        };
        while (running()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return 91;
            }
            usleep(1000);
        }
        // Returns with the ended thread still unjoined, which is the very state the sanitizer has
        // to report as the child ends.
        return 0;
    });
    EXPECT_NE(r.err.find("ThreadSanitizer: thread leak"), std::string::npos) << r.err;
#endif
}

} // namespace
