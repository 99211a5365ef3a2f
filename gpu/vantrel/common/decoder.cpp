#include "common/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&m_decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands,
                                          void* code, u64 length) {
    return ZydisDecoderDecodeFull(&m_decoder, code, length, &instruction, operands);
}

std::string DecoderImpl::disassembleInst(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands,
                                         u64 address) {
    char buffer[256] = {};
    ZydisFormatterFormatInstruction(&m_formatter, &instruction, operands, instruction.operand_count_visible, buffer,
                                    sizeof buffer, address, nullptr);
    return buffer;
}

} // namespace Common
