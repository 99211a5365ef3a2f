// IR text dumps: the exact block and syntax-list text with its numbering,
// operand texts and type errors, and the dump files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "compile_failure.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"

namespace {

using namespace Shader::IR;

// Each instruction line of a dump starts with the instruction's address, which differs from run to
// run, so the expected text has to be built from the live pointers.
std::string Addr(const Inst* inst) {
    return fmt::format("[{:016x}]", reinterpret_cast<u64>(inst));
}

// Three blocks: $2 joins $0 and $1 through a phi that a store reads.
struct ExampleProgram {
    // The members set here are the handles that the expected text is built from. Immediates such
    // as Imm32(1u) emit no instruction, which is why block 0 prints just two lines.
    ExampleProgram() {
        for (int i = 0; i < 3; ++i) {
            blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        blocks[0]->AddBranch(blocks[2]);
        blocks[1]->AddBranch(blocks[2]);
        IREmitter b0{*blocks[0]};
        user = b0.GetUserData(ScalarReg{0});
        sum = U32{b0.IAdd(user, b0.Imm32(1u))};
        IREmitter b1{*blocks[1]};
        lane = b1.LaneId();
        // Linked before b2 emits anything, so the phi stays at the head of its block.
        phi = &*blocks[2]->PrependNewInst(blocks[2]->end(), Opcode::Phi);
        phi->AddPhiOperand(blocks[0], sum);
        phi->AddPhiOperand(blocks[1], Value{u32{0}});
        phi->SetRegTag({RegType::VectorReg, 3});
        phi->SetFlags(Type::U32);
        IREmitter b2{*blocks[2]};
        handle = b2.GetUserData(ScalarReg{4});
        address = b2.ReadConstBuffer(handle, U32{Value{phi}}, {});
        b2.StoreBufferU32(1, handle, address, U32{Value{phi}}, {});
        // The store yields no value to keep, so its instruction is fetched as the last one of the
        // block.
        store = &blocks[2]->back();

        program.blocks = blocks;
        AbstractSyntaxNode node{};
        node.type = AbstractSyntaxNode::Type::If;
        node.data.if_node = {U1{b0.Imm1(true)}, blocks[1], blocks[2]};
        program.syntax_list.push_back(node);
        // The node is reset before each reuse so that nothing of the previous kind's data is
        // carried over.
        node = {};
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = blocks[2];
        program.syntax_list.push_back(node);
        node = {};
        node.type = AbstractSyntaxNode::Type::Return;
        program.syntax_list.push_back(node);
    }

    // Declaration order is initialisation order: info takes user_data and program takes info, so
    // each must come after what it is built from.
    Shader::Pools pools;
    std::vector<Block*> blocks;
    std::vector<u32> user_data{};
    // The stage and the hash 0xabc reappear in the dump file names, as vs_0x0000000000000abc.
    Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0xabc, 0, user_data};
    Program program{info};
    U32 user, sum, lane, handle, address;
    Inst* phi;
    Inst* store;
};

TEST(IrDump, BlocksPrintWithSharedNumbering) {
    ExampleProgram p;
    BlockNumbers blocks{{p.blocks[0], 0}, {p.blocks[1], 1}, {p.blocks[2], 2}};
    InstNumbers insts;
    // The counter is shared by all three blocks and raised before use, so starting at 3 gives the
    // first instruction %4, and numbers run on from block to block.
    std::size_t counter = 3;
    std::string text;
    for (const Block* block : p.blocks) {
        text += DumpBlock(*block, blocks, insts, counter);
    }
    // The phi shows two uses, by the address read and by the store. The store yields nothing, so
    // its line has neither a number nor a use count.
    const std::string expected =
        "Block $0 predecessors []\n" +
        Addr(p.user.InstRef()) + " %4     = GetUserData SGPR0 (uses: 1)\n" +
        Addr(p.sum.InstRef()) + " %5     = IAdd32 %4, #1 (uses: 1)\n" +
        "Block $1 predecessors []\n" +
        Addr(p.lane.InstRef()) + " %6     = LaneId (uses: 0)\n" +
        "Block $2 predecessors [$0, $1]\n" +
        Addr(p.phi) + " %7     = Phi [ %5, {Block $0} ], [ #0, {Block $1} ] (uses: 2) (tag: VGPR3) (scc0)\n" +
        Addr(p.handle.InstRef()) + " %8     = GetUserData SGPR4 (uses: 2)\n" +
        Addr(p.address.InstRef()) +
        " %9     = ReadConstBuffer (sharp_source=false, flatbuf_off_dw=0x0)  %8, %7 (uses: 1)\n" +
        Addr(p.store) + "          StoreBufferU32 %8, %9, %7\n";
    EXPECT_EQ(text, expected);

    // The block numbers must be the ones used for the blocks, or the syntax list would point at
    // other names than the dump shows.
    EXPECT_EQ(DumpASLNode(p.program.syntax_list[0], blocks, insts), "If: cond = #true, body = $1, merge = $2");
    EXPECT_EQ(DumpASLNode(p.program.syntax_list[1], blocks, insts), "Block: $2");
    EXPECT_EQ(DumpASLNode(p.program.syntax_list[2], blocks, insts), "Return");
    // A block dumped alone must not have predecessors.
    ExpectFails("basic_block.cpp", "DumpBlock", "Assertion Failed!", [&] { (void)DumpBlock(*p.blocks[2]); });
    AbstractSyntaxNode bad{};
    // The value 8 has no case in the dumper, so it must end in the unreachable check.
    bad.type = static_cast<AbstractSyntaxNode::Type>(8);
    ExpectFails("abstract_syntax_list.cpp", "DumpASLNode", "Unreachable code!",
                [&] { (void)DumpASLNode(bad, blocks, insts); });
}

TEST(IrDump, OperandsFlagsAndTypeErrors) {
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    ReadConstBufferFlags flags{};
    flags.sharp_source = 1;
    flags.flatbuf_off_dw = 3;
    (void)ir.Inst(Opcode::ReadConstBuffer, IREmitter::Flags{flags}, ir.Imm32(0u), ir.Imm32(0u));
    // A U64 where the table wants U32.
    (void)ir.Inst(Opcode::IAdd32, ir.Imm64(u64{5}), ir.Imm32(7u));
    (void)ir.Inst(Opcode::SelectF32, ir.Imm1(true), ir.Imm32(0.5f), Value{f64{1.0}});
    // Emitted last, then made an operand of the first instruction, so that the dump meets a
    // reference to an instruction it has not printed yet.
    const Inst* later = ir.LaneId().InstRef();
    block->front().SetArg(0, Value{const_cast<Inst*>(later)});
    // The last instruction is that LaneId. Once invalidated it prints as a bare Void line, though
    // the reference to it keeps its number.
    block->back().Invalidate();
    const std::string text = DumpBlock(*block);
    std::istringstream lines{text};
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) {
        // Cuts off the leading address, which cannot be known in advance. The first entry is the
        // block heading, followed by four instructions.
        got.push_back(line.substr(line.find(']') + 1));
    }
    ASSERT_EQ(got.size(), 5u) << text;
    // The forward reference is numbered first.
    EXPECT_EQ(got[1], " %1     = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x3)  %2, #0 (uses: 0)");
    // ReadConstBuffer took %1 and its forward operand %2, so this line gets %3. A wrong operand
    // type is written into the text and does not fail the dump, so broken IR can still be printed.
    EXPECT_EQ(got[2], " %3     = IAdd32 #5<type error: U64 != U32>, #7 (uses: 0)");
    EXPECT_EQ(got[3], " %4     = SelectF32 #true, #0.5, <unknown immediate type><type error: F64 != F32> (uses: 0)");
    EXPECT_EQ(got[4], "          Void");
}

