/*
 * Provokes faults, signals, timeouts and restarts in child processes and checks from the parent
 * what each child left behind. A typical child installs the handlers, loads a small hand-assembled
 * game image, prints the addresses that the parent cannot know, and then runs into the event under
 * test. The parent reads the exit status, where death by signal N shows as 128 + N, and matches
 * standard error line by line against those printed addresses. Anything a child prints before a
 * deadly signal has to be flushed first. One test near the end runs the real runtime program on
 * the same image instead.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "boot_writer.h"
#include "fault_recover.h"
#include "faults.h"
#include "gpu_library.h"
#include "loader.h"
#include "process.h"
#include "restart.h"
#include "watchdog.h"

namespace {

using kwtest::Result;
using kwtest::run_in_child;

constexpr std::size_t kPage = 4096;

// The game image of these tests: one read+execute page of code, then a page
// that no segment covers and that stays inaccessible.
constexpr std::size_t kInt3 = 0x000;     // int3; ret
// Changing these offsets also means changing the tests: the expected reports spell out 0x1, 0x10
// and 0x20 as text.
constexpr std::size_t kUd2 = 0x010;      // ud2
constexpr std::size_t kLoad = 0x020;     // mov rax, [rdi]; ret
// chain(pid, tid, unused, depth): depth nested frames, each with a frame
// pointer, the innermost sending itself SIGUSR2 with tgkill(pid, tid).
constexpr std::size_t kChain = 0x300;
// The call starts at 0x308, after eight bytes, and is five bytes long, so it returns to 0x30d. The
// jz skips the seven bytes from 0x308 to 0x30f; two five-byte moves and the two-byte syscall then
// end at 0x31b. Both constants must follow each change to the code bytes in test_image.
constexpr std::size_t kChainReturn = 0x30d;  // after the recursive call
constexpr std::size_t kChainSyscall = 0x31b; // after the syscall
constexpr std::size_t kSpin = 0x400; // jmp $
constexpr std::size_t kNoAccess = kPage;

// Builds the image in memory. Unused bytes are 0xCC (int3), so a stray jump within the code page
// traps at once. The single segment covers the first page with flags 5, read and execute; the
// second page belongs to no segment, which is what the kNoAccess loads need.
bootfmt::BootImage test_image(bootfmt::u64 entry) {
    bootfmt::BootImage b;
    b.version = 2;
    b.capabilities = 0;
    b.entry = entry;
    b.image.assign(2 * kPage, 0xCC);
    b.segments = {{0, kPage, 5}};
    // Copies without a bounds or overlap check: a snippet has to end before the next offset and
    // within the code page.
    auto put = [&](std::size_t at, std::vector<std::uint8_t> code) {
        std::copy(code.begin(), code.end(), b.image.begin() + static_cast<long>(at));
    };
    put(kInt3, {0xCC, 0xC3});
    put(kUd2, {0x0F, 0x0B});
    put(kLoad, {0x48, 0x8B, 0x07, 0xC3});
    // The arguments arrive in rdi, rsi, rdx and rcx. Pid and tid stay untouched in rdi and rsi
    // through the recursion, ready as tgkill's first two arguments, and the unused third leaves
    // edx free for the signal number. Depth must be at least 1: it is decremented before the test,
    // so 0 would wrap and recurse until the stack ends.
    put(kChain, {0x55, 0x48, 0x89, 0xE5,           // push rbp; mov rbp, rsp
                 0xFF, 0xC9, 0x74, 0x07,           // dec ecx; jz +7
                 0xE8, 0xF3, 0xFF, 0xFF, 0xFF,     // call kChain
                 0x5D, 0xC3,                       // pop rbp; ret
                 0xB8, 0xEA, 0x00, 0x00, 0x00,     // mov eax, SYS_tgkill
                 0xBA, 0x0C, 0x00, 0x00, 0x00,     // mov edx, SIGUSR2
                 0x0F, 0x05, 0x5D, 0xC3});         // syscall; pop rbp; ret
    put(kSpin, {0xEB, 0xFE});
    return b;
}

struct BootFile {
    kwtest::TempDir dir;
    std::string path;
    explicit BootFile(bootfmt::u64 entry = 0) {
        const auto bytes = bootfmt::serialize(test_image(entry));
        path = dir.write("boot.bin", bytes.data(), bytes.size());
    }
};

// In the child: the image loaded and protected as the program does it.
std::uint8_t* load(const BootFile& boot) {
    // The image exists just in the process that calls this, so the parent can't ask for its base;
    // children print it.
    loader_read(boot.path.c_str(), boot_read_options{});
    loader_bind();
    loader_protect();
    return loaded_boot().image;
}

// F decides which registers the call fills: with long(void*), the pointer lands in rdi, where
// kLoad reads it.
template <class F>
F* at(std::uint8_t* image, std::size_t offset) {
    return reinterpret_cast<F*>(image + offset);
}

using kwtest::hex;

// Sixteen digits with leading zeros, as in the dump lines: 0x400 gives 0000000000000400.
std::string hex16(std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%016lx", static_cast<unsigned long>(v));
    return text;
}

// Says what the parent should see first on standard error; a '|' stands for
// the "file+0xoffset (symbol)" of a host fault, which depends on the build.
void expect_line(const std::string& line) {
    // The flush is needed because the caller faults next, and a process killed by a signal loses
    // its buffered output.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Looks up its own address, which lies in the test executable, to get the base that the dump's
// host-relative values are measured from.
std::uint64_t executable_base() {
    Dl_info info;
    dladdr(reinterpret_cast<void*>(&executable_base), &info);
    return reinterpret_cast<std::uint64_t>(info.dli_fbase);
}

// A page that faults on every access.
void* no_access_page() { return mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

// A page of an empty file: reading it raises SIGBUS.
void* past_end_of_file() {
    // The name can go at once because the descriptor and the mapping keep the file alive. The file
    // has length 0, so the mapping succeeds but no file data stands behind its page.
    char name[] = "/tmp/kwfault-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    return mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
}

// The volatile access keeps the compiler from dropping a load whose result the callers ignore.
int read_word(const void* p) { return *static_cast<const volatile int*>(p); }

// A frame is either "file+0xoffset (symbol)" or, where no file is known, as in the game's code, a
// bare address.
const std::regex kFrameLine(R"(  #(\d+) (.+\+0x[0-9a-f]+ \(.*\)|0x[0-9a-f]+))");

// The backtrace after the first line: consecutive indices from 2.
void expect_backtrace(const std::vector<std::string>& report, const std::string& what) {
    // report[0] is the fault line, so report[1] must carry #2, report[2] #3 and so on. A failed
    // ASSERT here leaves just this helper, not the test that called it.
    ASSERT_GE(report.size(), 2u) << what;
    for (std::size_t i = 1; i < report.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(report[i], m, kFrameLine)) << what << ": " << report[i];
        EXPECT_EQ(std::stoul(m[1]), i + 1) << what;
    }
}

// --- The fault report ------------------------------------------------------

TEST(FaultReport, NamesWhereEachUnresolvedFaultHappened) {
    BootFile boot;
    enum class where { guest, host, bare };
    const struct {
        const char* name;
        // 128 + signal: 133 is SIGTRAP (5), 132 SIGILL (4), 139 SIGSEGV (11) and 135 SIGBUS (7).
        int status;
        where place;
        std::size_t guest_pc; // image offset of the instruction pointer
        std::function<void(std::uint8_t* image)> provoke;
    } cases[] = {
        // The trap leaves the instruction pointer after the int3.
        {"int3 in the game", 133, where::guest, kInt3 + 1,
         [](std::uint8_t* image) {
             expect_line("Guest fault (signal 5) at guest offset 0x1, address (nil)");
             at<void()>(image, kInt3)();
         }},
        {"ud2 in the game", 132, where::guest, kUd2,
         [](std::uint8_t* image) {
             // Unlike int3, ud2 leaves the instruction pointer on itself, so offset and fault
             // address name the same place.
             expect_line("Guest fault (signal 4) at guest offset 0x10, address " + hex(std::uint64_t(image + kUd2)));
             at<void()>(image, kUd2)();
         }},
        {"load of the image's no-access page", 139, where::guest, kLoad,
         [](std::uint8_t* image) {
             expect_line("Guest fault (signal 11) at guest offset 0x20, address " +
                         hex(std::uint64_t(image + kNoAccess)));
             // A failed load also leaves the instruction pointer on the load, hence offset 0x20,
             // while the address is that of the page it tried to read.
             at<long(void*)>(image, kLoad)(image + kNoAccess);
         }},
        {"load in host code", 139, where::host, 0,
         [](std::uint8_t*) {
             void* page = no_access_page();
             expect_line("Host fault (signal 11) in |, address " + hex(std::uint64_t(page)));
             read_word(page);
         }},
        {"bus error in host code", 135, where::host, 0,
         [](std::uint8_t*) {
             void* page = past_end_of_file();
             expect_line("Host fault (signal 7) in |, address " + hex(std::uint64_t(page)));
             read_word(page);
         }},
        {"code that no file holds", 132, where::bare, 0,
         [](std::uint8_t*) {
             // An anonymous mapping lies outside the image and belongs to no loaded file, so the
             // report can give neither a guest offset nor a file and symbol, just the raw address.
             auto* code = static_cast<std::uint8_t*>(
                 mmap(nullptr, kPage, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
             code[0] = 0x0F, code[1] = 0x0B;
             expect_line("Fault (signal 4) at RIP " + hex(std::uint64_t(code)) + ", address " +
                         hex(std::uint64_t(code)));
             reinterpret_cast<void (*)()>(code)();
         }},
    };
    for (const auto& c : cases) {
        const Result r = run_in_child([&] {
            faults_install();
            std::uint8_t* image = load(boot);
            // The base has to be the first output line and the expected report the second, since
            // the parent reads them by position. The flush in expect_line sends both.
            std::printf("%lx\n", reinterpret_cast<unsigned long>(image));
            c.provoke(image);
            return 0;
        });
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        const auto out = kwtest::lines_of(r.out);
        const auto err = kwtest::lines_of(r.err);
        ASSERT_EQ(out.size(), 2u) << c.name;
        ASSERT_FALSE(err.empty()) << c.name;
        const std::uint64_t image_base = std::stoul(out[0], nullptr, 16);
        const std::string& want = out[1];
        const auto bar = want.find('|');
        // Example: for "Host fault (signal 11) in |, address 0x7f00", the text before the bar must
        // start the report and ", address 0x7f00" must end it; the regex checks the form of what
        // lies between.
        if (bar == std::string::npos) {
            EXPECT_EQ(err[0], want) << c.name;
        } else {
            // A host fault: the file and the offset depend on the build.
            EXPECT_EQ(err[0].substr(0, bar), want.substr(0, bar)) << c.name;
            EXPECT_TRUE(err[0].ends_with(want.substr(bar + 1))) << c.name << ": " << err[0];
            const std::regex host_line(R"(Host fault \(signal \d+\) in .+\+0x[0-9a-f]+ \(.+\), address 0x[0-9a-f]+)");
            EXPECT_TRUE(std::regex_match(err[0], host_line)) << err[0];
            EXPECT_NE(err[0].find("fault_tests+0x"), std::string::npos) << err[0];
        }
        expect_backtrace(err, c.name);
        // expect_backtrace may have returned early on a short report, so err[1] needs this check
        // of its own.
        if (err.size() < 2) {
            continue;
        }
        if (c.place == where::guest) {
            // The game's code has no unwind tables: the walk ends at the fault.
            EXPECT_EQ(err[1], "  #2 " + hex(image_base + c.guest_pc)) << c.name;
            EXPECT_EQ(err.size(), 2u) << c.name;
        } else if (c.place == where::host) {
            EXPECT_NE(err[1].find("fault_tests+0x"), std::string::npos) << c.name << ": " << err[1];
        }
    }
}

TEST(FaultReport, GuardedReadsReturnToTheirJumpBuffer) {
    BootFile boot;
    const Result r = run_in_child([&] {
        faults_install();
        runtime_set_gpu_enabled(true); // a library without a fault dispatch declines every fault
        std::uint8_t* image = load(boot);
        void* bus_page = past_end_of_file();
        // Twice from the game's code, then a bus error from host code: each
        // one only works if the previous one left the signal unblocked.
        const struct {
            const char* name;
            std::function<void()> read;
        } reads[] = {
            {"segv", [&] { at<long(void*)>(image, kLoad)(image + kNoAccess); }},
            {"segv again", [&] { at<long(void*)>(image, kLoad)(image + kNoAccess); }},
            {"bus", [&] { read_word(bus_page); }},
        };
        for (const auto& guarded : reads) {
            // The buffer lives for one pass of the loop, so the pointer to it is cleared at the
            // end of the pass, even when no fault came.
            sigjmp_buf jump;
            runtime_fault_recover = &jump;
            // The 0 means that the signal mask is not saved, so the jump back doesn't restore it.
            // The handler side has to leave the signal unblocked, or the second SIGSEGV would kill
            // the child without a report.
            if (sigsetjmp(jump, 0) == 0) {
                guarded.read();
                std::printf("%s: not faulted\n", guarded.name);
            } else {
                // The expected "null" shows that the pointer is already cleared when control comes
                // back here: one buffer serves one fault.
                std::printf("%s: recovered, pointer %s\n", guarded.name, runtime_fault_recover ? "set" : "null");
            }
            runtime_fault_recover = nullptr;
        }
        // Outside a guarded read the same load is reported.
        std::fflush(stdout);
        at<long(void*)>(image, kLoad)(image + kNoAccess);
        return 0;
    });
    // These three lines reach the parent because of the flush before the last, deadly load.
    EXPECT_EQ(r.out, "segv: recovered, pointer null\nsegv again: recovered, pointer null\nbus: recovered, pointer null\n");
    EXPECT_EQ(r.status, 139);
    EXPECT_EQ(kwtest::lines_of(r.err).at(0).rfind("Guest fault (signal 11) at guest offset 0x20, address 0x", 0), 0u) << r.err;
}

TEST(FaultReport, IllegalInstructionsAreNotRecovered) {
    BootFile boot;
    const Result r = run_in_child([&] {
        faults_install();
        std::uint8_t* image = load(boot);
        sigjmp_buf jump;
        runtime_fault_recover = &jump;
        // Reached just if the SIGILL were recovered; the child would then end with 0 and print a
        // line, and both are checked below.
        if (sigsetjmp(jump, 0) != 0) {
            std::printf("recovered\n");
            return 0;
        }
        at<void()>(image, kUd2)();
        return 0;
    });
    EXPECT_EQ(r.status, 132);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kwtest::lines_of(r.err).at(0).rfind("Guest fault (signal 4) at guest offset 0x10, address 0x", 0), 0u) << r.err;
}

// Volatile, so the compiler can't assume the value and must keep the exit test. Depth counts up
// from 0, so -1 isn't met before the stack runs out.
volatile int overflow_stop = -1;

// Each frame holds at least 1 KiB, so a 256 KiB stack is used up within 256 calls. Adding pad[0]
// after the call keeps it from becoming a tail call that would reuse one frame.
[[gnu::noinline]] int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth == overflow_stop) {
        return 0;
    }
    return recurse(depth + 1) + pad[0];
}

TEST(FaultReport, StackOverflowOfAPreparedThreadIsReported) {
    for (const bool prepared : {true, false}) {
        const Result r = run_in_child([&] {
            faults_install();
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, 256 << 10);
            pthread_t thread;
            // Static because the thread function must be a lambda without captures to convert to a
            // plain function pointer. It is set before pthread_create, so the new thread sees the
            // value.
            static bool with_stack;
            with_stack = prepared;
            pthread_create(&thread, &attributes, [](void*) -> void* {
                if (with_stack && !fault_prepare_thread()) {
                    std::printf("no alternate stack\n");
                }
                return reinterpret_cast<void*>(static_cast<long>(recurse(0)));
            }, nullptr);
            pthread_join(thread, nullptr);
            return 0;
        });
        // Both cases give 139; what tells them apart is whether a report was written.
        EXPECT_EQ(r.status, 139) << prepared;
        EXPECT_EQ(r.out, "") << prepared;
        if (prepared) {
            const auto err = kwtest::lines_of(r.err);
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err[0].rfind("Host fault (signal 11) in ", 0), 0u) << r.err;
            expect_backtrace(err, "overflow");
            // One fault line and 30 frames: 1 + (32 - 2) = 31.
            EXPECT_EQ(err.size(), 31u) << "32 return addresses, two skipped";
        } else {
            // Without its own stack the handler cannot run at all: this is
            // what fault_prepare_thread is for.
            EXPECT_EQ(r.err, "");
        }
    }
}

// --- Thread dump and watchdog -------------------------------------------------

const std::regex kTidLine(R"(  tid=([0-9a-f]{16}) rdi=([0-9a-f]{16}))");
// The fixed widths give the lengths checked below, newline included: 6 + 16 + 5 + 16 + 1 = 44 for
// a tid line, and 6 + 16 + 5 + 16 + 16 + 16 + 15 + 16 + 1 = 107 for a frame line.
const std::regex kRipLine(R"(  tid=([0-9a-f]{16}) rip=([0-9a-f]{16}) image-relative=([0-9a-f]{16}) host-relative=([0-9a-f]{16}))");

std::uint64_t hex_value(const std::string& digits) { return std::stoull(digits, nullptr, 16); }

// Checks every dump line and the two relative values against the bases;
// returns the tids in the order of their first line.
std::vector<std::uint64_t> check_dump(const std::vector<std::string>& dump, std::uint64_t image,
                                      std::uint64_t host) {
    std::vector<std::uint64_t> tids;
    std::map<std::uint64_t, int> frames;
    for (const std::string& line : dump) {
        std::smatch m;
        if (std::regex_match(line, m, kTidLine)) {
            EXPECT_EQ(line.size() + 1, 44u);
            tids.push_back(hex_value(m[1]));
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, m, kRipLine)) << line;
        // A failed match leaves m empty; the failure is already recorded, and reading the groups
        // would add just noise.
        if (m.empty()) {
            continue;
        }
        EXPECT_EQ(line.size() + 1, 107u);
        const std::uint64_t tid = hex_value(m[1]), rip = hex_value(m[2]);
        EXPECT_EQ(std::count(tids.begin(), tids.end(), tid), 1) << "frames before the thread's first line: " << line;
        EXPECT_LE(++frames[tid], 24) << line;
        // Unsigned subtraction: for a frame below the base the difference wraps around, and the
        // dump is expected to show the same wrapped value.
        EXPECT_EQ(hex_value(m[3]), rip - image) << line;
        EXPECT_EQ(hex_value(m[4]), rip - host) << line;
    }
    return tids;
}

TEST(ThreadDump, WalksTheFramesOfTheInterruptedCodeAndContinues) {
    BootFile boot;
    // 3 frames: the walk goes on into the host's frames (as far as they keep
    // a frame pointer); 40 frames: it stops after 24 lines.
    for (const long depth : {3L, 40L}) {
        const Result r = run_in_child([&] {
            faults_install();
            // Timeout 0 installs the SIGUSR2 dump without arming an alarm, so the signal comes
            // from the chain alone.
            watchdog_install(0);
            std::uint8_t* image = load(boot);
            const long tid = gettid();
            std::printf("%lx %lx %lx %lx\n", static_cast<long>(getpid()), tid, reinterpret_cast<long>(image),
                        static_cast<long>(executable_base()));
            std::fflush(stdout);
            at<void(long, long, long, long)>(image, kChain)(getpid(), tid, 0, depth);
            std::printf("continued\n");
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        const auto out = kwtest::lines_of(r.out);
        ASSERT_EQ(out.size(), 2u) << r.out;
        EXPECT_EQ(out[1], "continued");
        unsigned long pid = 0, tid = 0, image = 0, host = 0;
        ASSERT_EQ(std::sscanf(out[0].c_str(), "%lx %lx %lx %lx", &pid, &tid, &image, &host), 4);

        const auto err = kwtest::lines_of(r.err);
        // One tid line plus the chain's frames, capped at 24: at least 4 lines for depth 3 and 25
        // for depth 40.
        ASSERT_GE(err.size(), 1u + std::min(depth, 24L)) << r.err;
        // rdi still holds tgkill's first argument when the signal arrives.
        EXPECT_EQ(err[0], "  tid=" + hex16(tid) + " rdi=" + hex16(pid));
        auto frame = [&](std::uint64_t offset) {
            return "  tid=" + hex16(tid) + " rip=" + hex16(image + offset) + " image-relative=" + hex16(offset) +
                   " host-relative=" + hex16(image + offset - host);
        };
        EXPECT_EQ(err[1], frame(kChainSyscall)) << depth;
        // The innermost frame is err[1]; each caller above it stands after its recursive call.
        // With depth 3 that means err[2] and err[3]; whatever follows is host code and isn't fixed
        // here.
        for (long i = 2; i <= std::min(depth, 24L); ++i) {
            EXPECT_EQ(err[static_cast<std::size_t>(i)], frame(kChainReturn)) << depth << " line " << i;
        }
        if (depth > 24) {
            EXPECT_EQ(err.size(), 25u) << r.err;
        }
        EXPECT_EQ(check_dump(err, image, host), std::vector<std::uint64_t>{tid});
    }
}

TEST(ThreadDump, InterruptedCallsAreRestarted) {
    const Result r = run_in_child([] {
        faults_install();
        watchdog_install(0);
        int fds[2];
        if (pipe(fds) != 0) {
            return 2;
        }
        const pid_t reader = gettid();
        // The first pause lets the signal hit a blocked read, the second lets the dump run before
        // data arrives. If the call weren't restarted, read would give -1 instead of the byte.
        std::thread writer([&] {
            usleep(50'000); // lets the reader block first
            syscall(SYS_tgkill, getpid(), reader, SIGUSR2);
            usleep(50'000);
            write(fds[1], "x", 1);
        });
        char c = 0;
        const ssize_t n = read(fds[0], &c, 1);
        writer.join();
        std::printf("%zd %c\n", n, c);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 x\n");
    EXPECT_EQ(r.err.rfind("  tid=", 0), 0u) << r.err; // the dump ran
}

TEST(Watchdog, DumpsEveryThreadAndEnds) {
    const Result r = run_in_child([] {
        faults_install();
        // Nothing sets this flag: both threads spin until the watchdog ends the process. It is
        // static so that the spinner's lambda can use it without a capture.
        static std::atomic<bool> stop{false};
        std::thread spinner([] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
        std::printf("%lx %lx\n", static_cast<long>(gettid()), static_cast<long>(executable_base()));
        std::fflush(stdout);
        // Armed after the spinner has been created and the output flushed, so two threads exist
        // and the parent gets the tid and base although SIGALRM (14) ends the child with 142.
        watchdog_install(1);
        while (!stop.load(std::memory_order_relaxed)) {
        }
        spinner.join();
        return 0;
    });
    EXPECT_EQ(r.status, 142);
    const auto err = kwtest::lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0] + "\n", "STOP: watchdog timeout; thread stacks:\n");
    unsigned long main_tid = 0, host = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%lx %lx", &main_tid, &host), 2);
    const auto tids = check_dump({err.begin() + 1, err.end()}, 0, host); // nothing loaded: image base 0
    // check_dump adds a tid for each first line it meets, so the size finds a missing or extra
    // thread and the set below finds one thread dumped twice.
    EXPECT_EQ(tids.size(), 2u) << r.err;
    EXPECT_EQ(std::set<std::uint64_t>(tids.begin(), tids.end()).size(), 2u) << r.err;
    EXPECT_EQ(std::count(tids.begin(), tids.end(), main_tid), 1) << r.err;
}

TEST(Watchdog, ArmsTheAlarmOnceOrNotAtAll) {
    for (const unsigned timeout : {0u, 5u}) {
        const Result r = run_in_child([&] {
            watchdog_install(timeout);
            // alarm(0) cancels the pending alarm and returns its remaining seconds, still 5 right
            // after arming.
            std::printf("%u", alarm(0)); // what was left of an armed alarm, else 0
            return 0;
        });
        EXPECT_EQ(r.out, std::to_string(timeout));
    }
}

// --- The program ------------------------------------------------------------

TEST(FaultProgram, ReportsAFaultAndEndsALongRun) {
    // Here the entry point selects the snippet: the program itself jumps to int3 or to the endless
    // loop. For kSpin, the later piece is " image-relative=0000000000000400 host-relative=".
    const struct {
        bootfmt::u64 entry;
        std::vector<std::string> options;
        int status;
        std::string first_line;
        std::string later; // a piece of a later line
    } cases[] = {
        {kInt3, {}, 133, "Guest fault (signal 5) at guest offset 0x1, address (nil)", "  #2 0x"},
        {kSpin, {"--timeout", "1"}, 142, "STOP: watchdog timeout; thread stacks:",
         " image-relative=" + hex16(kSpin) + " host-relative="},
    };
    for (const auto& c : cases) {
        BootFile boot(c.entry);
        std::vector<std::string> argv = {kwtest::runtime_path(), boot.path, "--cpu-only"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const Result r = kwtest::run(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("Entering original x86-64 code at guest offset " + hex(c.entry)), std::string::npos)
            << r.out;
        const auto err = kwtest::lines_of(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err[0], c.first_line);
        EXPECT_NE(r.err.find(c.later), std::string::npos) << r.err;
    }
}

// --- Restart ----------------------------------------------------------------

TEST(Restart, ReplacesTheProcessWithoutItsDescriptors) {
    kwtest::TempDir dir;
    // Both commands note whether descriptor 57, open before the restart, is
    // still open in the new process.
    const std::string probe = "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi";
    // The fallback script for the cases where the variable is empty or unset; both are expected to
    // behave alike.
    dir.write("run.sh", "echo run.sh > run-out; " + probe + " >> run-out\n");
    const struct {
        const char* command; // null: unset
        const char* line;
        const char* file;
        const char* content;
    } cases[] = {
        {"echo restarted > command-out; PROBE >> command-out", "Runtime: restarting through KW_RESTART_COMMAND\n",
         "command-out", "restarted\nclosed\n"},
        {"", "Runtime: restarting through run.sh\n", "run-out", "run.sh\nclosed\n"},
        {nullptr, "Runtime: restarting through run.sh\n", "run-out", "run.sh\nclosed\n"},
    };
    for (const auto& c : cases) {
        // Removes the result of an earlier case, so that a restart that writes nothing can't pass
        // on old content.
        std::remove(dir.file(c.file).c_str());
        const Result r = run_in_child([&] {
            // run.sh and the result files are relative names, so the child has to stand in the
            // directory. dup2 leaves descriptor 57 without close-on-exec, so exec alone would hand
            // it on to the new process.
            if (chdir(dir.path().c_str()) != 0 || dup2(open("/dev/null", O_RDONLY), 57) != 57) {
                return 2;
            }
            if (c.command) {
                std::string command = c.command;
                // The probe is a run-time string and the table holds plain literals, so the word
                // PROBE (5 letters) is replaced here.
                if (const auto at_probe = command.find("PROBE"); at_probe != std::string::npos) {
                    command.replace(at_probe, 5, probe);
                }
                setenv("KW_RESTART_COMMAND", command.c_str(), 1);
            } else {
                unsetenv("KW_RESTART_COMMAND");
            }
            std::printf("before\n"); // still in the buffer: the restart flushes it
            runtime_restart();
        });
        const char* name = c.command ? c.command : "(unset)";
        // The restarted command takes over the child's process, so this is the shell's status, and
        // the result file is complete once the child has ended.
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out, std::string("before\n") + c.line) << name;
        std::ifstream in(dir.file(c.file));
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), c.content) << name;
    }
}

TEST(Restart, AFailedExecEndsWithStatusOne) {
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    const Result r = run_in_child([]() -> int {
        unsetenv("KW_RESTART_COMMAND");
        // With no usable PATH the shell isn't found, so exec returns instead of replacing the
        // process, and the error line and status 1 follow.
        setenv("PATH", "/nonexistent", 1);
        runtime_restart();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("runtime_restart: exec: ", 0), 0u) << r.err;
}

} // namespace
