#include "faults.h"
#include "guest_thread.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "gpu_library.h"
#include "rewrite.h"
#include "loaded_image.h"
#include "signal_text.h"

extern "C" {
__thread sigjmp_buf* runtime_fault_recover = nullptr;

// The GPU library's fault dispatch and write journal. Weak, so that the
// program also runs with a library that does not export them: the
// references are then null and the runtime treats every fault as its own.
[[gnu::weak]] int kwgpu_handle_fault(void* context, void* fault_address);
[[gnu::weak]] void kwgpu_dump_guest_writes(const ucontext_t* context);
}

namespace {

constexpr u64 kGuestSpan = 0x10000000; // an instruction pointer this close above the image is the game's
constexpr int kBacktraceDepth = 32;
constexpr int kBacktraceSkipped = 2; // the handler itself and the signal trampoline
constexpr int kBacktraceWrappers = 2; // frames that may sit above the handler
constexpr std::size_t kReportLine = 512;
constexpr std::size_t kMinAltStack = 128 << 10; // room for dladdr, the unwinder and a nested dump

// The calling thread's alternate signal stack, with a guard page below it.
struct alt_stack {
    void* mapping = nullptr;
    std::size_t bytes = 0;

    alt_stack() = default;
    alt_stack(const alt_stack&) = delete;
    alt_stack& operator=(const alt_stack&) = delete;
    ~alt_stack() {
        if (!mapping) {
            return;
        }
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mapping, bytes);
    }
};

thread_local alt_stack thread_alt_stack;

using report_line = signal_line<kReportLine>;

// The context's general registers in the rewrite's order: flags, then rax to r15.
constexpr int kContextRegister[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                      REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// An int3 that stands for a rewritten instruction: emulate it and go on.
bool rewrite_trap(ucontext_t* uc) {
    isa_table* table = isa_rewrite_active();
    if (!table) {
        return false;
    }
    greg_t* g = uc->uc_mcontext.gregs;
    u64 registers[17];
    registers[0] = static_cast<u64>(g[REG_EFL]);
    for (int n = 0; n < 16; ++n) {
        registers[1 + n] = static_cast<u64>(g[kContextRegister[n]]);
    }
    u64 next = 0;
    if (!isa_rewrite_trap(table, static_cast<u64>(g[REG_RIP]) - 1, registers, &next)) {
        return false;
    }
    for (int n = 0; n < 16; ++n) {
        g[kContextRegister[n]] = static_cast<greg_t>(registers[1 + n]);
    }
    g[REG_EFL] = static_cast<greg_t>(registers[0]);
    g[REG_RIP] = static_cast<greg_t>(next);
    return true;
}

void write_report_line(report_line& line) { line.write_to(STDERR_FILENO); }

// "  #i file+0xoffset (symbol)" or "  #i address".
void write_frame(int index, void* pc) {
    report_line line;
    line.text("  #").decimal(index).text(" ");
    Dl_info info;
    if (dladdr(pc, &info) != 0 && info.dli_fname) {
        line.text(info.dli_fname)
            .text("+0x")
            .hex(reinterpret_cast<u64>(pc) - reinterpret_cast<u64>(info.dli_fbase))
            .text(" (")
            .text(info.dli_sname ? info.dli_sname : "?")
            .text(")\n");
    } else {
        line.pointer(pc).text("\n");
    }
    write_report_line(line);
}

// The first line: where the fault happened, in the game's image, in a file
// the dynamic linker knows, or at a bare address.
void write_fault_line(int signal, u64 pc, void* address) {
    report_line line;
    const u64 image = reinterpret_cast<u64>(runtime_loaded_image().image);
    Dl_info info;
    const isa_table* table = isa_rewrite_active();
    const long stub_site = isa_rewrite_site_of_stub(table, pc);
    // Inside the emulator the fault is on the game's operand: it is the
    // game's fault at the site being emulated.
    const isa_site* emulating = table ? isa_emulating_site() : nullptr;
    const isa_site* site = emulating;
    if (!site && stub_site >= 0) {
        site = &table->sites[static_cast<std::size_t>(stub_site)];
    }
    if (image != 0 && (pc - image < kGuestSpan || site)) {
        line.text("Guest fault (signal ")
            .decimal(signal)
            .text(") at guest offset 0x")
            .hex(emulating ? emulating->offset : pc - image)
            .text(", address ")
            .pointer(address);
        if (site) {
            line.text(" While emulating site 0x").hex(site->offset).text(" (").text(isa_kind_name(site->kind)).text(")");
        }
        line.text("\n");
    } else if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname) {
        line.text("Host fault (signal ")
            .decimal(signal)
            .text(") in ")
            .text(info.dli_fname)
            .text("+0x")
            .hex(pc - reinterpret_cast<u64>(info.dli_fbase))
            .text(" (")
            .text(info.dli_sname ? info.dli_sname : "?")
            .text("), address ")
            .pointer(address)
            .text("\n");
    } else {
        line.text("Fault (signal ")
            .decimal(signal)
            .text(") at RIP ")
            .pointer(reinterpret_cast<void*>(pc))
            .text(", address ")
            .pointer(address)
            .text("\n");
    }
    write_report_line(line);
}

