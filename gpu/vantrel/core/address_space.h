// Host protection of guest pages for the page manager's write tracking. The
// runtime owns guest memory, so in the shared library a change goes through
// the runtime (which never raises a page above the guest's own protection);
// the core's own default, for programs without a runtime, is mprotect.
#pragma once

#include <atomic>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"

namespace Core {

// Bit 0 read, bit 1 write; 0 is no access.
enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

constexpr bool HasRead(MemoryPermission p) { return (static_cast<u32>(p) & 1) != 0; }
constexpr bool HasWrite(MemoryPermission p) { return (static_cast<u32>(p) & 2) != 0; }

class AddressSpace {
public:
    // The runtime's form: read and write are 0 or 1.
    using ProtectFn = void (*)(u64 address, u64 size, s32 read, s32 write);

    // Sets the host protection of the mapped parts of the range and counts
    // the change (KwStats protect_*).
    void Protect(u64 address, u64 size, MemoryPermission permission);

    // Installs the protection call; null restores mprotect.
    void SetProtect(ProtectFn protect);

    // [64 GiB, 1008 GiB): where the runtime places guest mappings.
    static boost::icl::interval_set<u64> GetUsableRegions();

private:
    std::atomic<ProtectFn> protect_fn{nullptr};
};

} // namespace Core
