// One CPU write fault on a watched guest page and its resolution (the
// watcher comes off, the write retries), with each back end, next to a plain
// mprotect round trip on the same page.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kwgpu.h"
#include "video_core/page_manager_impl.h"

namespace {

// Times writes to one page at a fixed address, shared by the three benchmarks. GuestPage maps it
// and installs the SIGSEGV handler on first use. WriteFault links a back end and a Target to each
// other, then watches the page and writes to it in each iteration; the fault ends in
// Target::OnWriteFault, which lifts the watcher through the same back end.
constexpr u64 kGuestBase = 0x30'0000'0000;
constexpr u64 kPage = 0x1000;

// Lifts the faulting page's watcher, as the rasterizer does.
class Target final : public VideoCore::GuestFaultTarget {
public:
    VideoCore::PageManager::Impl* impl = nullptr;
    bool IsMapped(u64, u64) override { return true; }
    bool OnWriteFault(u64 address, bool) override {
        // Rounds down to the page, 0x30'0000'0abc to 0x30'0000'0000; with the watcher left on, the
        // retried write would fault again.
        impl->UpdatePageWatchers<false, false>(address & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(u64, u64, bool) override { return false; }
    bool IsGpuSideThread() override { return false; }
    bool IsGpuSideThreadId(u32) override { return false; }
};

void OnSegv(int, siginfo_t* info, void* context) {
    if (kwgpu_handle_fault(context, info->si_addr) == 0) {
        // Returning runs the faulting instruction again, so with the default action back an
        // unhandled fault ends the process instead of looping.
        std::signal(SIGSEGV, SIG_DFL);
    }
}

volatile u32* GuestPage() {
    static volatile u32* page = [] {
        struct sigaction action{};
        action.sa_sigaction = OnSegv;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        const int fd = memfd_create("bench-guest", MFD_CLOEXEC);
        // Without a length, touching the mapping would raise SIGBUS.
        ftruncate(fd, kPage);
        void* at = mmap(reinterpret_cast<void*>(kGuestBase), kPage, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        close(fd);
        std::memset(at, 0, kPage);
        return static_cast<volatile u32*>(at);
    }();
    return page;
}

template <typename Backend>
void WriteFault(benchmark::State& state) {
    volatile u32* page = GuestPage();
    // Declared before impl, so it outlives the back end that points to it.
    Target target;
    std::unique_ptr<VideoCore::PageManager::Impl> impl;
    try {
        impl = std::make_unique<Backend>(&target);
    } catch (const std::runtime_error& error) {
        state.SkipWithError(error.what());
        return;
    }
    target.impl = impl.get();
    impl->OnMap(kGuestBase, kPage);
    u32 value = 0;
    for (auto _ : state) {
        // The handler took the last watcher off, so each round puts it back, and that cost is part
        // of the timing.
        impl->UpdatePageWatchers<true, false>(kGuestBase, kPage);
        *page = ++value; // faults; the handler unwatches the page
    }
    impl->OnUnmap(kGuestBase, kPage);
}

void BM_WriteFaultSignals(benchmark::State& state) { WriteFault<VideoCore::SignalImpl>(state); }
void BM_WriteFaultUffd(benchmark::State& state) { WriteFault<VideoCore::UffdImpl>(state); }

void BM_MprotectRoundTrip(benchmark::State& state) {
    volatile u32* page = GuestPage();
    void* address = const_cast<u32*>(page);
    u32 value = 0;
    for (auto _ : state) {
        // No write comes while the page is read-only, so no fault is taken, and it ends writable
        // for the next benchmark.
        mprotect(address, kPage, PROT_READ);
        mprotect(address, kPage, PROT_READ | PROT_WRITE);
        *page = ++value;
    }
}

BENCHMARK(BM_MprotectRoundTrip);
BENCHMARK(BM_WriteFaultSignals);
BENCHMARK(BM_WriteFaultUffd);

} // namespace