TEST(IrDump, SwitchAndFiles) {
    for (const char* on : {"1", "yes", "true"}) {
        EXPECT_TRUE(ShaderDumpsRequested(on)) << on;
    }
    // The match is exact and case-sensitive: "Yes" is refused although "yes" is accepted.
    for (const char* off : {"on", "0", "", "Yes"}) {
        EXPECT_FALSE(ShaderDumpsRequested(off)) << off;
    }
    // Null is what getenv returns for a variable that is not set.
    EXPECT_FALSE(ShaderDumpsRequested(nullptr));

    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("kw_ir_dump_{}", ::getpid());
    std::filesystem::create_directories(dir);
    // The user path is shared by the whole process, so it is saved here and put back as soon as
    // the dumps are written, before any check on them.
    const std::filesystem::path old_shader = Common::FS::GetUserPath(Common::FS::PathType::Shader);
    Common::FS::SetUserPath(Common::FS::PathType::Shader, dir);
    ::setenv("KW_DUMP_SHADERS", "1", 1);
    ExampleProgram p;
    DumpProgram(p.program, p.info, "");
    // The phase text goes between the hash and the extension, so it brings its own trailing dot
    // and the two dumps land in different files.
    DumpProgram(p.program, p.info, "pre-lower-phi.");
    Common::FS::SetUserPath(Common::FS::PathType::Shader, old_shader);

    // A file that cannot be opened reads as an empty string, so a missing dump shows up as a text
    // mismatch below.
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in{path};
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const std::string ir_text = read(dir / "dumps" / "vs_0x0000000000000abc.irprogram.txt");
    EXPECT_EQ(ir_text.rfind("Block $0 predecessors []\n", 0), 0u) << ir_text;
    // The phi has the same %7 as in the test above: with three blocks the file dump also starts
    // its instructions at %4.
    EXPECT_NE(ir_text.find(" %7     = Phi [ %5, {Block $0} ]"), std::string::npos);
    // One empty line after each block.
    EXPECT_NE(ir_text.find("(uses: 0)\n\nBlock $2"), std::string::npos) << ir_text;
    EXPECT_EQ(read(dir / "dumps" / "vs_0x0000000000000abc.asl.txt"),
              "If: cond = #true, body = $1, merge = $2\nBlock: $2\nReturn\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "dumps" / "vs_0x0000000000000abc.pre-lower-phi.irprogram.txt"));
    std::filesystem::remove_all(dir);
}

} // namespace
