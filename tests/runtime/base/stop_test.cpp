/*
 * Runs each way of stopping the runtime in a child process and compares its exit status, standard
 * output and standard error with a table row.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "load_error.h"
#include "process.h"
#include "stop.h"

namespace {

// Every stop flushes what is buffered, gives its status and runs no exit
// handler (game threads may still be running).
TEST(Stop, FlushesGivesTheStatusAndRunsNoExitHandler) {
    const struct {
        void (*stop)();
        int status;
        const char* err;
    } cases[] = {
        {[] { runtime_stop(exit_status::unsupported); }, 20, ""},
        {[] { runtime_stop(exit_status::stop, "STOP: line\n"); }, 21, "STOP: line\n"},
        {[] { runtime_stop_game(7); }, 7, ""},
        {[] { fail("bad boot file"); }, 1, "ERROR: bad boot file\n"},
    };
    for (const auto& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&c] {
            std::atexit([] { std::fputs("exit handler\n", stdout); });
            // Static, because the stream still uses the buffer when the stop flushes it.
            static char buffer[256];
            // Full buffering holds the line back, so its arrival proves a flush.
            std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
            std::fputs("buffered\n", stdout);
            c.stop();
            // Reached only if the stop returns; no row expects 0.
            return 0;
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "buffered\n");
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
