#include "watchdog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "loaded_image.h"
#include "signal_text.h"

namespace {

constexpr int kMaxFrames = 24;
constexpr long kPerThreadWaitNs = 20'000'000; // lets each thread finish its dump
constexpr long kFinalWaitNs = 100'000'000;
constexpr char kStopLine[] = "STOP: watchdog timeout; thread stacks:\n";

std::atomic<u64> executable_base{0};

void pause_ns(long ns) {
    timespec t = {0, ns};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void write_all(const char* text, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(STDERR_FILENO, text, n);
        if (done <= 0) {
            return;
        }
        text += done;
        n -= static_cast<std::size_t>(done);
    }
}

// The digits of a /proc/self/task entry, or 0 for "." and "..".
pid_t task_id(const char* name) {
    pid_t id = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') {
            return 0;
        }
        id = id * 10 + (*name - '0');
    }
    return id;
}

// Sends SIGUSR2 to every other thread of the process, one after the other.
// open and getdents64 rather than opendir, which allocates.
void signal_other_threads() {
    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    const pid_t self = gettid();
    const pid_t process = getpid();
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode u64, offset s64, record length u16, type u8, name.
            u16 record = 0;
            std::memcpy(&record, buffer + at + 16, sizeof record);
            const pid_t tid = task_id(buffer + at + 19);
            if (tid != 0 && tid != self) {
                syscall(SYS_tgkill, process, tid, SIGUSR2);
                pause_ns(kPerThreadWaitNs);
            }
            if (record == 0) {
                break;
            }
            at += record;
        }
    }
    close(dir);
}

void thread_dump(int, siginfo_t*, void* context) {
    const int saved_errno = errno;
    dump_frames(static_cast<const ucontext_t*>(context));
    errno = saved_errno;
}

void watchdog(int signal, siginfo_t*, void* context) {
    write_all(kStopLine, sizeof kStopLine - 1);
    dump_frames(static_cast<const ucontext_t*>(context));
    signal_other_threads();
    pause_ns(kFinalWaitNs);
    _exit(128 + signal);
}

} // namespace

void dump_frames(const ucontext_t* context) {
    const u64 tid = static_cast<u64>(gettid());
    const pid_t process = getpid();
    const u64 image = reinterpret_cast<u64>(runtime_loaded_image().image);
    const u64 host = executable_base.load(std::memory_order_relaxed);
    const greg_t* regs = context->uc_mcontext.gregs;

    signal_line<44> head;
    head.text("  tid=").hex16(tid).text(" rdi=").hex16(static_cast<u64>(regs[REG_RDI])).text("\n").write_to(STDERR_FILENO);

    u64 pc = static_cast<u64>(regs[REG_RIP]);
    u64 frame = static_cast<u64>(regs[REG_RBP]);
    for (int i = 0; i < kMaxFrames; ++i) {
        signal_line<107> line;
        line.text("  tid=")
            .hex16(tid)
            .text(" rip=")
            .hex16(pc)
            .text(" image-relative=")
            .hex16(pc - image)
            .text(" host-relative=")
            .hex16(pc - host)
            .text("\n")
            .write_to(STDERR_FILENO);
        if (frame == 0) {
            break;
        }
        // {saved frame pointer, return address}; a bad frame pointer only
        // makes the read fail, where a plain load would fault.
        u64 saved[2];
        iovec local = {saved, sizeof saved};
        iovec remote = {reinterpret_cast<void*>(frame), sizeof saved};
        if (process_vm_readv(process, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof saved) ||
            saved[0] <= frame) {
            break;
        }
        pc = saved[1];
        frame = saved[0];
    }
}

void watchdog_install(unsigned timeout_seconds) {
    // Any function of the program names the executable; the program is
    // linked from the runtime's objects, so this one is inside it.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&watchdog_install), &info) != 0) {
        executable_base.store(reinterpret_cast<u64>(info.dli_fbase), std::memory_order_relaxed);
    }

    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = thread_dump;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
    action.sa_sigaction = watchdog;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGALRM, &action, nullptr);

    if (timeout_seconds != 0) {
        alarm(timeout_seconds);
    }
}
