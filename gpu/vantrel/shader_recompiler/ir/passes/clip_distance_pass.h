// Clipping against distances the guest pipeline computes: the fragment-stage
// emulation of clip distances, and the guest's user clip planes turned into
// clip-distance outputs of the vertex stage.
#pragma once

namespace Shader {
struct RuntimeInfo;
namespace IR {
struct Program;
}

// Discards the fragments whose interpolated clip distances (one extra input
// after the shader's own) are negative, where the pipeline asks for it.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

namespace Optimization {

// Clip distance i = dot(plane i, position) for every enabled plane, with the
// planes read from the clip-plane buffer this adds to every vertex stage.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Optimization
} // namespace Shader
