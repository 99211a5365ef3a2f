// The threads' report at exit: the registry's counters and the CPU time of
// every live task of the process.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "guest_thread_internal.h"

namespace {

// Counts directory entries, including those whose stat line cannot be read, so it bounds the walk
// and not just the result.
constexpr std::size_t kMaxTasks = 1024;
constexpr std::size_t kListedTasks = 15;
// In the stat line the pid is field 1 and the name field 2, so user time, field 14, is number 12
// here and system time follows as 13.
constexpr int kUserTimeField = 12; // counted after the closing parenthesis
constexpr long kFallbackTicks = 100;

// The monotonic clock keeps the session length right when the wall clock is set.
double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Taken before main runs.
const double session_start = monotonic_seconds();

// ms is user and system time together.
struct task_time {
    std::string name;
    double ms;
};

// "pid (name) state ..." with the name possibly holding spaces and parentheses.
bool read_task(const char* id, long ticks, task_time* out) {
    const std::string path = std::string("/proc/self/task/") + id + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        // A task can end between the directory read and this open; false makes live_tasks leave it
        // out.
        return false;
    }
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    const char* open = std::strchr(text, '(');
    // The last parenthesis ends the name, as the name may hold one itself: "7 (a) b) S" gives "a)
    // b".
    const char* close = std::strrchr(text, ')');
    if (!open || !close || close < open) {
        return false;
    }
    const char* p = close + 1;
    unsigned long long times[2] = {};
    // Fields 1 to 11 are only stepped over; 12 and 13 are parsed into times[0] and times[1]. A
    // line that ends early fails the read.
    for (int field = 1; field <= kUserTimeField + 1; ++field) {
        while (*p == ' ') {
            ++p;
        }
        if (!*p) {
            return false;
        }
        if (field >= kUserTimeField) {
            char* end = nullptr;
            times[field - kUserTimeField] = std::strtoull(p, &end, 10);
            if (end == p) {
                return false;
            }
            p = end;
        } else {
            while (*p && *p != ' ') {
                ++p;
            }
        }
    }
    out->name.assign(open + 1, close);
    // Ticks to milliseconds: 250 ticks at 100 per second are 2500 ms.
    out->ms = static_cast<double>(times[0] + times[1]) * 1000.0 / static_cast<double>(ticks);
    return true;
}

std::vector<task_time> live_tasks() {
    std::vector<task_time> tasks;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks < 1) {
        ticks = kFallbackTicks;
    }
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return tasks;
    }
    std::size_t seen = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        if (++seen > kMaxTasks) {
            break;
        }
        task_time t;
        if (read_task(e->d_name, ticks, &t)) {
            tasks.push_back(std::move(t));
        }
    }
    closedir(dir);
    return tasks;
}

} // namespace

extern "C" void runtime_thread_report() {
    thread_registry& r = guest_threads();
    {
        // Held for the counters alone and released before the slower walk through /proc.
        std::lock_guard lock(r.lock);
        std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", r.created, r.exited,
                    r.joined_count);
    }
    std::vector<task_time> tasks = live_tasks();
    const double elapsed = monotonic_seconds() - session_start;
    double total = 0;
    for (const task_time& t : tasks) {
        total += t.ms;
    }
    // Descending order puts the busiest first; tasks with equal times keep their directory order.
    std::stable_sort(tasks.begin(), tasks.end(), [](const task_time& a, const task_time& b) { return a.ms > b.ms; });
    cpu_set_t set;
    long hardware = 0;
    // Counts the processors the calling thread may run on. On failure hardware stays 0, which
    // makes the share below 0 and avoids a division by zero.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        hardware = CPU_COUNT(&set);
    }
    // Milliseconds / 1000 * 100 shortens to / 10. For example, 40000 ms over 10 s on 8 hardware
    // threads is 40000 / 10 / 10 / 8 = 50 percent.
    const double share = elapsed > 0 && hardware > 0 ? total / 10 / elapsed / static_cast<double>(hardware) : 0;
    std::printf("Runtime: CPU time by thread: session %.0f s, %zu live threads, %.0f s CPU (%.0f%% of %ld hardware "
                "threads)\n",
                elapsed, tasks.size(), total / 1000, share, hardware);
    // The busiest threads, then those of the system's own roles
    // ("Vantrel:...", "kilnward:...") that the driver's workers pushed out of
    // them, when they ran at all.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const std::string& name = tasks[i].name;
        // Skips instead of ending the loop, because a task with one of the two prefixes may still
        // come later in the order.
        if (i >= kListedTasks &&
            (tasks[i].ms <= 0 || (!name.starts_with("Vantrel:") && !name.starts_with("kilnward:")))) {
            continue;
        }
        // Measured against a single hardware thread: 5000 ms in 10 s is 50 percent.
        const double one = elapsed > 0 ? tasks[i].ms / 10 / elapsed : 0;
        std::printf("Runtime:   %-24s %9.0f ms (%5.1f%% of one thread)\n", name.c_str(), tasks[i].ms, one);
    }
    std::printf("Runtime: yields guest=%llu, zero sleeps=%llu\n",
                static_cast<unsigned long long>(r.guest_yields.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(r.guest_zero_sleeps.load(std::memory_order_relaxed)));
}
