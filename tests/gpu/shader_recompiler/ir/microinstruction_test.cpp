// Instructions: use records kept exact through every argument change, phi
// operands, opcode changes, flags and the failures of misuse.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compile_failure.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace {

using namespace Shader::IR;

// The use list as (user, operand) pairs, newest first.
std::vector<std::pair<const Inst*, u32>> UsesOf(const Inst& inst) {
    std::vector<std::pair<const Inst*, u32>> result;
    for (const UseRecord& record : inst.Uses()) {
        result.emplace_back(record.User(), record.Operand());
    }
    // Compares the stored count with the walked list, so each call also checks that the two agree.
    // It has to be an EXPECT, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_EQ(result.size(), inst.UseCount());
    return result;
}

using Uses = std::vector<std::pair<const Inst*, u32>>;

// Stand-ins for predecessor blocks; phis only store the pointers.
struct FakeBlocks {
    // Four slots, so valid indices are 0 to 3. Each slot gives a distinct pointer aligned to 8
    // bytes, but no Block lives there: the pointers may be stored and compared, never
    // dereferenced.
    alignas(8) char storage[4][8];
    Block* operator[](std::size_t i) { return reinterpret_cast<Block*>(storage[i]); }
};

TEST(Inst, MovingAnArgumentMovesOneRecord) {
    Inst a{Opcode::UndefU32};
    Inst b{Opcode::UndefU32};
    Inst add{Opcode::IAdd32};
    add.SetArg(0, Value{&a});
    add.SetArg(1, Value{&a});
    EXPECT_EQ(UsesOf(a), (Uses{{&add, 1}, {&add, 0}}));

    // Both operands read the same instruction, so a holds one record per operand. Overwriting
    // operand 1 must take out {add, 1} alone and leave {add, 0} in place.
    add.SetArg(1, Value{&b});
    EXPECT_EQ(UsesOf(a), (Uses{{&add, 0}}));
    EXPECT_EQ(UsesOf(b), (Uses{{&add, 1}}));

    // An immediate has no use list, so the old record just disappears from a. Operand 1 still
    // reads b, which is why the all-immediates check stays false until that operand is overwritten
    // too.
    add.SetArg(0, Value{7u});
    EXPECT_EQ(UsesOf(a), Uses{});
    EXPECT_EQ(add.Arg(0), Value{7u});
    EXPECT_FALSE(add.AreAllArgsImmediates());
    add.SetArg(1, Value{8u});
    EXPECT_TRUE(add.AreAllArgsImmediates());
    EXPECT_EQ(UsesOf(b), Uses{});
}

TEST(Inst, ReplaceUsesWithLeavesAVoidInstructionWithoutUses) {
    Inst x{Opcode::UndefU32};
    Inst a{Opcode::INeg32};
    a.SetArg(0, Value{&x});
    Inst u1{Opcode::IAdd32};
    Inst u2{Opcode::IAdd32};
    Inst u3{Opcode::ISub32};
    u1.SetArg(0, Value{&a});
    u2.SetArg(1, Value{&a});
    u3.SetArg(0, Value{&a});
    u3.SetArg(1, Value{&a});
    // Uses count operands, not readers: one each from u1 and u2, and two from u3.
    ASSERT_EQ(a.UseCount(), 4u);

    // Each reader's operand is rewritten to the new value, then a itself becomes Void and lets go
    // of its own argument. That last step is what empties the use list of x.
    a.ReplaceUsesWith(Value{5u});
    EXPECT_EQ(a.GetOpcode(), Opcode::Void);
    EXPECT_EQ(a.Type(), Type::Void);
    EXPECT_EQ(a.UseCount(), 0u);
    EXPECT_TRUE(a.Uses().empty());
    EXPECT_TRUE(a.Arg(0).IsEmpty());
    EXPECT_EQ(UsesOf(x), Uses{});
    EXPECT_EQ(u1.Arg(0), Value{5u});
    EXPECT_TRUE(u1.Arg(1).IsEmpty());
    EXPECT_EQ(u2.Arg(1), Value{5u});
    EXPECT_EQ(u3.Arg(0), Value{5u});
    EXPECT_EQ(u3.Arg(1), Value{5u});

    // Replacing with another instruction hands the readers over to it.
    Inst c{Opcode::UndefU32};
    Inst d{Opcode::UndefU32};
    u1.SetArg(1, Value{&c});
    u2.SetArg(0, Value{&c});
    c.ReplaceUsesWith(Value{&d});
    // The list of c was {u2, 0}, {u1, 1}. Readers move over from the newest to the oldest and each
    // goes to the front of the new list, so their order comes out reversed.
    EXPECT_EQ(UsesOf(d), (Uses{{&u1, 1}, {&u2, 0}}));
    EXPECT_EQ(u1.Arg(1), Value{&d});
}

