// Fuzzing entry point for the GCN decoder: any code dwords must decode or fail
// the compile with Shader::CompileError, never crash or read past the code.
// The dwords are copied into a buffer of exactly their size so that an
// address checker (or the replay's guard page) sees any read beyond them.
#include <cstdint>
#include <cstring>
#include <memory>

#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/decode.h"

// Decodes `count` dwords at `code` instruction by instruction until the end or a refusal.
void DecodeAll(const std::uint32_t* code, std::size_t count) {
    Shader::Gcn::GcnCodeSlice slice(code, code + count);
    Shader::Gcn::GcnDecodeContext decoder;
    Shader::CompileScope scope;
    try {
        while (!slice.atEnd()) {
            const Shader::Gcn::GcnInst inst = decoder.decodeInstruction(slice);
            if (inst.length == 0) {
                __builtin_trap(); // a decoded instruction always has a length
            }
        }
    } catch (const Shader::CompileError&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 4;
    const std::unique_ptr<std::uint32_t[]> code(new std::uint32_t[count == 0 ? 1 : count]);
    if (count != 0) {
        std::memcpy(code.get(), data, count * 4);
    }
    DecodeAll(code.get(), count);
    return 0;
}
