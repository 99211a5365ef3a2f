// IR values: equality and hashing by tag and payload, type names, and the
// type test of TypedValue inside and outside a shader compile.
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compile_failure.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"

namespace {

using namespace Shader::IR;

TEST(Value, EqualityByTagAndPayloadBits) {
    // Both instructions have the same opcode, so the "other inst" row shows that references
    // compare by address and not by what the instruction holds.
    Inst a{Opcode::UndefU32};
    Inst b{Opcode::UndefU32};
    // Two buffers with the same text at different addresses.
    const char text1[] = "value";
    const char text2[] = "value";
    const char empty1[] = "";
    const char empty2[] = "";
    // The NaN and signed-zero rows hold only under a comparison of bit patterns: float == would
    // call a NaN unequal to itself, and 0.0f equal to -0.0f.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* label;
        Value lhs;
        Value rhs;
        bool equal;
    } cases[] = {
        {"void void", Value{}, Value{}, true},
        {"void u32 zero", Value{}, Value{0u}, false},
        {"u32 bits vs f32", Value{0x3F800000u}, Value{1.0f}, false},
        {"f32 same", Value{1.0f}, Value{1.0f}, true},
        {"f32 +0 -0", Value{0.0f}, Value{-0.0f}, false},
        {"f32 nan nan", Value{nan}, Value{nan}, true},
        {"f64 bits", Value{0.5}, Value{0.5}, true},
        {"u64 vs f64", Value{std::bit_cast<u64>(0.5)}, Value{0.5}, false},
        {"u1", Value{true}, Value{true}, true},
        {"u1 differ", Value{true}, Value{false}, false},
        {"u8 vs u16", Value{u8{7}}, Value{u16{7}}, false},
        {"u16", Value{u16{0xBEEF}}, Value{u16{0xBEEF}}, true},
        {"sgpr vs vgpr", Value{ScalarReg{3}}, Value{VectorReg{3}}, false},
        {"sgpr", Value{ScalarReg{3}}, Value{ScalarReg{3}}, true},
        {"attribute", Value{Attribute::Param3}, Value{Attribute::Param3}, true},
        {"attribute differ", Value{Attribute::Param3}, Value{Attribute::Param4}, false},
        {"same text", Value{text1}, Value{text2}, true},
        {"empty texts", Value{empty1}, Value{empty2}, true},
        {"texts differ", Value{text1}, Value{empty1}, false},
        {"same inst", Value{&a}, Value{&a}, true},
        {"other inst", Value{&a}, Value{&b}, false},
        {"inst vs immediate", Value{&a}, Value{0u}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.label;
        // != is checked on its own against the negated expectation, so the two operators cannot
        // drift apart unnoticed.
        EXPECT_EQ(c.lhs != c.rhs, !c.equal) << c.label;
    }
}

TEST(Value, HashFollowsTagAndPayload) {
    // The literal hashes in this test pin the exact function: a change to the mixing fails here
    // even if equal values still hash alike.
    EXPECT_EQ(Value{}.Hash(), 0x9E3779B9u);
    EXPECT_EQ(Value{5u}.Hash(), 0x13c8f4597u);
    // 0x3F800000 is the bit pattern of 1.0f, so the payloads match and the tag alone has to
    // separate the hashes.
    EXPECT_EQ(Value{0x3F800000u}.Hash() == Value{1.0f}.Hash(), false);
    EXPECT_EQ(Value{1.0f}.Hash(), 0x3f97ee6e472u);
    Inst a{Opcode::UndefU32};
    // An instruction reference hashes to its plain address, with no tag mixed in, which agrees
    // with equality by address.
    EXPECT_EQ(Value{&a}.Hash(), reinterpret_cast<u64>(&a));
    // Equal values hash alike, whatever else the payload word held.
    EXPECT_EQ(Value{true}.Hash(), Value{true}.Hash());
    EXPECT_EQ(Value{Attribute::Depth}.Hash(), Value{Attribute::Depth}.Hash());
    EXPECT_EQ(std::hash<Value>{}(Value{9u}), Value{9u}.Hash());
}

TEST(Value, UncomparableTagsFailTheCompile) {
    const Value virtual_reg{VirtualReg{1, Type::U32}};
    const Value patch{Patch::TessellationLodTop};
    const char text[] = "x";
    // Both operands are the same object, so the failure comes from the tag and not from differing
    // payloads.
    ExpectFails("value.cpp", "operator==", "Unreachable code!\nInvalid type VirtualReg",
                [&] { (void)(virtual_reg == virtual_reg); });
    ExpectFails("value.cpp", "operator==", "Unreachable code!\nInvalid type Patch", [&] { (void)(patch == patch); });
    // Text can be compared, as the equality rows show, but not hashed, so a Value holding text
    // cannot serve as a key wherever Hash() is used.
    ExpectFails("value.cpp", "Hash", "Unreachable code!\nInvalid type StringLiteral",
                [&] { (void)Value{text}.Hash(); });
    ExpectFails("value.cpp", "Hash", "Unreachable code!\nInvalid type VirtualReg", [&] { (void)virtual_reg.Hash(); });
}

TEST(Value, ImmediatesAndTypes) {
    // A phi's opcode does not settle its result type, so the type is passed as the second
    // constructor argument and read back below as F32. IAdd32 needs no such argument to report
    // U32.
    Inst phi{Opcode::Phi, static_cast<u64>(Type::F32)};
    Inst add{Opcode::IAdd32};
    EXPECT_TRUE(Value{}.IsImmediate());
    EXPECT_FALSE(Value{});
    // Conversion to bool asks whether a value is present, not whether it is nonzero: the empty
    // Value is false, while a U32 of 0 is true.
    EXPECT_TRUE(Value{0u});
    EXPECT_TRUE(Value{ScalarReg{0}}.IsImmediate());
    EXPECT_FALSE(Value{&add}.IsImmediate());
    EXPECT_EQ(Value{&add}.Type(), Type::U32);
    EXPECT_EQ(Value{&phi}.Type(), Type::F32);
    EXPECT_TRUE(Value{&phi}.IsPhi());
    EXPECT_FALSE(Value{&add}.IsPhi());
    EXPECT_FALSE(Value{1u}.IsPhi());
    EXPECT_EQ(Value{u8{200}}.GetU8(), 200);
    EXPECT_EQ(Value{-2.5}.GetF64(), -2.5);
    const VirtualReg reg{4, Type::F32};
    EXPECT_EQ(Value{reg}.GetVirtualReg(), reg);
    // The typed getters check the tag first, so reading 1.0f as U32 fails instead of returning its
    // bits, 0x3F800000.
    ExpectFails("value.h", "Require", "Assertion Failed!\nReading a U32 payload from a F32 value",
                [] { (void)Value{1.0f}.GetU32(); });
}

// A Type is a set of bits, named from the lowest bit up: 0x600 sets bits 9 and 10, giving U32|U64,
// and F32 | U32 still prints U32 first. The last row covers bits 0 to 26, so a type added at bit
// 27 changes the expected names in the last two rows.
TEST(Type, NamesJoinSetBitsInOrder) {
    const struct {
        u32 bits;
        const char* name;
    } cases[] = {
        {0, "Void"},
        {0x600, "U32|U64"},
        {static_cast<u32>(Type::StringLiteral), "StringLiteral"},
        {static_cast<u32>(Type::Opaque), "Opaque"},
        {static_cast<u32>(Type::F32 | Type::U32), "U32|F32"},
        {static_cast<u32>(Type::F16 | Type::F32 | Type::F64), "F16|F32|F64"},
        // Bits above the last type carry no name.
        {(1u << 27) | static_cast<u32>(Type::U1), "U1"},
        {(1u << 27) - 1,
         "Opaque|ScalarReg|VectorReg|VirtualReg|Attribute|Patch|U1|U8|U16|U32|U64|F16|F32|F64|U32x2|U32x3|U32x4|"
         "F16x2|F16x3|F16x4|F32x2|F32x3|F32x4|F64x2|F64x3|F64x4|StringLiteral"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameOf(static_cast<Type>(c.bits)), c.name) << c.bits;
    }
    EXPECT_EQ(fmt::format("{}", Type::U32 | Type::U64), "U32|U64");
}

TEST(Type, CompatibilityAcceptsOpaqueEitherWay) {
    EXPECT_TRUE(AreTypesCompatible(Type::Opaque, Type::F64x4));
    EXPECT_TRUE(AreTypesCompatible(Type::U32, Type::Opaque));
    EXPECT_TRUE(AreTypesCompatible(Type::U32, Type::U32));
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::U64));
    // Void is the empty set of bits, so it has no bit in common with U32.
    EXPECT_FALSE(AreTypesCompatible(Type::Void, Type::U32));
}

