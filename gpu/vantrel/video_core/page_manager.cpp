/*
 * Keeps a watch state for each guest page and turns changes of it into grouped protection calls.
 * PageManager picks a backend, userfaultfd or signals, and forwards to it; the shared base Impl
 * holds the page table and the locks. An update locks the 4 MiB regions it touches, walks their
 * pages in ascending order, changes the state and feeds each page to a ProtectBatch, which calls
 * Protect. State and protection change under the same locks, so the two stay in step.
 */
#include "video_core/page_manager.h"

#include <cstdlib>
#include <stdexcept>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/error.h"
#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "video_core/page_manager_impl.h"

namespace VideoCore {

namespace {

using Core::MemoryPermission;

// KW_UFFD beginning with '1', read once.
bool UffdRequested() {
    static const bool value = KwSettings::EnvOn(KwSettings::Env::Uffd);
    return value;
}

// Gathers pages visited in ascending order into Protect calls: one call per
// maximal stretch that begins and ends at a page whose count crossed and in
// which every page has the same new permission.
class ProtectBatch {
public:
    ProtectBatch(PageManager::Impl& impl_, MemoryPermission first) : impl(impl_), perm(first) {}

    // Pages must come without gaps, since reach grows by one page per visit. If pages 10 and 12
    // cross and 11 already has their permission, length jumps from one page to three at page 12
    // and one call covers them all; if 12 does not cross, only page 10 is protected.
    void Visit(u64 page, MemoryPermission page_perm, bool crossed) {
        if (page_perm != perm) {
            Flush();
            perm = page_perm;
        } else if (length > 0) {
            reach += kTrackedPageSize;
        }
        if (crossed) {
            if (length == 0) {
                start = page;
                reach = kTrackedPageSize;
            }
            length = reach;
        }
    }

