// Guest fragment shaders carry integers through interpolated parameters and
// truncate them back; host interpolation that lands a hair below the integer
// would drop to the one below. The pass scales such inputs by 1 + 2^-16 just
// before their truncation.
#pragma once

namespace Shader::IR {
struct Program;
}

namespace Shader::Optimization {

void InterpolatedIntegerPass(IR::Program& program);

} // namespace Shader::Optimization
