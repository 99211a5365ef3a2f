#include "stop.h"

#include <unistd.h>

#include <cstdio>

void runtime_stop_game(int status) {
    std::fflush(nullptr);
    _exit(status);
}

void runtime_stop(exit_status status) { runtime_stop_game(static_cast<int>(status)); }

void runtime_stop(exit_status status, const char* line) {
    std::fputs(line, stderr);
    runtime_stop(status);
}
