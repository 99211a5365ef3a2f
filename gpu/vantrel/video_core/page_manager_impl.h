// The page manager's common state (page counts and lock stripes) and the two
// back ends that make protections effective.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/icl/interval_set.hpp>
#include <tsl/hopscotch_set.h>

#include "common/adaptive_mutex.h"
#include "core/address_space.h"
#include "video_core/page_manager.h"
#include "video_core/page_state.h"

namespace VideoCore {

class PageManager::Impl {
public:
    static constexpr u64 kPageCount = kTrackedAddressEnd >> kTrackedPageBits;
    static constexpr u64 kStripeCount = kTrackedAddressEnd >> kRegionBits;

    explicit Impl(GuestFaultTarget* rasterizer);
    virtual ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual void OnMap(u64 /*address*/, u64 /*size*/) {}
    virtual void OnUnmap(u64 /*address*/, u64 /*size*/) {}
    virtual void Protect(u64 address, u64 size, Core::MemoryPermission perms) = 0;

    template <bool track, bool is_read>
    void UpdatePageWatchers(u64 address, u64 size);
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(u64 base, const RegionBits& mask);

    // Registered with Core::SignalDispatch at priority 0.
    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    // Process-wide: the fault paths have no other way to it. Set by the back
    // end's construction, cleared when that page manager goes.
    static std::atomic<GuestFaultTarget*> rasterizer;

protected:
    void RegisterSignalHandler();

private:
    GuestFaultTarget* own_rasterizer;
    // 2^28 entries (512 MiB), reserved without backing: untouched pages of
    // the table read as zero and cost nothing.
    PageState* page_states = nullptr;
    std::unique_ptr<Common::AdaptiveMutex[]> page_locks;
};

class SignalImpl final : public PageManager::Impl {
public:
    explicit SignalImpl(GuestFaultTarget* rasterizer);
    ~SignalImpl() override;
    void Protect(u64 address, u64 size, Core::MemoryPermission perms) override;
};

class UffdImpl final : public PageManager::Impl {
public:
    // Throws std::runtime_error when the kernel offers no userfaultfd with
    // write protection; nothing of it is left behind then.
    explicit UffdImpl(GuestFaultTarget* rasterizer);
    ~UffdImpl() override;

    void OnMap(u64 address, u64 size) override;
    void OnUnmap(u64 address, u64 size) override;
    void Protect(u64 address, u64 size, Core::MemoryPermission perms) override;

private:
    void UffdHandler(std::stop_token stop);
    // UFFDIO_WRITEPROTECT with the given mode; false (and logged) on failure.
    bool WriteProtect(u64 address, u64 size, u64 mode);

    std::jthread handler_thread;
    int uffd = -1;
    std::mutex mutex;
    tsl::hopscotch_set<u64> read_protected_pages;
    std::atomic<u64> read_protected_count{0};
    // Ranges the descriptor refused to register: their write protection is
    // host protection, and their faults come through the signal handler.
    boost::icl::interval_set<u64> host_ranges;
    std::atomic<u64> host_range_count{0};
};

} // namespace VideoCore
