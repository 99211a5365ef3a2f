#include "shader_recompiler/exception.h"

#include <utility>

#include <fmt/format.h>

#include "common/assert.h"

namespace Shader {
namespace {
thread_local int compile_depth = 0;
// The thread's failure handler from before its outermost scope.
thread_local AssertFailHandler outer_handler = nullptr;
// time_point::max() while no deadline is set.
thread_local std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
thread_local std::chrono::milliseconds deadline_limit{0};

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
    : saved_deadline{deadline}, saved_limit{deadline_limit} {
    const auto end = std::chrono::steady_clock::now() + limit;
    if (end < deadline) {
        deadline = end;
        deadline_limit = limit;
    }
}

CompileDeadline::~CompileDeadline() {
    deadline = saved_deadline;
    deadline_limit = saved_limit;
}

void CheckCompileTime() {
    if (std::chrono::steady_clock::now() >= deadline) [[unlikely]] {
        throw CompileError(fmt::format("Shader compile abandoned: it ran longer than its limit of {} ms",
                                       deadline_limit.count()));
    }
}

} // namespace Shader
