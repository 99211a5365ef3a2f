// The userfaultfd back end: write protection through the descriptor's
// write-protect mode, write faults served on the "kilnward:Uffd" thread
// without signal delivery; inaccessible pages use host protection and the
// signal handler as in the signal back end.
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/error.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "kw_stats.h"
#include "video_core/page_manager_impl.h"

#ifndef UFFD_FEATURE_EXACT_ADDRESS
// Lets the file build against kernel headers that lack the macro. Whether the running kernel knows
// the feature is settled by the negotiation in the constructor.
#define UFFD_FEATURE_EXACT_ADDRESS (1 << 11)
#endif

namespace VideoCore {

namespace {

using Core::MemoryPermission;
using HostInterval = boost::icl::interval<u64>;

// The thread id is what the handler thread uses to tell GPU-side writers from others. The other
// two extend write protection to shared memory and to pages that have no page table entry yet,
// which would otherwise stay writable.
constexpr u64 kFeatures = UFFD_FEATURE_THREAD_ID | UFFD_FEATURE_WP_HUGETLBFS_SHMEM | UFFD_FEATURE_WP_UNPOPULATED;

// O_NONBLOCK is needed because poll reports an error on a blocking userfaultfd. User mode only
// means that faults taken inside the kernel are not delivered here.
int OpenDescriptor() { return static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY)); }

// The kernel refuses the whole request if it does not know one of the bits, so true means that the
// full set is active.
bool Negotiate(int fd, u64 features) {
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = features;
    return ioctl(fd, UFFDIO_API, &api) == 0;
}

Core::AddressSpace& HostSpace() { return *Common::Singleton<Core::AddressSpace>::Instance(); }

} // namespace

UffdImpl::UffdImpl(GuestFaultTarget* rasterizer_) : Impl(rasterizer_) {
    uffd = OpenDescriptor();
    // What can throw here comes before the signal handler is registered and the thread started, so
    // a failed attempt has neither to undo.
    if (uffd == -1) {
        LOG_ERROR("Common.Memory", "userfaultfd syscall failed: {}, falling back to signal implementation",
                  Common::GetLastErrorMsg());
        throw std::runtime_error("userfaultfd");
    }
    // Exact fault addresses where the kernel has them (without, a fault
    // reports its page). A refused negotiation spoils the descriptor, so
    // the plain feature set is asked on a fresh one.
    if (!Negotiate(uffd, kFeatures | UFFD_FEATURE_EXACT_ADDRESS)) {
        close(uffd);
        uffd = OpenDescriptor();
        if (uffd == -1 || !Negotiate(uffd, kFeatures)) {
            LOG_ERROR("Common.Memory", "uffdio_api call failed: {}, falling back to signal implementation",
                      Common::GetLastErrorMsg());
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here.
            if (uffd != -1) {
                close(uffd);
            }
            throw std::runtime_error("uffdio_api");
        }
    }
    RegisterSignalHandler();
    // Started after the negotiation, since the thread polls the descriptor at once.
    handler_thread = std::jthread([this](std::stop_token stop) { UffdHandler(stop); });
    std::fputs("GPU: memory tracking with userfaultfd write-protection\n", stdout);
    std::fflush(stdout);
}

UffdImpl::~UffdImpl() {
    // Joined by hand: handler_thread is declared first and so destroyed last, which would leave it
    // running while the mutex and sets are already gone. It also has to end before its descriptor
    // is closed. An idle thread notices the stop within one 100 ms poll.
    handler_thread.request_stop();
    if (handler_thread.joinable()) {
        handler_thread.join();
    }
    {
        std::scoped_lock lock(mutex);
        read_protected_pages.clear();
        read_protected_count.store(0, std::memory_order_release);
    }
    close(uffd);
}

// Registration protects nothing yet; it only makes the range eligible for the write protection
// that Protect applies later.
void UffdImpl::OnMap(u64 address, u64 size) {
    uffdio_register reg{};
    reg.range.start = address;
    reg.range.len = size;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(uffd, UFFDIO_REGISTER, &reg) == -1) {
        LOG_ERROR("Common.Memory", "Uffdio register {:#x}+{:#x} failed: {}", address, size, Common::GetLastErrorMsg());
        // Unregistered, the range would silently stay writable: protect it
        // through the host instead, its faults arriving as signals.
        const u64 first = address & ~(kTrackedPageSize - 1);
        // Rounded outwards to whole pages: 0x1800+0x1000 becomes 0x1000 to 0x3000.
        const u64 end = (address + size + kTrackedPageSize - 1) & ~(kTrackedPageSize - 1);
        std::scoped_lock lock(mutex);
        host_ranges.add(HostInterval::right_open(first, end));
        // This is the number of separate intervals, not of bytes. Readers outside the lock only
        // compare it with zero.
        host_range_count.store(host_ranges.iterative_size(), std::memory_order_release);
    }
}

void UffdImpl::OnUnmap(u64 address, u64 size) {
    uffdio_range range{};
    range.start = address;
    range.len = size;
    ioctl(uffd, UFFDIO_UNREGISTER, &range);
    // The atomic count spares the lock in the usual case where no range was refused.
    if (host_range_count.load(std::memory_order_acquire) != 0) {
        std::scoped_lock lock(mutex);
        host_ranges.subtract(HostInterval::right_open(address, address + size));
        // Recounted because a subtraction can also split: 0x1000 to 0x5000 less 0x2000 to 0x3000
        // leaves two intervals.
        host_range_count.store(host_ranges.iterative_size(), std::memory_order_release);
    }
}