TEST(Inst, PhiKeepsOperandOrderBeyondItsInPlaceSlots) {
    FakeBlocks blocks;
    Inst v0{Opcode::UndefU32};
    Inst v2{Opcode::UndefU32};
    // A phi has no fixed result type; its flags word holds the type, so the type is passed where
    // other opcodes take their flags.
    Inst phi{Opcode::Phi, static_cast<u64>(Type::U32)};
    EXPECT_EQ(phi.Type(), Type::U32);
    phi.AddPhiOperand(blocks[0], Value{&v0});
    phi.AddPhiOperand(blocks[1], Value{1u});
    phi.AddPhiOperand(blocks[2], Value{&v2});
    phi.AddPhiOperand(blocks[3], Value{&v0});
    ASSERT_EQ(phi.NumArgs(), 4u);
    const Value expected[] = {Value{&v0}, Value{1u}, Value{&v2}, Value{&v0}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(phi.Arg(i), expected[i]) << i;
        EXPECT_EQ(phi.PhiBlock(i), blocks[i]) << i;
    }
    // Records carry the operand index, so v0 is listed for operands 0 and 3 separately. The
    // immediate in operand 1 leaves no record anywhere.
    EXPECT_EQ(UsesOf(v0), (Uses{{&phi, 3}, {&phi, 0}}));
    EXPECT_EQ(UsesOf(v2), (Uses{{&phi, 2}}));

    // Changing one operand's value keeps its block.
    phi.SetArg(2, Value{&v0});
    EXPECT_EQ(phi.PhiBlock(2), blocks[2]);
    // The order follows when a record was made, not the operand index: operand 2 was set last, so
    // it comes before 3.
    EXPECT_EQ(UsesOf(v0), (Uses{{&phi, 2}, {&phi, 3}, {&phi, 0}}));
    EXPECT_EQ(UsesOf(v2), Uses{});

    // Clearing removes the operands and their records but leaves the opcode a phi, so more
    // operands can be added and their numbering starts again at 0.
    phi.ClearArgs();
    EXPECT_EQ(phi.NumArgs(), 0u);
    EXPECT_EQ(UsesOf(v0), Uses{});
    phi.AddPhiOperand(blocks[1], Value{&v2});
    EXPECT_EQ(UsesOf(v2), (Uses{{&phi, 0}}));

    // Leaving phi form drops the operand list: six Void arguments.
    phi.ClearArgs();
    phi.ReplaceOpcode(Opcode::IAdd32);
    EXPECT_EQ(phi.NumArgs(), 2u);
    EXPECT_TRUE(phi.Arg(0).IsEmpty() && phi.Arg(1).IsEmpty());
}

