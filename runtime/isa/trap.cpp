// The int3 of a trap-mode site, reached through the fault handler.
#include <algorithm>
#include <atomic>

#include "emulate.h"
#include "rewrite.h"

// Returns 1 when the trap was a site's and has been emulated, 0 when the fault belongs to someone
// else; registers and new_ip are then untouched.
int isa_rewrite_trap(isa_table* table, u64 address, u64* registers, u64* new_ip) {
    if (!table || !table->image_base || address < reinterpret_cast<u64>(table->image_base)) {
        return 0;
    }
    const u64 offset = address - reinterpret_cast<u64>(table->image_base);
    // Needs the ascending offsets that isa_table_load enforces.
    const auto it = std::lower_bound(table->sites.begin(), table->sites.end(), offset,
                                     [](const isa_site& s, u64 wanted) { return s.offset < wanted; });
    if (it == table->sites.end() || it->offset != offset || it->mode != isa_mode_trap ||
        *reinterpret_cast<const u8*>(address) != 0xCC) {
        return 0;
    }
    isa_emulate(&*it, registers);
    // counts runs parallel to sites; the atomic add keeps simultaneous traps from losing counts.
    std::atomic_ref<u64>(table->counts[static_cast<std::size_t>(it - table->sites.begin())])
        .fetch_add(1, std::memory_order_relaxed);
    *new_ip = address + it->length;
    return 1;
}
