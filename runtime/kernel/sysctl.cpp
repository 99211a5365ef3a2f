/*
 * Dispatches on the first two numbers of the name to a helper that fills the caller's buffer and
 * returns 0, or sets the guest errno and returns -1. The refusals come first, so a bad argument
 * gets an error, while a well-formed but unknown name reaches the stop.
 */
#include "sysctl.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_process.h"
#include "stop.h"

namespace {

constexpr u32 kGuestPageSize = 16384;
constexpr u32 kGuestProcessors = 7;
constexpr u32 kPrintedElements = 8;

int fail(int guest_number) {
    set_guest_errno(guest_number);
    return -1;
}

int random_bytes(void* old_value, std::size_t* old_length) {
    if (!old_value || !old_length) {
        return fail(bsd_errno::einval);
    }
    auto* out = static_cast<u8*>(old_value);
    std::size_t left = *old_length;
    // getrandom may deliver fewer bytes than asked, so the loop continues behind what has arrived.
    // A length of 0 skips it and succeeds.
    while (left > 0) {
        const ssize_t got = getrandom(out, left, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(runtime_guest_errno(errno));
        }
        out += got;
        left -= static_cast<std::size_t>(got);
    }
    return 0;
}

int store_u32(u32 value, void* old_value, std::size_t* old_length) {
    if (!old_length) {
        return fail(bsd_errno::einval);
    }
    // A null buffer is a size query that succeeds and reports 4. An 8-byte buffer gets 4 bytes and
    // its length becomes 4, while a 2-byte one fails with its length unchanged.
    if (old_value) {
        if (*old_length < sizeof value) {
            return fail(bsd_errno::enomem);
        }
        std::memcpy(old_value, &value, sizeof value);
    }
    *old_length = sizeof value;
    return 0;
}

[[noreturn]] void unsupported(const s32* name, u32 name_length) {
    std::fprintf(stderr, "STOP: unsupported sysctl mib");
    for (u32 i = 0; i < name_length && i < kPrintedElements; ++i) {
        std::fprintf(stderr, " %d", name[i]);
    }
    std::fprintf(stderr, "\n");
    runtime_stop(exit_status::stop);
}

} // namespace

extern "C" int guest_sysctl(const s32* name, u32 name_length, void* old_value, std::size_t* old_length,
                            const void* new_value) {
    if (new_value || !name || name_length < 2) {
        return fail(bsd_errno::einval);
    }
    if (name[0] == 1 && name[1] == 37) {
        return random_bytes(old_value, old_length);
    }
    if (name[0] == 6 && name[1] == 7) {
        return store_u32(kGuestPageSize, old_value, old_length);
    }
    if (name[0] == 6 && name[1] == 3) {
        return store_u32(kGuestProcessors, old_value, old_length);
    }
    unsupported(name, name_length);
}
