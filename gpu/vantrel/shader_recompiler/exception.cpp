#include "shader_recompiler/exception.h"

#include <time.h>

#include <utility>

#include <fmt/format.h>

#include "common/assert.h"

namespace Shader {
namespace {
thread_local int compile_depth = 0;
// The thread's failure handler from before its outermost scope.
thread_local AssertFailHandler outer_handler = nullptr;
// time_point::max() while no deadline is set. The limit counts the
// thread's own CPU time, so that a compile on a starved machine is not
// abandoned for the time it waited: the wall clock, cheap to read, says when
// to look at the CPU time (a system call), and when the thread has used less
// than its limit the wall-clock deadline moves on by what is left of it.
thread_local std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
thread_local std::chrono::nanoseconds cpu_deadline{0};
thread_local std::chrono::milliseconds deadline_limit{0};

std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

[[noreturn]] void ThrowCompileError(std::string report) {
    throw CompileError(std::move(report));
}
} // namespace

// Only the outermost scope swaps the handler, so inner ones keep it.
CompileScope::CompileScope() noexcept {
    if (compile_depth++ == 0) {
        outer_handler = SetAssertFailHandler(&ThrowCompileError);
    }
}

CompileScope::~CompileScope() {
    if (--compile_depth == 0) {
        SetAssertFailHandler(outer_handler);
    }
}

bool CompileScope::Active() noexcept { return compile_depth > 0; }

CompileDeadline::CompileDeadline(std::chrono::milliseconds limit) noexcept
    : saved_deadline{deadline}, saved_cpu_deadline{cpu_deadline}, saved_limit{deadline_limit} {
    const auto end = std::chrono::steady_clock::now() + limit;
    if (end < deadline) {
        deadline = end;
        cpu_deadline = ThreadCpuTime() + limit;
        deadline_limit = limit;
    }
}

CompileDeadline::~CompileDeadline() {
    deadline = saved_deadline;
    cpu_deadline = saved_cpu_deadline;
    deadline_limit = saved_limit;
}

void CheckCompileTime() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) [[unlikely]] {
        const std::chrono::nanoseconds used = ThreadCpuTime();
        if (used >= cpu_deadline) {
            throw CompileError(fmt::format("Shader compile abandoned: it ran longer than its limit of {} ms",
                                           deadline_limit.count()));
        }
        deadline = now + (cpu_deadline - used);
    }
}

} // namespace Shader
