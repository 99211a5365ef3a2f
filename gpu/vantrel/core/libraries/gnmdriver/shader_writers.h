// The shader-register packet writers: each binds one shader stage by writing
// the stage's register packets, taken from the game's register block, into a
// slot of the game's command buffer and padding the slot with a NOP. They
// keep no state but the built-in shaders' blocks, and any thread may call
// them. 0, or -1 (writing nothing) for a refused call.
#pragma once

#include "common/types.h"

namespace Libraries::GnmDriver {

// The register block: w0 the program address >> 8, w1 its high part (must be
// 0), w2 and w3 the resource words (a modifier replaces bits of w2), w4 on
// the stage's context registers.
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 vgt_tf_param);
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);

// The update forms carry the context registers inside NOPs instead.
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 vgt_tf_param);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);

// The library's own shaders: vertex shader 0 (a full-screen triangle from the
// vertex index) and pixel shaders 0 and 1 (zero colour). 0x8EEE00FF for
// another id.
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);

// Primitive-group control: `group` is the group size minus one.
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 group, u32 partial_vs_wave, u32 switch_on_eop);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);

} // namespace Libraries::GnmDriver
