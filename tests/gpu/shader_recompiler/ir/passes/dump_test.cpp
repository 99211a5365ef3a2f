// With KW_DUMP_SHADERS on, one compile writes its four program dumps, the
// last one after structurisation, and a shader's walker its text dump. Its
// own program: the switch is read once.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <unistd.h>

#include "common/path_util.h"
#include "compile_failure.h"
#include "gcn_words.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"
#include "shader_recompiler/recompiler.h"

namespace PassTest {
namespace {

using namespace GcnWords;

// Compiles tiny programs with dumping switched on and checks the files that appear. Both tests
// send the shader path to a temporary directory, set the switch, run the code that writes, look in
// the dumps subdirectory and delete the directory at the end. File names come from the stage and
// the program hash, so the tests set these before running. The first covers the whole pass
// pipeline, the second the walker made when user data is flattened.
TEST(PassPipeline, DumpsEachStageInOrder) {
    // The process id keeps simultaneous runs out of one another's files, which matters because the
    // files are counted below.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("kw_pass_dump_{}", ::getpid());
    std::filesystem::create_directories(dir);
    Common::FS::SetUserPath(Common::FS::PathType::Shader, dir);
    ::setenv("KW_DUMP_SHADERS", "1", 1);

    GraphProgram g{Assemble({sopp(Shader::Gcn::Opcode::S_ENDPGM)}),
                   [](u32, IR::IREmitter& ir) { Export(ir, 0, ir.Imm32(1u)); }};
    g.info.pgm_hash = 0x1234;
    g.info.stage = Shader::HwStage::Vertex;
    Shader::RuntimeInfo runtime_info;
    const Shader::Profile profile;
    const CompileFailure f = FailInCompile(
        [&] { Shader::RunPassPipeline(g.program, g.pools, *g.cfg, runtime_info, profile, {}); });
    ASSERT_FALSE(f.thrown) << f.log;

    const std::filesystem::path dumps = dir / "dumps";
    // Vertex gives vs, and the hash 0x1234 is padded to sixteen hex digits.
    const std::string base = "vs_0x0000000000001234.";
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dumps)) {
        ++count;
    }
    // Four stages with two files apiece, irprogram and asl, make 8.
    EXPECT_EQ(count, 8u);
    // The empty name stands for the last dump, whose files have no stage part.
    for (const std::string stage : {"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""}) {
        EXPECT_TRUE(std::filesystem::exists(dumps / (base + stage + "irprogram.txt"))) << stage;
        EXPECT_TRUE(std::filesystem::exists(dumps / (base + stage + "asl.txt"))) << stage;
    }
    // The stages before structurisation have no syntax list yet; the last
    // dump has the structured one.
    EXPECT_EQ(std::filesystem::file_size(dumps / (base + "pre-lower-phi.asl.txt")), 0u);
    EXPECT_GT(std::filesystem::file_size(dumps / (base + "asl.txt")), 0u);
    std::filesystem::remove_all(dir);
}

// A shader with a walker dumps it as text, one instruction per line.
TEST(PassPipeline, DumpsTheWalker) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("kw_srt_dump_{}", ::getpid());
    std::filesystem::create_directories(dir);
    Common::FS::SetUserPath(Common::FS::PathType::Shader, dir);
    ::setenv("KW_DUMP_SHADERS", "1", 1);

    const std::vector<u32> table{1, 2, 3};
    ProgramBuilder b;
    IR::Block* const entry = b.NewBlock();
    IR::IREmitter ir{*entry};
    // The table's address is put together from user data 2 as the low half and 3 as the high half;
    // the values filled in below have to match.
    const IR::Value pointer =
        ir.CompositeConstruct(ir.GetUserData(static_cast<IR::ScalarReg>(2)), ir.GetUserData(static_cast<IR::ScalarReg>(3)));
    ir.SetVectorReg(static_cast<IR::VectorReg>(0), ir.ReadConst(pointer, ir.Imm32(2u)));
    b.Code(entry);
    b.Return();
    b.Seal();
    std::vector<u32> user_data(16, 0);
    user_data[2] = static_cast<u32>(reinterpret_cast<std::uintptr_t>(table.data()));
    user_data[3] = static_cast<u32>(reinterpret_cast<std::uintptr_t>(table.data()) >> 32);
    b.info.user_data = user_data;
    b.info.pgm_hash = 0x77;
    b.info.stage = Shader::HwStage::Compute;
    Shader::Optimization::FlattenExtendedUserdataPass(b.program);

    const std::filesystem::path path = dir / "dumps" / "cs_0x0000000000000077.srtprogram.txt";
    std::ifstream file{path};
    // A file that could not be opened reads as empty text and fails the checks below.
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    const auto& srt = b.info.srt_info;
    EXPECT_EQ(text, Shader::Optimization::DisassembleWalker(reinterpret_cast<const void*>(srt.walker_func),
                                                            srt.walker_func_size));
    // Slot 2 of the 32-bit user data lies at byte 2 * 4 = 8, so one 64-bit load fetches both
    // halves of the pointer. It overwrites rdi, hence the push here and the pop at the end.
    EXPECT_TRUE(text.starts_with("push rdi\nmov rdi, [rdi+0x08]\n")) << text;
    EXPECT_TRUE(text.ends_with("pop rdi\nret\n")) << text;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace PassTest
