// Every row of the opcode table against the table's text, its argument
// counts, and the set of opcodes dead-code elimination must keep.
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/opcodes.h"

namespace {

using namespace Shader::IR;

// "value Name Result(Arg, Arg)", as the reference text of the table reads.
std::string RowText(Opcode op) {
    std::string args;
    for (std::size_t i = 0; i < MaxArgs && ArgTypeOf(op, i) != Type::Void; ++i) {
        args += fmt::format("{}{}", i ? ", " : "", ArgTypeOf(op, i));
    }
    return fmt::format("{} {} {}({})", static_cast<u32>(op), op, TypeOf(op), args);
}

// Side effects by value: 2 .. 61 through a mask, 97 .. 129 and 384 .. 398.
bool HasSideEffectsByRange(u32 op) {
    constexpr u64 kMask = 0x2A001FFFFFFC7CFCull;
    return (op >= 2 && op <= 61 && ((kMask >> op) & 1)) || (op >= 97 && op <= 129) || (op >= 384 && op <= 398);
}

TEST(OpcodeTable, EveryRowMatchesTheReferenceText) {
    std::ifstream file(OPCODE_TABLE_TEXT);
    ASSERT_TRUE(file) << OPCODE_TABLE_TEXT;
    std::vector<std::string> rows;
    for (std::string line; std::getline(file, line);) {
        rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), NumOpcodes);
    ASSERT_EQ(NumOpcodes, 415u);
    for (u32 i = 0; i < NumOpcodes; ++i) {
        EXPECT_EQ(RowText(static_cast<Opcode>(i)), rows[i]);
    }
}

TEST(OpcodeTable, ArgumentCountsAndInstructionShape) {
    for (u32 i = 0; i < NumOpcodes; ++i) {
        const auto op = static_cast<Opcode>(i);
        std::size_t used = 0;
        for (std::size_t slot = 0; slot < MaxArgs; ++slot) {
            used += ArgTypeOf(op, slot) != Type::Void ? 1 : 0;
        }
        EXPECT_EQ(NumArgsOf(op), used) << NameOf(op);
        const Inst inst{op};
        // A new phi has no operands; every other instruction has its table's
        // count, all Void.
        EXPECT_EQ(inst.NumArgs(), op == Opcode::Phi ? 0 : used) << NameOf(op);
        for (std::size_t slot = 0; slot < inst.NumArgs(); ++slot) {
            EXPECT_TRUE(inst.Arg(slot).IsEmpty()) << NameOf(op);
        }
        EXPECT_EQ(inst.UseCount(), 0u);
        EXPECT_EQ(inst.GetRegTag().kind, RegType::None);
    }
}

TEST(OpcodeTable, SideEffectsAreExactlyTheListedOpcodes) {
    u32 count = 0;
    for (u32 i = 0; i < NumOpcodes; ++i) {
        const Inst inst{static_cast<Opcode>(i)};
        EXPECT_EQ(inst.MayHaveSideEffects(), HasSideEffectsByRange(i)) << NameOf(static_cast<Opcode>(i));
        count += inst.MayHaveSideEffects() ? 1 : 0;
    }
    EXPECT_EQ(count, 89u);
    // Register and flag writes are removed by SSA construction, not kept.
    for (const Opcode op : {Opcode::SetScalarRegister, Opcode::SetVectorRegister, Opcode::SetGotoVariable,
                            Opcode::SetScc, Opcode::GetAttribute, Opcode::DataAppend, Opcode::Memtime}) {
        EXPECT_FALSE(Inst{op}.MayHaveSideEffects()) << NameOf(op);
    }
    for (const Opcode op :
         {Opcode::ConditionRef, Opcode::DebugPrint, Opcode::StoreBufferU8, Opcode::ImageAtomicCmpSwap32}) {
        EXPECT_TRUE(Inst{op}.MayHaveSideEffects()) << NameOf(op);
    }
}

TEST(OpcodeTable, FormatsAsItsName) {
    EXPECT_EQ(fmt::format("{}", Opcode::Phi), "Phi");
    EXPECT_EQ(fmt::format("{}", Opcode::ReadTcsGenericOuputAttribute), "ReadTcsGenericOuputAttribute");
    EXPECT_EQ(fmt::format("{}", Opcode::Memtime), "Memtime");
}

} // namespace