TEST(TypedValue, AcceptsValuesSharingABit) {
    Inst wide{Opcode::UndefU64};
    // The wrapper accepts two types, and sharing one bit with them is enough: a U64 immediate
    // passes, and so does a reference to an instruction that yields U64.
    const U32U64 immediate{Value{u64{7}}};
    const U32U64 reference{Value{&wide}};
    EXPECT_EQ(immediate.GetU64(), 7u);
    EXPECT_EQ(reference.InstRef(), &wide);
    // A virtual-register read is judged by the register's type.
    Inst read{Opcode::GetVirtualRegister};
    // The opcode alone does not tell what type is read; argument 0 carries it, here F32.
    read.SetArg(0, Value{VirtualReg{0, Type::F32}});
    EXPECT_EQ(F32{Value{&read}}.InstRef(), &read);
    // Narrow to wide converts without a test; wide to narrow only explicitly.
    const U32 narrow{Value{3u}};
    const U32U64 widened = narrow;
    // Widening keeps the tag and payload, so the widened value is still a U32 holding 3 and equals
    // its source.
    EXPECT_EQ(widened, narrow);
    static_assert(std::is_convertible_v<U32, U32U64>);
    static_assert(std::is_convertible_v<F32, F16F32F64>);
    // Narrowing can fail at run time, as can wrapping a plain Value, so neither may happen
    // implicitly.
    static_assert(!std::is_convertible_v<U32U64, U32>);
    static_assert(!std::is_convertible_v<Value, U32>);
    // The accepted type lives in the C++ type and takes no storage, so the wrapper stays as small
    // as a Value.
    static_assert(sizeof(U32) == sizeof(Value));
}

