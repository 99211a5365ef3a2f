// The shader recompiler's failure model. Shader words, descriptors and
// constants come from the game: a check they can reach must not end the
// process. While a CompileScope is alive on a thread, a failed ASSERT or
// UNREACHABLE logs its report as usual and then throws CompileError; the
// compile fails and its caller skips what needed it. Outside a scope the same
// checks stop the process with status 23.
#pragma once

#include <stdexcept>
#include <string>

namespace Shader {

class CompileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CompileScope {
public:
    CompileScope() noexcept;
    ~CompileScope();
    CompileScope(const CompileScope&) = delete;
    CompileScope& operator=(const CompileScope&) = delete;

    // True while the calling thread is inside at least one scope.
    static bool Active() noexcept;
};

} // namespace Shader
