/*
 * Tests or copies guest memory by touching it and letting a fault give the answer. The range
 * functions reject null and wrapping ranges, answer size 0 without an access, and pass the rest to
 * recovering, which turns a fault into false.
 */
#include "guest_access.h"

#include <cstdint>
#include <cstring>

#include "fault_recover.h"

namespace {

constexpr uintptr_t kProbePage = 0x1000; // the host's page

[[gnu::noinline]] void probe_pages(uintptr_t start, uintptr_t last) {
    for (uintptr_t at = start;;) {
        asm volatile("lock addb $0, %0" : "+m"(*reinterpret_cast<u8*>(at)) : : "memory");
        const uintptr_t next = (at & ~(kProbePage - 1)) + kProbePage;
        // One probe per page is enough: from 0x1ffc the next is 0x2000. The first test ends the
        // walk when next wraps to 0 after the top page.
        if (next <= at || next > last) {
            break;
        }
        at = next;
    }
}

[[gnu::noinline]] void copy_bytes(void* destination, const void* source, std::size_t size) {
    std::memcpy(destination, source, size);
    // The barrier keeps the compiler from moving the store that ends recovery ahead of the copy.
    asm volatile("" : : : "memory");
}

bool valid_range(const void* buffer, std::size_t size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    // Comparing size - 1 admits a range that ends on the last address: from UINTPTR_MAX, size 1
    // passes and size 2 fails.
    return start != 0 && (size == 0 || size - 1 <= UINTPTR_MAX - start);
}

// Runs the access with the fault handler told to come back here on a
// fault; false when it did.
template <typename Access>
bool recovering(Access&& access) {
    // Saved so that guarded accesses can nest: both exits put the outer buffer back.
    sigjmp_buf* volatile outer = runtime_fault_recover;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        // The handler has cleared the pointer by now, so an enclosing guard would be lost without
        // this.
        runtime_fault_recover = outer;
        return false;
    }
    runtime_fault_recover = &jump;
    access();
    runtime_fault_recover = outer;
    return true;
}

} // namespace

bool guest_writable(void* buffer, std::size_t size) {
    if (!valid_range(buffer, size)) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    return recovering([&] { probe_pages(start, start + (size - 1)); });
}

bool guest_readable(const void* buffer, std::size_t size) {
    if (!valid_range(buffer, size)) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t last = start + (size - 1);
    return recovering([&] {
        for (uintptr_t at = start;;) {
            (void)*reinterpret_cast<const volatile u8*>(at);
            const uintptr_t next = (at & ~(kProbePage - 1)) + kProbePage;
            if (next <= at || next > last) {
                break;
            }
            at = next;
        }
    });
}

bool guest_string_length(const char* text, std::size_t max, std::size_t* length) {
    if (!valid_range(text, 1)) {
        return false;
    }
    // Scanned into a local, so *length stays untouched on a fault; text with no terminator within
    // max gives max.
    std::size_t found = max;
    if (!recovering([&] { found = strnlen(text, max); })) {
        return false;
    }
    *length = found;
    return true;
}

bool guest_copy_out(void* destination, const void* source, std::size_t size) {
    // Only the destination's range is checked here, but a fault on either side of the copy returns
    // false.
    if (!valid_range(destination, size)) {
        return false;
    }
    return size == 0 || recovering([&] { copy_bytes(destination, source, size); });
}

bool guest_copy_in(void* destination, const void* source, std::size_t size) {
    if (!valid_range(source, size)) {
        return false;
    }
    return size == 0 || recovering([&] { copy_bytes(destination, source, size); });
}

bool guest_guarded(void (*access)(void*), void* context) {
    return recovering([&] { access(context); });
}