TEST(TypedValue, IncompatibleTypeFailsTheCompile) {
    ExpectFails("value.h", "TypedValue", "Assertion Failed!\nIncompatible types U32 and F32",
                [] { (void)U32{Value{1.0f}}; });
    // The message gives the accepted types first and the actual one second. An empty Value has no
    // type bits, so even a wrapper that accepts two types refuses it.
    ExpectFails("value.h", "TypedValue", "Assertion Failed!\nIncompatible types U32|U64 and Void",
                [] { (void)U32U64{Value{}}; });
    Inst f32{Opcode::UndefF32};
    ExpectFails("value.h", "TypedValue", "Assertion Failed!\nIncompatible types U32 and F32",
                [&] { (void)U32{Value{&f32}}; });
}

TEST(TypedValueDeathTest, IncompatibleTypeOutsideACompileStopsWith23) {
    // The threadsafe style runs the test binary afresh for the child process instead of continuing
    // from a fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no compile to abandon, the same failed check ends the process with code 23. EXPECT_EXIT
    // runs the statement in a child, so the test run survives, and the closing $ requires the STOP
    // line to be the last output.
    EXPECT_EXIT((void)U32{Value{1.0f}}, testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> value\\.h:[0-9]+ TypedValue: Assertion Failed!\n"
                "Incompatible types U32 and F32\n"
                "STOP: GPU library assertion failed \\(see GPU log above\\)\n$");
}

} // namespace