    // Callers must run this after their last page, as no destructor does it.
    void Flush() {
        if (length > 0) {
            impl.Protect(start << kTrackedPageBits, length, perm);
            length = 0;
            reach = 0;
        }
    }

private:
    PageManager::Impl& impl;
    MemoryPermission perm;
    u64 start = 0;  // first page of the batch
    u64 length = 0; // bytes that will be protected
    u64 reach = 0;  // bytes from the batch's start to the current page
};

// Addresses past the table would index beyond it.
bool InTable(u64 address, u64 size) {
    // Comparing against the remaining space avoids address + size, which could wrap around and
    // pass; the first test keeps the subtraction from wrapping.
    return address < kTrackedAddressEnd && size <= kTrackedAddressEnd - address;
}

} // namespace

std::atomic<GuestFaultTarget*> PageManager::Impl::rasterizer{nullptr};

PageManager::Impl::Impl(GuestFaultTarget* rasterizer_) : own_rasterizer(rasterizer_) {
    // Anonymous memory reads as zero and is backed only once touched, so the table can span the
    // whole address space, and each PageState starts as zero bytes with no constructor run.
    void* table = mmap(nullptr, kPageCount * sizeof(PageState), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_MSG(table != MAP_FAILED, "Failed to reserve the page state table: {}", Common::GetLastErrorMsg());
    page_states = static_cast<PageState*>(table);
    page_locks = std::make_unique<Common::AdaptiveMutex[]>(kStripeCount);
    rasterizer.store(rasterizer_, std::memory_order_release);
}

PageManager::Impl::~Impl() {
    GuestFaultTarget* expected = own_rasterizer;
    // Withdraws the target only while it is still this object's own; a later Impl may have stored
    // another.
    rasterizer.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    munmap(page_states, kPageCount * sizeof(PageState));
}

template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchers(u64 address, u64 size) {
    if (!InTable(address, size)) {
        LOG_ERROR("Render", "Refusing to track guest range {:#x}+{:#x}: it lies beyond the 40-bit guest address space",
                  address, size);
        return;
    }
    const u64 first_page = address >> kTrackedPageBits;
    // Rounds up, so partly covered pages count: 0x1800+0x1000 gives pages 1 and 2, with end_page
    // 3.
    const u64 end_page = (address + size + kTrackedPageSize - 1) >> kTrackedPageBits;
    // One lock serves 1024 pages. The second bound is rounded up to a region: pages 1020 to 1029
    // give end_page 1030 and bound 2, so locks 0 and 1 are needed.
    Common::RangeLockGuard lock(&page_locks[address >> kRegionBits], &page_locks[(end_page + 1023) >> 10]);

    ProtectBatch batch(*this, page_states[first_page].Perm());
    const u64 start = first_page << kTrackedPageBits;
    const u64 end = end_page << kTrackedPageBits;
    // Only a warning: the counts below change all the same.
    if (!own_rasterizer->IsMapped(start, end - start)) {
        LOG_WARNING("Render", "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.", start, end);
    }
    for (u64 page = first_page; page < end_page; ++page) {
        PageState& state = page_states[page];
        const bool crossed = state.AddDelta<track, is_read>();
        batch.Visit(page, state.Perm(), crossed);
    }
    // Must happen before the lock is released, or another thread could change the counts first and
    // have its newer protection overwritten.
    batch.Flush();
}

template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchersForRegion(u64 base, const RegionBits& mask) {
    const std::size_t first = mask.FindSet(0);
    if (first == RegionBits::kBits) {
        return;
    }
    const std::size_t first_clear = mask.FindClear(first);
    const std::size_t end = mask.EndOfSet();
    // A single run, such as bits 3 to 5 (first_clear and end both 6), goes to the range form. That
    // form takes the region lock itself, so this branch comes before the lock below.
    if (first_clear == end) {
        UpdatePageWatchers<track, is_read>(base + first * kTrackedPageSize, (end - first) * kTrackedPageSize);
        return;
    }
    // With the page bits within the region zero, the one lock taken below covers every page of the
    // mask.
    ASSERT((base & 0x3FF000) == 0);
    if (!InTable(base, kRegionSize)) {
        LOG_ERROR("Render", "Refusing to track guest region {:#x}: it lies beyond the 40-bit guest address space",
                  base);
        return;
    }
    std::scoped_lock lock(page_locks[base >> kRegionBits]);
    const u64 base_page = base >> kTrackedPageBits;
    ProtectBatch batch(*this, page_states[base_page + first].Perm());
    for (std::size_t i = first; i < end; ++i) {
        PageState& state = page_states[base_page + i];
        bool crossed = false;
        if (mask.Test(i)) {
            crossed = state.AddDelta<track, is_read>();
        }
        // Unmasked pages are visited too, with their counts unchanged. For bits 3 and 5, page 4
        // joins them into one call if it already has their permission, and otherwise splits them
        // into two.
        batch.Visit(base_page + i, state.Perm(), crossed);
    }
    batch.Flush();
}

PageManager::PageManager(GuestFaultTarget* rasterizer, bool draw_pipe) {
    if (UffdRequested() && draw_pipe) {
        LOG_INFO("Config", "Memory tracking method: signals (userfaultfd does not combine with the draw pipe)");
        impl = std::make_unique<SignalImpl>(rasterizer);
        return;
    }
    if (UffdRequested()) {
        try {
            // If this throws, impl stays null and the signal backend is built below.
            impl = std::make_unique<UffdImpl>(rasterizer);
            LOG_INFO("Config", "Memory tracking method: userfaultfd");
        } catch (const std::runtime_error&) {
            // The constructor has logged why; signals serve instead.
        }
    }
    if (!impl) {
        LOG_INFO("Config", "Memory tracking method: signals");
        impl = std::make_unique<SignalImpl>(rasterizer);
    }
}

PageManager::~PageManager() = default;

void PageManager::OnGpuMap(u64 address, u64 size) { impl->OnMap(address, size); }
void PageManager::OnGpuUnmap(u64 address, u64 size) { impl->OnUnmap(address, size); }

// Asks the backend actually built, so it is false after a fallback to signals even when
// userfaultfd was requested.
bool PageManager::UsesUserfaultfd() const { return dynamic_cast<const UffdImpl*>(impl.get()) != nullptr; }

template <bool track, bool is_read>
void PageManager::UpdatePageWatchers(u64 address, u64 size) const {
    impl->UpdatePageWatchers<track, is_read>(address, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(u64 base, const RegionBits& mask) const {
    impl->UpdatePageWatchersForRegion<track, is_read>(base, mask);
}

// The template bodies live in this source file, so callers elsewhere can link only to the forms
// instantiated here.
#define KW_PAGE_MANAGER_FORMS(track, is_read)                                                        \
    template void PageManager::Impl::UpdatePageWatchers<track, is_read>(u64, u64);                   \
    template void PageManager::Impl::UpdatePageWatchersForRegion<track, is_read>(u64, const RegionBits&); \
    template void PageManager::UpdatePageWatchers<track, is_read>(u64, u64) const;                   \
    template void PageManager::UpdatePageWatchersForRegion<track, is_read>(u64, const RegionBits&) const;
KW_PAGE_MANAGER_FORMS(true, false)
KW_PAGE_MANAGER_FORMS(false, false)
KW_PAGE_MANAGER_FORMS(true, true)
KW_PAGE_MANAGER_FORMS(false, true)
#undef KW_PAGE_MANAGER_FORMS

} // namespace VideoCore