// A mode without UFFDIO_WRITEPROTECT_MODE_WP lifts the protection, so this one call serves both
// directions.
bool UffdImpl::WriteProtect(u64 address, u64 size, u64 mode) {
    uffdio_writeprotect wp{};
    wp.range.start = address;
    wp.range.len = size;
    wp.mode = mode;
    if (ioctl(uffd, UFFDIO_WRITEPROTECT, &wp) == -1) {
        LOG_ERROR("Common.Memory", "Uffdio writeprotect {:#x}+{:#x} failed: {}", address, size,
                  Common::GetLastErrorMsg());
        return false;
    }
    return true;
}

// Chooses the mechanism by permission. No access goes to the host and is remembered per page;
// otherwise host access is first restored where it had been taken away, and then write protection
// is set or lifted through the descriptor, or through the host for refused ranges.
void UffdImpl::Protect(u64 address, u64 size, MemoryPermission perms) {
    const u64 first = address >> kTrackedPageBits;
    // Exclusive end, rounded up: 0x1800+0x1000 gives pages 1 and 2, with end 3.
    const u64 end = (address + size + kTrackedPageSize - 1) >> kTrackedPageBits;
    if (!Core::HasRead(perms)) {
        // Write-protect mode cannot stop reads, so inaccessible pages need host protection.
        HostSpace().Protect(address, size, MemoryPermission::None);
        std::scoped_lock lock(mutex);
        for (u64 page = first; page < end; ++page) {
            read_protected_pages.insert(page);
        }
        read_protected_count.store(read_protected_pages.size(), std::memory_order_release);
        return;
    }
    if (read_protected_count.load(std::memory_order_acquire) != 0) {
        std::scoped_lock lock(mutex);
        bool removed = false;
        for (u64 page = first; page < end; ++page) {
            removed |= read_protected_pages.erase(page) != 0;
        }
        // Host access goes back to ReadWrite even when perms is Read, because the write protection
        // below is the descriptor's task. Without this step the pages would stay inaccessible
        // whatever the descriptor says.
        if (removed) {
            HostSpace().Protect(address, size, MemoryPermission::ReadWrite);
        }
        read_protected_count.store(read_protected_pages.size(), std::memory_order_release);
    }
    // Lifting write protection does not wake a waiting thread: the handler
    // thread wakes exactly the page it served.
    const u64 mode = Core::HasWrite(perms) ? UFFDIO_WRITEPROTECT_MODE_DONTWAKE : UFFDIO_WRITEPROTECT_MODE_WP;
    if (host_range_count.load(std::memory_order_acquire) == 0) {
        WriteProtect(address, size, mode);
        return;
    }
    // Held for the whole walk, as OnMap and OnUnmap change host_ranges under the same mutex. The
    // walk cuts the range into alternating pieces: for 0x1000+0x5000 with a host range of 0x3000
    // to 0x4000, the descriptor gets 0x1000+0x2000, the host 0x3000+0x1000 and the descriptor
    // 0x4000+0x2000.
    std::scoped_lock lock(mutex);
    u64 at = address;
    const u64 stop = address + size;
    const auto overlaps = host_ranges.equal_range(HostInterval::right_open(address, stop));
    for (auto it = overlaps.first; it != overlaps.second; ++it) {
        // Clamped, since a host interval may start before the requested range or end after it.
        const u64 lower = std::max(at, it->lower());
        const u64 upper = std::min(stop, it->upper());
        if (lower > at) {
            WriteProtect(at, lower - at, mode);
        }
        HostSpace().Protect(lower, upper - lower, perms);
        at = upper;
    }
    // The tail behind the last host interval, or the whole range when none overlapped.
    if (at < stop) {
        WriteProtect(at, stop - at, mode);
    }
}

void UffdImpl::UffdHandler(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:Uffd");
    while (!stop.stop_requested()) {
        pollfd pfd{};
        pfd.fd = uffd;
        pfd.events = POLLIN;
        // The timeout lets the loop see a stop request when no fault arrives. An interrupted poll
        // also just goes round again.
        if (poll(&pfd, 1, 100) <= 0 || (pfd.revents & POLLIN) == 0) {
            continue;
        }
        uffd_msg msg{};
        // The read can come back empty-handed on the non-blocking descriptor; there is then no
        // fault to serve.
        if (read(uffd, &msg, sizeof(msg)) != static_cast<ssize_t>(sizeof(msg)) || msg.event != UFFD_EVENT_PAGEFAULT) {
            continue;
        }
        const u64 address = msg.arg.pagefault.address;
        const u64 page = address & ~(kTrackedPageSize - 1);
        GuestFaultTarget* target = rasterizer.load(std::memory_order_acquire);
        bool handled = false;
        if (target != nullptr) {
            // This code runs on the handler thread, so IsGpuSideThread would answer for the wrong
            // thread. The faulting one is named by the id in the message.
            const bool is_gpu_side = target->IsGpuSideThreadId(msg.arg.pagefault.feat.ptid);
            KwStats::Timer timer(KwStats::t_write_faults);
            handled = target->OnWriteFault(address, is_gpu_side);
        }
        if (!handled) {
            // Woken still write-protected, the thread would fault again and
            // again: let this page's writes through.
            LOG_ERROR("Common.Memory", "Write fault at {:#x} was not handled; lifting the write protection of its page",
                      address);
            WriteProtect(page, kTrackedPageSize, UFFDIO_WRITEPROTECT_MODE_DONTWAKE);
        }
        // The writer sleeps until this call, and so resumes only after OnWriteFault has finished,
        // then retries its write. The wake goes by page and not by thread, so other threads
        // waiting on the page retry too.
        uffdio_range wake{};
        wake.start = page;
        wake.len = kTrackedPageSize;
        ioctl(uffd, UFFDIO_WAKE, &wake);
    }
}

} // namespace VideoCore