// Operands past the six argument slots keep exact records too, and leaving
// phi form takes the phi out of the lists of what it read.
TEST(Inst, PhiOfManyPredecessors) {
    // Nine predecessors need three operands more than the six argument slots can hold.
    struct ManyBlocks {
        alignas(8) char storage[9][8];
    } blocks;
    const auto block = [&](std::size_t i) { return reinterpret_cast<Block*>(blocks.storage[i]); };
    Inst v0{Opcode::UndefU32};
    Inst v1{Opcode::UndefU32};
    Inst v2{Opcode::UndefU32};
    Inst phi{Opcode::Phi, static_cast<u64>(Type::U32)};
    // Even operands read v0 and odd ones v1, which gives five and four records that interleave
    // across the slot limit.
    for (std::size_t i = 0; i < 9; ++i) {
        phi.AddPhiOperand(block(i), Value{i % 2 ? &v1 : &v0});
    }
    EXPECT_EQ(UsesOf(v0), (Uses{{&phi, 8}, {&phi, 6}, {&phi, 4}, {&phi, 2}, {&phi, 0}}));
    EXPECT_EQ(UsesOf(v1), (Uses{{&phi, 7}, {&phi, 5}, {&phi, 3}, {&phi, 1}}));

    // Operand 7 moves to v2 first, so its record is the oldest there. The records of v0 follow in
    // the order 8, 6, 4, 2, 0, each put in front, which leaves 0, 2, 4, 6, 8, 7.
    phi.SetArg(7, Value{&v2});
    v0.ReplaceUsesWith(Value{&v2});
    EXPECT_EQ(UsesOf(v2), (Uses{{&phi, 0}, {&phi, 2}, {&phi, 4}, {&phi, 6}, {&phi, 8}, {&phi, 7}}));
    EXPECT_EQ(UsesOf(v1), (Uses{{&phi, 5}, {&phi, 3}, {&phi, 1}}));
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(phi.Arg(i), Value{i % 2 && i != 7 ? &v1 : &v2}) << i;
        EXPECT_EQ(phi.PhiBlock(i), block(i)) << i;
    }

    // The nine operands are still set here, so the opcode change itself has to remove their
    // records, from the slots and from beyond them.
    phi.ReplaceOpcode(Opcode::IAdd32);
    EXPECT_EQ(UsesOf(v1), Uses{});
    EXPECT_EQ(UsesOf(v2), Uses{});
    EXPECT_TRUE(phi.Arg(0).IsEmpty() && phi.Arg(1).IsEmpty());
}

TEST(Inst, PhiThatReadsItselfCanBeReplaced) {
    FakeBlocks blocks;
    Inst init{Opcode::UndefU32};
    Inst phi{Opcode::Phi, static_cast<u64>(Type::U32)};
    Inst user{Opcode::INeg32};
    phi.AddPhiOperand(blocks[0], Value{&init});
    // Makes the phi its own reader, as a loop that never changes the value would. Its use list now
    // names itself as well as the outside user.
    phi.AddPhiOperand(blocks[1], Value{&phi});
    user.SetArg(0, Value{&phi});
    // The phi's own operand 1 is among the uses being replaced. Neither that operand nor operand 0
    // may leave a record in init once the phi is Void, so the outside user is the only reader
    // left.
    phi.ReplaceUsesWith(Value{&init});
    EXPECT_EQ(phi.GetOpcode(), Opcode::Void);
    EXPECT_EQ(phi.UseCount(), 0u);
    EXPECT_EQ(UsesOf(init), (Uses{{&user, 0}}));
    EXPECT_EQ(user.Arg(0), Value{&init});
}

TEST(Inst, CopyReadsWhatTheOriginalReads) {
    Inst a{Opcode::UndefU32};
    Inst b{Opcode::UndefU32};
    Inst original{Opcode::BitFieldUExtract, 0x55};
    original.SetArg(0, Value{&a});
    original.SetArg(1, Value{&b});
    original.SetArg(2, Value{8u});
    // These three get values other than their defaults, and the original gets a reader, so that
    // the checks below can tell state that is reset in a copy from state that is carried over.
    original.SetSccId(3);
    original.SetDefinition(9);
    original.SetRegTag({RegType::VectorReg, 4, Type::Void});
    Inst reader{Opcode::INeg32};
    reader.SetArg(0, Value{&original});

    const Inst copy{original};
    EXPECT_EQ(copy.GetOpcode(), Opcode::BitFieldUExtract);
    EXPECT_EQ(copy.Flags(), 0x55u);
    EXPECT_EQ(copy.Arg(2), Value{8u});
    // The copy registers as a reader of its own, in front of the original's records, so both
    // instructions can later change arguments independently.
    EXPECT_EQ(UsesOf(a), (Uses{{&copy, 0}, {&original, 0}}));
    EXPECT_EQ(UsesOf(b), (Uses{{&copy, 1}, {&original, 1}}));
    EXPECT_EQ(copy.UseCount(), 0u);
    EXPECT_EQ(copy.SccId(), 0u);
    EXPECT_EQ(copy.Definition(), 0u);
    EXPECT_EQ(copy.GetRegTag(), RegTag{});

    Inst phi{Opcode::Phi};
    ExpectFails("microinstruction.cpp", "Inst", "Assertion Failed!\nCopying phi node", [&] { Inst bad{phi}; });
}

