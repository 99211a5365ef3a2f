/*
 * Starts an Xvfb child and learns its display number through a pipe. The constructor forks, the
 * child turns into the server, and the parent reads until a newline completes the number, the pipe
 * ends or the time is up. Failures are not thrown: they leave display_ empty and error_ set. The
 * destructor ends the child and reaps it.
 */
#include "private_x.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kwtest {

PrivateX::PrivateX(const std::string& screen) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    pid_ = fork();
    if (pid_ < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        error_ = "fork failed";
        return;
    }
    if (pid_ == 0) {
        // -displayfd: the server takes the first free display and writes
        // its number to descriptor 3.
        dup2(pipe_fds[1], 3);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        // A test that dies leaves no server behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when exec fails. It ends the child at once, without running the parent's
        // exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file below instead
    // of a wait for the full 30 s.
    close(pipe_fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
        // Recomputed each round, so interrupted polls and partial reads do not extend the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd fd{pipe_fds[0], POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[16];
        const ssize_t n = ready > 0 ? read(pipe_fds[0], buffer, sizeof buffer) : 0;
        if (n <= 0) {
            break;
        }
        // The number may arrive in pieces; only the newline shows that it is whole, so "1" is not
        // taken for the start of "12".
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not take a display within 30 s (is it installed?)";
        // pid_ stays set, so the destructor still stops a server that was too slow.
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

PrivateX::~PrivateX() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child so that no zombie remains; a signal only restarts the wait.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace kwtest
