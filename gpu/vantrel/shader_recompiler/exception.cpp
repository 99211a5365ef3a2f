#include "shader_recompiler/exception.h"

namespace Shader {
namespace {
thread_local int compile_depth = 0;
}

CompileScope::CompileScope() noexcept { ++compile_depth; }
CompileScope::~CompileScope() { --compile_depth; }
bool CompileScope::Active() noexcept { return compile_depth > 0; }

} // namespace Shader
