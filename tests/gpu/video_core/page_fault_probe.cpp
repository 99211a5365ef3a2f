// Real faults on watched pages of a memfd mapping, in a fresh process so
// that the back end follows KW_UFFD. Prints "name value" facts.
//   page_fault_probe select|write|read|decline|regfail|stress
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kwgpu.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "watch_fakes.h"

namespace {

// Guest memory lies below 2^40; the page manager refuses anything above.
constexpr u64 kGuestBase = 0x20'0000'0000;
constexpr u64 kPage = 0x1000;
// Bounds how long one faulting access may stay unanswered. A thread whose fault nobody serves
// would otherwise hang the probe, and the test that started it, for good.
constexpr auto kDeadline = std::chrono::seconds(30);

// A nonzero result means the fault was taken, and returning then runs the faulting instruction
// again, which now succeeds if the protection is gone. Zero means no one took it, so the default
// action is put back.
void OnSegv(int, siginfo_t* info, void* context) {
    if (kwgpu_handle_fault(context, info->si_addr) != 0) {
        return;
    }
    std::signal(SIGSEGV, SIG_DFL); // the access faults again and ends the process
}

void InstallHandler() {
    struct sigaction action{};
    action.sa_sigaction = OnSegv;
    // Without SA_SIGINFO the handler would not receive the fault address or the thread context
    // that it passes on.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

// Maps zeroed shared memory at the fixed guest address and returns null when any step fails.
// MAP_FIXED_NOREPLACE makes mmap fail where something is already mapped there, instead of
// replacing it.
u8* MapGuest(u64 pages) {
    const int fd = memfd_create("guest", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(pages * kPage)) != 0) {
        return nullptr;
    }
    void* at = mmap(reinterpret_cast<void*>(kGuestBase), pages * kPage, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    // The mapping keeps its own reference to the memfd, so the descriptor is not needed any
    // longer.
    close(fd);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    // Touches every page before any of them is watched, so that the pages are present when
    // protection is put on them.
    std::memset(at, 0, pages * kPage);
    return static_cast<u8*>(at);
}

// Runs fn on another thread; false when it did not finish in time.
template <typename Fn>
bool RunBounded(Fn&& fn) {
    // The launch policy forces a real thread; a deferred task would run in the waiting thread. The
    // future's destructor waits for that thread, so returning after a timeout would hang as well,
    // which is why the stuck case leaves through _exit.
    auto done = std::async(std::launch::async, std::forward<Fn>(fn));
    if (done.wait_for(kDeadline) != std::future_status::ready) {
        std::printf("stuck 1\n");
        std::fflush(stdout);
        _exit(3);
    }
    return true;
}

// The target is declared before the manager, which takes its address, and so outlives it. The two
// hooks capture this, so a Setup must stay where it was built. Callers check memory for null
// before they touch it.
struct Setup {
    WatchFakes::FaultTarget target;
    // Chosen as the rasterizer chooses.
    VideoCore::PageManager manager{&target, Vulkan::Rasterizer::DrawPipeWanted()};
    u8* memory = nullptr;
    u64 base = 0;

    explicit Setup(u64 pages, u64 map_offset = 0) {
        // Each hook takes one watcher off a single page, the opposite of what adding a watch does,
        // so the other pages of a range stay watched.
        target.unwatch = [this](u64 page) { manager.UpdatePageWatchers<false, false>(page, kPage); };
        target.unwatch_read = [this](u64 page) { manager.UpdatePageWatchers<false, true>(page, kPage); };
        memory = MapGuest(pages);
        base = reinterpret_cast<u64>(memory);
        // With four pages and an offset of 1 this maps 0x2000000001 with size 0x3fff, which is not
        // page aligned; with offset 0 it maps the whole 0x4000 bytes.
        manager.OnGpuMap(base + map_offset, pages * kPage - map_offset);
        std::printf("backend %s\n", manager.UsesUserfaultfd() ? "uffd" : "signals");
    }
    void Watch(u64 address, u64 size) {
        // The target learns the range first, so it already knows it when the first fault can
        // arrive.
        target.Watch(address, size);
        manager.UpdatePageWatchers<true, false>(address, size);
    }
};

void PrintWrites(const Setup& setup, const std::vector<u64>& writes) {
    for (const u64 address : writes) {
        std::printf("fault +%#llx\n", static_cast<unsigned long long>(address - setup.base));
    }
}

int WriteScenario(u64 map_offset, bool handle) {
    Setup setup(4, map_offset);
    if (setup.memory == nullptr) {
        return 2;
    }
    setup.target.handle_writes = handle;
    setup.Watch(setup.base, 4 * kPage);
    // Offset 0x1234 lies in page 1. The volatile access keeps the compiler from dropping or moving
    // the store that has to fault.
    volatile u32* slot = reinterpret_cast<volatile u32*>(setup.memory + 0x1234);
    RunBounded([&] { *slot = 0xC0FFEE; });
    // Printed before the second write, so the list holds the first fault alone, while the count at
    // the end covers both.
    PrintWrites(setup, setup.target.Writes());
    std::printf("value %#x\n", static_cast<unsigned>(*slot));
    // The other pages are still watched: a second write there faults too.
    volatile u32* other = reinterpret_cast<volatile u32*>(setup.memory + 0x3008);
    RunBounded([&] { *other = 7; });
    std::printf("faults %zu\n", setup.target.Writes().size());
    return 0;
}

int ReadScenario() {
    Setup setup(2);
    if (setup.memory == nullptr) {
        return 2;
    }
    *reinterpret_cast<volatile u32*>(setup.memory + 0x1468) = 0x5EED;
    // Offset 0x1468 lies in page 1, the one page watched here. The value was stored before the
    // watch began, so storing it causes no recorded fault.
    setup.target.WatchReads(setup.base + kPage, kPage);
    setup.manager.UpdatePageWatchers<true, true>(setup.base + kPage, kPage);
    u32 value = 0;
    RunBounded([&] { value = *reinterpret_cast<volatile u32*>(setup.memory + 0x1468); });
    for (const u64 address : setup.target.Reads()) {
        std::printf("read_fault +%#llx\n", static_cast<unsigned long long>(address - setup.base));
    }
    std::printf("value %#x\n", value);
    return 0;
}

// Eight threads write overlapping stripes of watched pages, round after
// round; every round, every page must have reached the handler.
int StressScenario() {
    // Thread t writes the 16 pages from t * 8 on, wrapping at 64, so each page has two writers:
    // page 0 gets threads 0 and 7.
    constexpr u64 kPages = 64;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    Setup setup(kPages);
    if (setup.memory == nullptr) {
        return 2;
    }
    int missed = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The recorded writes pile up over the rounds; entries from this index on belong to the
        // current round.
        const std::size_t before = setup.target.Writes().size();
        setup.Watch(setup.base, kPages * kPage);
        RunBounded([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (u64 i = 0; i < 16; ++i) {
                        const u64 page = (static_cast<u64>(t) * 8 + i) % kPages;
                        auto* slot = reinterpret_cast<volatile u32*>(setup.memory + page * kPage + t * 4);
                        *slot = static_cast<u32>(round << 8 | t);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        });
        const std::vector<u64> writes = setup.target.Writes();
        // Both writers of a page may fault before the watch is lifted, so duplicates are folded
        // into one page number.
        std::set<u64> pages;
        for (std::size_t i = before; i < writes.size(); ++i) {
            pages.insert((writes[i] - setup.base) / kPage);
        }
        missed += static_cast<int>(kPages - pages.size());
        for (u64 page = 0; page < kPages; ++page) {
            for (int t = 0; t < kThreads; ++t) {
                const u64 first = static_cast<u64>(t) * 8;
                // Undoes the stripe formula. For page 2 and thread 7, first is 56 and (2 + 64 -
                // 56) % 64 = 10, a hit; for thread 1 the result is 58, so that thread left the
                // page alone.
                const bool writes_page = (page + kPages - first) % kPages < 16;
                const u32 value = *reinterpret_cast<u32*>(setup.memory + page * kPage + t * 4);
                // Each thread has its own word in a page, holding the round and the thread: round
                // 3 and thread 5 give 0x305. A leftover from an earlier round therefore counts as
                // a lost write.
                if (writes_page && value != static_cast<u32>(round << 8 | t)) {
                    ++missed;
                }
            }
        }
    }
    std::printf("missed %d\n", missed);
    return 0;
}

} // namespace

// Exit codes: 0 when the scenario ran, 1 for an unknown or absent scenario, 2 when guest memory
// could not be mapped, 3 when an access got stuck.
int main(int argc, char** argv) {
    // Unbuffered, so that facts printed before a fatal fault still reach the reader.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    InstallHandler();
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "select") {
        // Maps no guest memory, so this scenario also runs where the fixed address is taken.
        WatchFakes::FaultTarget target;
        VideoCore::PageManager manager(&target, Vulkan::Rasterizer::DrawPipeWanted());
        std::printf("backend %s\n", manager.UsesUserfaultfd() ? "uffd" : "signals");
        return 0;
    }
    if (scenario == "write") {
        return WriteScenario(0, true);
    }
    if (scenario == "decline") {
        return WriteScenario(0, false);
    }
    if (scenario == "regfail") {
        // A range the descriptor refuses (not page aligned): host protection instead.
        return WriteScenario(1, true);
    }
    if (scenario == "read") {
        return ReadScenario();
    }
    if (scenario == "stress") {
        return StressScenario();
    }
    return 1;
}
