/*
 * Prints the message, then leaves the flush and exit to runtime_stop.
 */
#include "load_error.h"

#include <cstdio>

#include "stop.h"

void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    runtime_stop(exit_status::load_error);
}
