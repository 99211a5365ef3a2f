// The shader recompiler's failure model. Shader words, descriptors and
// constants come from the game: a check they can reach must not end the
// process. While a CompileScope is alive on a thread, a failed ASSERT or
// UNREACHABLE logs its report as usual and then throws CompileError; the
// compile fails and its caller skips what needed it. Outside a scope the same
// checks stop the process with status 23.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace Shader {

class CompileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets the thread's assertion failure handler (common/assert.h) to one that
// throws CompileError while a scope is alive on it.
class CompileScope {
public:
    CompileScope() noexcept;
    ~CompileScope();
    CompileScope(const CompileScope&) = delete;
    CompileScope& operator=(const CompileScope&) = delete;

    // True while the calling thread is inside at least one scope.
    static bool Active() noexcept;
};

// The longest one step of a compile (the translation, or the emission of its
// module) may take, in the compiling thread's CPU time. A shader that takes
// longer is abandoned, so that no guest shader holds up the thread that
// waits for it.
inline constexpr std::chrono::milliseconds CompileTimeLimit{5000};

// Gives the calling thread a deadline `limit` from now for the scope's
// life; inside another deadline the earlier of the two holds.
class CompileDeadline {
public:
    explicit CompileDeadline(std::chrono::milliseconds limit = CompileTimeLimit) noexcept;
    ~CompileDeadline();
    CompileDeadline(const CompileDeadline&) = delete;
    CompileDeadline& operator=(const CompileDeadline&) = delete;

private:
    std::chrono::steady_clock::time_point saved_deadline;
    std::chrono::nanoseconds saved_cpu_deadline;
    std::chrono::milliseconds saved_limit;
};

// Throws CompileError once the calling thread's deadline has passed; does
// nothing without one.
void CheckCompileTime();

} // namespace Shader
