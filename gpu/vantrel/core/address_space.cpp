/*
 * Applies page protection changes through an installable function, with mprotect as the fallback,
 * and counts them in KwStats.
 */
#include "core/address_space.h"

#include <sys/mman.h>

#include "kw_stats.h"

namespace Core {

namespace {

constexpr u64 kPage = 4096;

// Widens the range to whole pages, since mprotect needs an aligned start: address 0x1800 with size
// 0x1000 covers 0x1000 up to 0x3000, two pages.
void HostProtect(u64 address, u64 size, s32 read, s32 write) {
    const u64 first = address & ~(kPage - 1);
    const u64 end = (address + size + kPage - 1) & ~(kPage - 1);
    const int prot = write ? PROT_READ | PROT_WRITE : read ? PROT_READ : PROT_NONE;
    mprotect(reinterpret_cast<void*>(first), end - first, prot);
}

} // namespace

void AddressSpace::Protect(u64 address, u64 size, MemoryPermission permission) {
    KwStats::Timer timer(KwStats::t_protect);
    const u64 pages = (size + kPage - 1) / kPage;
    KwStats::Add(KwStats::protect_calls, 1);
    KwStats::Add(KwStats::protect_pages, pages);
    if (!HasWrite(permission)) {
        KwStats::Add(KwStats::protect_revoke_calls, 1);
        KwStats::Add(KwStats::protect_revoke_pages, pages);
    }
    // Acquire pairs with the release store in SetProtect, so what the installing thread wrote
    // before the store is visible to the function called here.
    const ProtectFn protect = protect_fn.load(std::memory_order_acquire);
    (protect ? protect : HostProtect)(address, size, HasRead(permission) ? 1 : 0, HasWrite(permission) ? 1 : 0);
}

void AddressSpace::SetProtect(ProtectFn protect) { protect_fn.store(protect, std::memory_order_release); }

boost::icl::interval_set<u64> AddressSpace::GetUsableRegions() {
    boost::icl::interval_set<u64> regions;
    regions.insert(boost::icl::interval<u64>::right_open(0x10'0000'0000ull, 0xFC'0000'0000ull));
    return regions;
}

} // namespace Core
