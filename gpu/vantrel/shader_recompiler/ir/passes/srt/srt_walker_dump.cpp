// The walker's text dump: one line per instruction, as the decoder formats
// it at its address, next to the program dumps of the same shader.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Turns the walker's machine code into text and stores it as a file among the shader dumps.
// DumpSrtProgram passes the function pointer and size held in the shader's info to
// DisassembleWalker, which decodes front to back, each instruction's length giving the start of
// the next. Bytes that do not decode end the text early, without an error.
std::string DisassembleWalker(const void* code, u64 size) {
    Common::DecoderImpl decoder;
    std::string text;
    const auto* const bytes = static_cast<const u8*>(code);
    u64 pos = 0;
    while (pos < size) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, const_cast<u8*>(bytes + pos), size - pos))) {
            break;
        }
        text += decoder.disassembleInst(inst, operands, reinterpret_cast<std::uintptr_t>(bytes + pos));
        text += '\n';
        pos += inst.length;
    }
    return text;
}

void DumpSrtProgram(const Info& info) {
    if (!IR::ShaderDumpsEnabled() || info.srt_info.walker_func == nullptr) {
        return;
    }
    const std::filesystem::path dir = Common::FS::GetUserPath(Common::FS::PathType::Shader) / "dumps";
    std::error_code ec;
    // The error code overload does not throw; a directory that could not be made shows up when the
    // file fails to open.
    std::filesystem::create_directories(dir, ec);
    const std::string text = DisassembleWalker(reinterpret_cast<const void*>(info.srt_info.walker_func),
                                               info.srt_info.walker_func_size);
    // The width of 18 counts the 0x prefix: hash 0x1234 is written as 0x0000000000001234.
    const auto path = dir / fmt::format("{}_{:#018x}.srtprogram.txt", IR::StageShortName(info.stage), info.pgm_hash);
    // Cleared so that the message does not report an error left by an earlier call.
    errno = 0;
    Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create};
    ASSERT_MSG(file.IsOpen() && file.WriteSpan(std::span<const char>{text}) == text.size(),
               "Failed to write to file, error = {}", std::strerror(errno));
}

} // namespace Shader::Optimization
