// A child ends with _exit, which skips the leak sanitizer's exit check: a
// case that must free what it built asks for the check itself.
#pragma once

#if defined(KW_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace kwtest {

// True when the leak sanitizer found nothing (always true without it).
inline bool no_leaks() {
#if defined(KW_ASAN)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

} // namespace kwtest
