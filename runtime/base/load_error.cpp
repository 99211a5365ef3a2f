#include "load_error.h"

#include <cstdio>
#include <cstdlib>

void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::fflush(nullptr);
    std::exit(1);
}
