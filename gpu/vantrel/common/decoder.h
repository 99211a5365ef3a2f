// The x86-64 decoder and Intel-syntax formatter.
#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    DecoderImpl();
    ~DecoderImpl() = default;

    // One full decode with all operands; at most length bytes at code are read.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands, void* code,
                                 u64 length = ZYDIS_MAX_INSTRUCTION_LENGTH);
    // Intel syntax as if the instruction stood at address (relative targets shown absolute).
    std::string disassembleInst(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands, u64 address);

private:
    ZydisDecoder m_decoder;
    ZydisFormatter m_formatter;
};

} // namespace Common
