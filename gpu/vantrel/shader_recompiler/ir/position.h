// Routes one component of a hardware vertex stage's position export to the
// output attribute its runtime layout names.
#pragma once

#include "common/enum_name.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

// Position0 bypasses the layout and keeps its component. For other attributes the layout entry at
// (row, comp) picks the target, and a value without a usable target is dropped rather than failing
// the compile.
inline void ExportPosition(IREmitter& ir, const HwVertexRuntimeInfo& vs_info, bool primitive_emulation,
                           Attribute attr, u32 comp, const F32& value) {
    if (attr == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, comp);
        return;
    }
    // The subtraction is unsigned, so an attribute numbered below Position1 wraps to a huge row
    // and trips the assertion. The attribute one past Position1 with comp 2 reads outputs[1][2].
    const u32 row = static_cast<u32>(attr) - static_cast<u32>(Attribute::Position1);
    ASSERT(row < vs_info.outputs.size() && comp < 4);
    const Output output = vs_info.outputs[row][comp];
    switch (output) {
    case Output::PointSize:
    case Output::RenderTargetIndex:
    case Output::ViewportIndex:
        // Clip and cull distances do not pass this check and are still written during emulation.
        if (primitive_emulation) {
            LOG_WARNING("Render",
                        "{} is exported in vertex shader but tessellation-based primitive emulation is active. "
                        "Not implemented yet.",
                        Common::EnumName(output));
            return;
        }
        break;
    case Output::None:
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping", "xyzw"[comp], attr);
        return;
    default:
        break;
    }
    const u32 out = static_cast<u32>(output);
    if (output == Output::PointSize) {
        // Scalar outputs go to component 0, whichever export component carried them.
        ir.SetAttribute(Attribute::PointSize, value, 0);
    } else if (output == Output::RenderTargetIndex) {
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
    } else if (output == Output::ViewportIndex) {
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
    } else if (output >= Output::CullDist0 && output <= Output::CullDist7) {
        // The offset from CullDist0 becomes the component: an output three past it writes
        // component 3. Clip distances work the same way.
        ir.SetAttribute(Attribute::CullDistance, value, out - static_cast<u32>(Output::CullDist0));
    } else if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
        ir.SetAttribute(Attribute::ClipDistance, value, out - static_cast<u32>(Output::ClipDist0));
    }
    // Edge, kill and cut flags have no output attribute in the host pipeline:
    // the component is dropped.
}

} // namespace Shader::IR