// Kept out of line: the backtrace's first two entries must be this function
// and the signal trampoline.
[[gnu::noinline]] void fault(int signal, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    void* const address = info->si_addr;
    const bool gpu = runtime_gpu_enabled();

    if (signal == SIGTRAP && rewrite_trap(uc)) {
        return;
    }
    if (signal == SIGSEGV && gpu && kwgpu_handle_fault && kwgpu_handle_fault(context, address) != 0) {
        return; // a tracked page was repaired: the instruction runs again
    }
    if (signal == SIGSEGV || signal == SIGBUS) {
        if (sigjmp_buf* jump = runtime_fault_recover) {
            runtime_fault_recover = nullptr;
            // The buffer does not restore the mask, and the signal is blocked
            // while its handler runs: a second guarded fault must find it open.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, signal);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            siglongjmp(*jump, 1);
        }
    }

    write_fault_line(signal, static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]), address);
    if (gpu && kwgpu_dump_guest_writes) {
        kwgpu_dump_guest_writes(uc);
    }
    // A wrapper around backtrace (a sanitizer's) adds frames above the
    // handler: the report starts at the interrupted instruction wherever it
    // lies, and keeps its numbering and length.
    void* frames[kBacktraceDepth + kBacktraceWrappers];
    const int count = backtrace(frames, kBacktraceDepth + kBacktraceWrappers);
    const void* const interrupted = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
    int first = kBacktraceSkipped;
    for (int i = kBacktraceSkipped; i <= kBacktraceSkipped + kBacktraceWrappers && i < count; ++i) {
        if (frames[i] == interrupted) {
            first = i;
            break;
        }
    }
    const int end = std::min(count, first + kBacktraceDepth - kBacktraceSkipped);
    for (int i = first; i < end; ++i) {
        write_frame(i - first + kBacktraceSkipped, frames[i]);
    }
    if (const isa_table* table = isa_rewrite_active()) {
        isa_rewrite_report(table, stderr);
        std::fflush(stderr);
    }
    _exit(128 + signal);
}

} // namespace

bool fault_prepare_thread() {
    alt_stack& own = thread_alt_stack;
    if (own.mapping) {
        return true;
    }
    const long page_value = sysconf(_SC_PAGESIZE);
    const std::size_t page = page_value > 0 ? static_cast<std::size_t>(page_value) : 4096;
    const long minimum = sysconf(_SC_SIGSTKSZ);
    std::size_t usable = std::max(kMinAltStack, minimum > 0 ? 4 * static_cast<std::size_t>(minimum) : 0);
    usable = (usable + page - 1) / page * page;
    void* mapping = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    // The lowest page stays inaccessible: an overflow of the handler's own
    // stack faults instead of writing into whatever lies below.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<u8*>(mapping) + page;
    stack.ss_size = usable;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, usable + page);
        return false;
    }
    own.mapping = mapping;
    own.bytes = usable + page;
    return true;
}

void faults_install() {
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not inside the handler.
    void* warm[1];
    backtrace(warm, 1);
    fault_prepare_thread();
    guest_thread_set_start_hook([] { fault_prepare_thread(); });

    struct sigaction action = {};
    action.sa_sigaction = fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGILL, SIGBUS, SIGTRAP}) {
        sigaction(signal, &action, nullptr);
    }
}
