/*
 * Turns a host errno value into the BSD number the console uses: shared low numbers return
 * unchanged, a switch translates named others, and the rest become EIO.
 */
#include "console_error.h"

#include <cerrno>

extern "C" int runtime_guest_errno(int host) {
    // The low numbers the host shares with the console.
    if ((host >= 0 && host <= 10) || (host >= 12 && host <= 14) || (host >= 16 && host <= 25) ||
        (host >= 27 && host <= 32) || host == 34) {
        return host;
    }
    switch (host) {
    // Linux numbers EAGAIN 11 and EDEADLK 35, the reverse of BSD, so 11 must miss the pass-through
    // ranges.
    case EAGAIN: return bsd_errno::eagain;
    case EDEADLK: return bsd_errno::edeadlk;
    case ENAMETOOLONG: return bsd_errno::enametoolong;
    case ENOSYS: return bsd_errno::enosys;
    case ENOTEMPTY: return bsd_errno::enotempty;
    case ELOOP: return bsd_errno::eloop;
    case EOVERFLOW: return bsd_errno::eoverflow;
    case ETIMEDOUT: return bsd_errno::etimedout;
    case ECANCELED: return bsd_errno::ecanceled;
    default: return bsd_errno::eio;
    }
}
