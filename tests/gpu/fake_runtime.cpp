// The runtime as the GPU library's core sees it, for the programs that test
// the core without the runtime: its exported data, clocks and errno, the host-thread
// attach (recorded), a scripted path translation, and the one video-output
// query the core reads. Tests set the values they need.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/types.h"
#include "fake_runtime.h"

extern "C" {
// The GPU library's fault dispatch, when the program links the library.
[[gnu::weak]] int kwgpu_handle_fault(void* context, void* fault_address);

u64 runtime_disabled_optimizations = 0;
__thread sigjmp_buf* runtime_fault_recover = nullptr;

// The emulated time-stamp counter: nanoseconds of the steady clock.
u64 runtime_read_tsc() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
u64 runtime_tsc_frequency() { return 1'000'000'000; }

// The process clock: the steady clock, in microseconds and nanoseconds.
u64 runtime_process_time_us() { return runtime_read_tsc() / 1000; }
u64 runtime_process_time_counter() { return runtime_read_tsc(); }

// The guest errno, one per thread as the runtime keeps it.
u32* runtime_errno() {
    static thread_local u32 guest_errno = 0;
    return &guest_errno;
}

}

namespace FakeRuntime {

std::vector<Region> regions;
std::vector<Protection> protections;
gpu_memory_hook map_hook = nullptr;
gpu_memory_hook unmap_hook = nullptr;
gpu_memory_hook invalidate_hook = nullptr;
std::vector<BackingView> backing_views;

namespace {

const Region* Find(u64 address) {
    for (const Region& r : regions) {
        if (address < r.end) {
            return &r;
        }
    }
    return nullptr;
}

void OnFault(int signal, siginfo_t*, void*) {
    if (sigjmp_buf* jump = runtime_fault_recover) {
        runtime_fault_recover = nullptr;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        siglongjmp(*jump, 1);
    }
    ::signal(signal, SIG_DFL);
}

// As the runtime does: the GPU library repairs what it can, then the
// recovery point takes the fault.
void OnFaultAskingTheLibrary(int signal, siginfo_t* info, void* context) {
    if (signal == SIGSEGV && kwgpu_handle_fault && kwgpu_handle_fault(context, info->si_addr) != 0) {
        return;
    }
    OnFault(signal, info, context);
}

void CatchFaultsWith(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

} // namespace

void CatchFaultsLikeTheRuntime() {
    CatchFaultsWith(OnFaultAskingTheLibrary);
}

namespace {

// The first free low hint that takes the mapping.
void* MapLow(std::size_t size, int flags, int fd) {
    constexpr u64 kLowHints[] = {0x20000000, 0x30000000, 0x40000000, 0x50000000, 0x60000000};
    for (const u64 hint : kLowHints) {
        void* const p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                             flags | MAP_FIXED_NOREPLACE, fd, 0);
        if (p != MAP_FAILED) {
            return p;
        }
    }
    for (u64 hint = u64{1} << 36; hint < (u64{1} << 40); hint += u64{1} << 32) {
        void* const p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                             flags | MAP_FIXED_NOREPLACE, fd, 0);
        if (p != MAP_FAILED) {
            return p;
        }
    }
    return nullptr;
}

} // namespace

void* MapLowPages(std::size_t size) {
    return MapLow(size, MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

void* MapLowPagesWithBacking(std::size_t size) {
    const int fd = memfd_create("fake-guest", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    void* guest = nullptr;
    void* view = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        guest = MapLow(size, MAP_SHARED, fd);
        if (guest) {
            view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
    }
    close(fd);
    if (view == MAP_FAILED) {
        if (guest) {
            munmap(guest, size);
        }
        return nullptr;
    }
    const u64 start = reinterpret_cast<u64>(guest);
    backing_views.push_back({start, start + size, static_cast<u8*>(view)});
    return guest;
}

void CatchGuardedFaults() {
    CatchFaultsWith(OnFault);
}

} // namespace FakeRuntime

extern "C" {
int runtime_memory_write_backing(u64 address, const void* source, u64 length) {
    const u8* from = static_cast<const u8*>(source);
    while (length > 0) {
        const FakeRuntime::Region* r = FakeRuntime::Find(address);
        if (!r || !r->mapped || r->start > address) {
            return 0;
        }
        u64 piece = length < r->end - address ? length : r->end - address;
        // As the runtime does: through the writable view where there is
        // one, so pages the guest view protects take the bytes.
        u8* to = reinterpret_cast<u8*>(address);
        for (const FakeRuntime::BackingView& view : FakeRuntime::backing_views) {
            if (address >= view.start && address < view.end) {
                to = view.view + (address - view.start);
                piece = piece < view.end - address ? piece : view.end - address;
                break;
            }
        }
        std::memcpy(to, from, piece);
        address += piece;
        from += piece;
        length -= piece;
    }
    return 1;
}

void runtime_memory_set_gpu_hooks(gpu_memory_hook map, gpu_memory_hook unmap, gpu_memory_hook invalidate) {
    FakeRuntime::map_hook = map;
    FakeRuntime::unmap_hook = unmap;
    FakeRuntime::invalidate_hook = invalidate;
    for (const FakeRuntime::Region& r : FakeRuntime::regions) {
        if (map && r.mapped) {
            map(r.start, r.end - r.start);
        }
    }
}

u64 runtime_memory_clamp(u64 address, u64 length) {
    u64 covered = 0;
    while (covered < length) {
        const FakeRuntime::Region* r = FakeRuntime::Find(address + covered);
        if (!r || !r->mapped || r->start > address + covered) {
            break;
        }
        covered = r->end - address;
    }
    return covered < length ? covered : length;
}

int runtime_memory_region(u64 address, u64* start, u64* end, s32* mapped) {
    const FakeRuntime::Region* r = FakeRuntime::Find(address);
    if (!r) {
        return 0;
    }
    if (r->start > address) {
        *start = r == FakeRuntime::regions.data() ? 0 : (r - 1)->end;
        *end = r->start;
        *mapped = 0;
        return 1;
    }
    *start = r->start;
    *end = r->end;
    *mapped = r->mapped;
    return 1;
}

void runtime_memory_gpu_protect(u64 address, u64 length, s32 read, s32 write) {
    FakeRuntime::protections.push_back({address, length, read, write});
}
}

namespace {

// Never destroyed: a library thread that ends as the process exits still
// detaches.
std::mutex& attach_mutex = *new std::mutex;
std::vector<FakeRuntime::HostAttach>& attaches = *new std::vector<FakeRuntime::HostAttach>;
std::vector<std::thread::id>& detaches = *new std::vector<std::thread::id>;

} // namespace

std::vector<FakeRuntime::HostAttach> FakeRuntime::HostAttaches() {
    std::lock_guard lock(attach_mutex);
    return attaches;
}

std::vector<std::thread::id> FakeRuntime::HostDetaches() {
    std::lock_guard lock(attach_mutex);
    return detaches;
}

std::map<std::string, std::string> FakeRuntime::file_translations;

extern "C" int runtime_file_translate(const char* guest_path, char* out, uint64_t capacity) {
    const auto found = guest_path ? FakeRuntime::file_translations.find(guest_path) : FakeRuntime::file_translations.end();
    if (found == FakeRuntime::file_translations.end()) {
        return 2;
    }
    if (!out || found->second.size() >= capacity) {
        return 36;
    }
    std::memcpy(out, found->second.c_str(), found->second.size() + 1);
    return 0;
}

extern "C" guest_thread* runtime_thread_attach_host(const char* name) {
    std::lock_guard lock(attach_mutex);
    attaches.push_back({name ? name : "host", std::this_thread::get_id()});
    return nullptr;
}

extern "C" void runtime_thread_detach_host() {
    std::lock_guard lock(attach_mutex);
    detaches.push_back(std::this_thread::get_id());
}

int KwDisplayRefreshHz() { return 144; }

// The restart replaces the process: the fake says so and ends it with
// status 0, so that a test in a child sees the call in its output.
extern "C" void runtime_restart() {
    std::fflush(nullptr);
    std::printf("%s\n", FakeRuntime::kRestartLine);
    std::fflush(stdout);
    std::_Exit(0);
}
