// The instruction families that have no translation: each of their
// instructions is reported as missing, which fails the compile after the rest
// of the shader was translated. The fetch subroutine's pattern is not
// recognised either, so its call is reported the same way.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitVectorMemory(const GcnInst& inst) { LogMissingOpcode(inst); }
void Translator::EmitDataShare(const GcnInst& inst) { LogMissingOpcode(inst); }
void Translator::EmitFetch(const GcnInst& inst) { LogMissingOpcode(inst); }
bool Translator::EmitLaneOperation(const GcnInst&) { return false; }

} // namespace Shader::Gcn
