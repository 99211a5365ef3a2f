// Components of composites. A two-result record (an add with carry) is read
// like a two-component vector.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

#define KW_SPV_EXTRACT(name, type)                                          \
    Id EmitCompositeExtract##name(EmitContext& ctx, Id composite, u32 index) { \
        return ctx.OpCompositeExtract(ctx.type[1], composite, index);       \
    }
KW_SPV_EXTRACT(U32x2, U32)
KW_SPV_EXTRACT(U32x3, U32)
KW_SPV_EXTRACT(U32x4, U32)
KW_SPV_EXTRACT(F32x2, F32)
KW_SPV_EXTRACT(F32x3, F32)
KW_SPV_EXTRACT(F32x4, F32)
#undef KW_SPV_EXTRACT

} // namespace Shader::Backend::SPIRV
