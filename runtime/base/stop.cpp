/*
 * Both runtime_stop forms end in runtime_stop_game.
 */
#include "stop.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {
std::atomic<void (*)()> stop_hook{nullptr};
}

void runtime_set_stop_hook(void (*hook)()) { stop_hook.store(hook); }

void runtime_stop_game(int status) {
    // The exchange removes the hook before running it, so a second stop, even from inside the
    // hook, does not repeat it.
    if (void (*hook)() = stop_hook.exchange(nullptr)) {
        hook();
    }
    std::fflush(nullptr);
    _exit(status);
}

void runtime_stop(exit_status status) { runtime_stop_game(static_cast<int>(status)); }

void runtime_stop(exit_status status, const char* line) {
    std::fputs(line, stderr);
    runtime_stop(status);
}
