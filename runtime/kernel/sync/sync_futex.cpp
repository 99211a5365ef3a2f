#include "sync_futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

static_assert(sizeof(std::atomic<u32>) == sizeof(u32));

int futex_wait(std::atomic<u32>* word, u32 expected, clockid_t clock, const timespec* deadline) {
    // A deadline before the epoch has passed; the kernel would call it
    // malformed instead.
    if (deadline && deadline->tv_sec < 0) {
        return ETIMEDOUT;
    }
    int op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;
    if (clock == CLOCK_REALTIME) {
        op |= FUTEX_CLOCK_REALTIME;
    }
    if (syscall(SYS_futex, reinterpret_cast<u32*>(word), op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY) == 0) {
        return 0;
    }
    switch (errno) {
    case ETIMEDOUT: return ETIMEDOUT;
    case EINTR: return EINTR;
    default: return 0; // EAGAIN: the word had already changed
    }
}

void futex_wake(std::atomic<u32>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}
