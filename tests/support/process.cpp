/*
 * Runs a program or a function in a forked child and collects its output and exit status. Both
 * run() and run_in_child() hand fork_capture() a callable for the child's side; the parent drains
 * both pipes to their end, then reaps the child and decodes its status. The rest supports the
 * checks around such runs: splitting output into lines, naming the build's products, and temporary
 * folders that live as long as their object.
 */
#include "process.h"
#include "build_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kwtest {
namespace {

// Reads both pipes until each reaches its end, then closes them. Polling them together matters: if
// one were read to its end first, a child blocked on the other, full pipe would never finish.
void drain(int out_fd, int err_fd, Result* result) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has fd -1, which poll() skips. POLLHUP counts as readable because
            // buffered bytes can remain after the writer has gone, and because read() must return
            // 0 to end the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Follows the shell's convention: exit(3) gives 3, death by SIGTERM (15) gives 143. A child that
// itself exits with 143 looks the same.
int decode(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

#ifdef KW_ASAN
// AddressSanitizer notes once per process that it cannot clear the shadow
// of a stack it does not know: the runtime runs the game on a stack of its
// own. The note is the sanitizer's, not the program's output.
void drop_stack_switch_note(std::string* err) {
    const std::size_t at = err->find("WARNING: ASan is ignoring requested __asan_handle_no_return");
    if (at == std::string::npos) {
        return;
    }
    // Back up to the start of the line that holds the note, or to the start of the text when it is
    // the first line.
    const std::size_t start = err->rfind('\n', at) == std::string::npos ? 0 : err->rfind('\n', at) + 1;
    std::size_t end = start;
    // The cut spans up to three lines, starting with the one found; end stays npos when the text
    // stops sooner, and the erase then takes the rest.
    for (int line = 0; line < 3 && end != std::string::npos; ++line) {
        end = err->find('\n', end);
        end = end == std::string::npos ? end : end + 1;
    }
    err->erase(start, end == std::string::npos ? std::string::npos : end - start);
}
#endif

// Forks with the child's standard output and error on pipes; child() never returns.
Result fork_capture(const std::function<void()>& child) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Unwritten stdio data would be copied into the child by fork() and could then be printed
    // twice, once into the captured output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        child();
        // Reached when child() returns, which for run() means that exec failed.
        _exit(127);
    }
    // The parent must give up its write ends, or drain() would never see end of file.
    close(out[1]);
    close(err[1]);
    Result result;
    // Drain before waiting: a child stuck on a full pipe cannot exit, so waitpid() first could
    // block forever.
    drain(out[0], err[0], &result);
#ifdef KW_ASAN
    drop_stack_switch_note(&result.err);
#endif
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = decode(wait_status);
    return result;
}

} // namespace

Result run(const std::vector<std::string>& argv, const RunOptions& options) {
    return fork_capture([&] {
        // Removals come before additions, so a name in both lists ends up set. All of this happens
        // in the child and leaves the test's own environment and folder alone.
        for (const std::string& name : options.unset_env) {
            unsetenv(name.c_str());
        }
        for (const std::string& entry : options.set_env) {
            const auto eq = entry.find('=');
            // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' sets an
            // empty value.
            setenv(entry.substr(0, eq).c_str(), eq == std::string::npos ? "" : entry.c_str() + eq + 1, 1);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            // Status 126 tells a bad working folder from a failed exec, which gives 127.
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // execv() does not search PATH, and a relative argv[0] is resolved after the chdir()
        // above. It returns only on failure.
        execv(args[0], args.data());
        // Lands in the captured err, since the child's standard error is already the pipe.
        std::fprintf(stderr, "exec %s failed: %s\n", args[0], std::strerror(errno));
    });
}

Result run_in_child(const std::function<int()>& fn) {
    return fork_capture([&] {
        const int status = fn();
        // _exit() does not flush stdio, so anything fn printed would be lost without this.
        std::fflush(nullptr);
        // Only the low eight bits reach the parent: 256 arrives as 0.
        _exit(status);
    });
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a",
    // "" and "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

std::string runtime_path() { return KW_BUILD_DIR "/bin/runtime"; }
std::string gpuprobe_path() { return KW_BUILD_DIR "/bin/gpuprobe"; }
std::string mkboot_path() { return KW_BUILD_DIR "/bin/mkboot"; }
std::string sample_dir() { return KW_BUILD_DIR "/samples/game"; }
std::string build_path(const std::string& relative) { return KW_BUILD_DIR "/" + relative; }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp() replaces the six X's in this string,
    // so afterwards it holds the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kwtest-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const void* data, std::size_t size) const {
    const std::string path = file(name);
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

} // namespace kwtest