TEST(Inst, TypesAndFlags) {
    Inst read{Opcode::GetVirtualRegister};
    // The result type here comes from the register in the argument, not from the opcode alone: an
    // F32 register makes the read an F32.
    read.SetArg(0, Value{VirtualReg{2, Type::F32}});
    EXPECT_EQ(read.Type(), Type::F32);
    EXPECT_EQ(Inst(Opcode::Phi, 0x200).Type(), Type::U32);
    EXPECT_EQ(Inst(Opcode::LoadBufferU32x4).Type(), Type::U32x4);

    // All 64 bits of a flags word survive creation.
    const Inst load{Opcode::LoadBufferU32, 0xFEDCBA9876543210ull};
    EXPECT_EQ(load.Flags(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(load.Flags<u32>(), 0x76543210u);

    // Sets sharp_source at bit 24 to 1 and flatbuf_off_dw, which starts at bit 48, to 3. This pins
    // the bit layout of the flags struct.
    Inst read_const{Opcode::ReadConstBuffer, (1ull << 24) | (3ull << 48)};
    const auto fields = read_const.Flags<ReadConstBufferFlags>();
    EXPECT_EQ(fields.sharp_source, 1u);
    EXPECT_EQ(fields.flatbuf_off_dw, 3u);
    ReadConstBufferFlags updated{};
    updated.flatbuf_off_dw = 0xFFFF;
    // Writing the struct replaces the whole word, so the sharp_source bit set at creation is gone
    // and only the 16 bits from 48 up remain.
    read_const.SetFlags(updated);
    EXPECT_EQ(read_const.Flags(), 0xFFFFull << 48);
}

TEST(Inst, MisuseFailsTheCompile) {
    const char* const file = "microinstruction.cpp";
    Inst add{Opcode::IAdd32};
    Inst phi{Opcode::Phi};
    // IAdd32 takes two arguments, so 2 is the first index out of range. A phi without operands
    // already refuses index 0.
    ExpectFails(file, "SetArg", "Unreachable code!\nOut of bounds argument index 2 in opcode IAdd32",
                [&] { add.SetArg(2, Value{1u}); });
    ExpectFails(file, "SetArg", "Unreachable code!\nOut of bounds argument index 0 in opcode Phi",
                [&] { phi.SetArg(0, Value{1u}); });
    ExpectFails(file, "PhiBlock", "Unreachable code!\nIAdd32 is not a Phi instruction",
                [&] { (void)add.PhiBlock(0); });
    ExpectFails(file, "PhiBlock", "Unreachable code!\nOut of bounds argument index 0 in phi instruction",
                [&] { (void)phi.PhiBlock(0); });
    ExpectFails(file, "AreAllArgsImmediates",
                "Unreachable code!\nTesting for all arguments are immediates on phi instruction",
                [&] { (void)phi.AreAllArgsImmediates(); });
    ExpectFails(file, "ReplaceOpcode", "Unreachable code!\nCannot transition into Phi",
                [&] { add.ReplaceOpcode(Opcode::Phi); });
    // The instruction was never put in a block, so it has no parent to return. This check reports
    // from the header, unlike the others here.
    ExpectFails("microinstruction.h", "GetParent", "Assertion Failed!", [&] { (void)add.GetParent(); });
    // A failed check leaves the instruction as it was.
    EXPECT_EQ(add.GetOpcode(), Opcode::IAdd32);
}

} // namespace
