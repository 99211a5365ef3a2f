// Start-up as the player sees it: from the launch of `runtime` on the sample
// game's graphics scenario to its first flip shown in the window (the
// presenter's "PresentTrace: present 1" line, the first flipped frame
// presented), with warm caches: every launch runs in the same folder, whose
// user directory one launch before the timed ones has filled. Beside it the
// floor of any launch: `runtime --help`, which loads the program and its
// libraries and exits. The goal is a first flip within 0.5 s. Needs an X
// server (run it under xvfb-run).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The folder every launch runs in: its "user" directory keeps the caches.
const std::string& WorkFolder() {
    static const std::string folder = [] {
        char name[] = "/tmp/kw-startup-bench-XXXXXX";
        if (!mkdtemp(name)) {
            std::perror("startup_bench: mkdtemp");
            std::exit(1);
        }
        return std::string(name);
    }();
    return folder;
}

struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
};

// Starts `runtime` with `args` in the work folder, its standard output on a
// pipe and its errors discarded.
std::optional<Child> Launch(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, WorkFolder().c_str());
    std::vector<char*> argv;
    std::string program = KW_RUNTIME_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Child child;
    const int failed = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (failed != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }
    child.out = pipe_fds[0];
    return child;
}

// Reads the child's output until a line begins with `prefix` (true) or the
// output ends or `limit` passes (false).
bool WaitForLine(const Child& child, const char* prefix, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t n = read(child.out, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            if (pending.compare(0, std::strlen(prefix), prefix) == 0) {
                return true;
            }
            pending.erase(0, end + 1);
        }
    }
}

void Stop(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        int status = 0;
        waitpid(child.pid, &status, 0);
    }
    if (child.out >= 0) {
        close(child.out);
    }
    child = {};
}

// One launch to the first flip, in seconds; nothing when it did not come.
std::optional<double> LaunchToFirstFlip() {
    const auto start = Clock::now();
    std::optional<Child> child = Launch({KW_BOOT_PATH, "--timeout", "60"});
    if (!child) {
        return std::nullopt;
    }
    const bool flipped = WaitForLine(*child, "PresentTrace: present 1 ", std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Stop(*child);
    if (!flipped) {
        return std::nullopt;
    }
    return seconds;
}

void BM_LaunchToFirstFlip(benchmark::State& state) {
    setenv("KW_PRESENT_TRACE", "1", 1);
    // The caches of a first run: shaders, pipelines, the driver's own.
    if (!LaunchToFirstFlip()) {
        state.SkipWithError("no first flip (is there an X server?)");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        const std::optional<double> seconds = LaunchToFirstFlip();
        if (!seconds) {
            state.SkipWithError("no first flip");
            return;
        }
        total += *seconds;
        state.SetIterationTime(*seconds);
    }
    state.counters["first_flip_s"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LaunchToFirstFlip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_LaunchHelpAndExit(benchmark::State& state) {
    for (auto _ : state) {
        std::optional<Child> child = Launch({"--help"});
        if (!child) {
            state.SkipWithError("runtime did not start");
            return;
        }
        int status = 0;
        waitpid(child->pid, &status, 0);
        close(child->out);
    }
}
BENCHMARK(BM_LaunchHelpAndExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace
