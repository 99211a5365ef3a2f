#include "restart.h"
#include "stop.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void close_descriptors_above_stderr() {
    if (close_range(3, ~0u, 0) == 0) {
        return;
    }
    // Kernels before 5.9 lack close_range; the limit is capped so that a
    // huge descriptor limit does not turn this into a billion calls.
    constexpr long kFallbackLimit = 1 << 16;
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 && limit < kFallbackLimit ? limit : kFallbackLimit); ++fd) {
        close(static_cast<int>(fd));
    }
}

} // namespace

extern "C" void runtime_restart() {
    std::fflush(nullptr);
    const char* command = std::getenv("KW_RESTART_COMMAND");
    // An exec keeps a pending alarm and the calling thread's signal mask: the
    // launcher must start without this run's watchdog and with every signal
    // open, or a later fault of the new run would go unreported.
    alarm(0);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    close_descriptors_above_stderr();
    if (command && command[0] != '\0') {
        std::printf("Runtime: restarting through KW_RESTART_COMMAND\n");
        std::fflush(stdout);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    } else {
        std::printf("Runtime: restarting through run.sh\n");
        std::fflush(stdout);
        execlp("bash", "bash", "run.sh", static_cast<char*>(nullptr));
    }
    std::perror("runtime_restart: exec");
    runtime_stop(exit_status::load_error);
}
