// Operand kinds: range-checked register and attribute arithmetic, names and
// formatters.
#include <climits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compile_failure.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/reg.h"

namespace {

using namespace Shader::IR;

// Registers and attributes report the same text although their checks sit in different headers;
// the cases below tell them apart by file name.
constexpr const char* kOverflow = "Unreachable code!\nOverflow on register arithmetic";
constexpr const char* kUnderflow = "Unreachable code!\nUnderflow on register arithmetic";

// The compiler evaluates these sums, so operator+ has to stay usable in constant expressions. They
// reach the last scalar register 103, the last vector register 255, and 0 from above.
TEST(RegisterArithmetic, StaysInsideEachRange) {
    static_assert(ScalarReg{100} + 3 == ScalarReg{103});
    static_assert(VectorReg{255} + 0 == VectorReg{255});
    static_assert(VectorReg{10} + -10 == VectorReg{0});
    static_assert(Attribute::Param0 + 31 == Attribute::Param31);
    static_assert(Attribute::RenderTarget0 + 12 == Attribute::Position0);
    // Attributes count by value: Param31 is 63, so adding -63 lands on 0, the lowest allowed
    // result.
    static_assert(Attribute::Param31 + -63 == Attribute::RenderTarget0);
}

// Most rows miss the range by one: 100 + 4 is 104, 250 + 6 is 256 and 12 - 13 is -1. Param31 + 1
// would be 64, which is ClipDistance, a named attribute, and is still refused.
TEST(RegisterArithmetic, LeavingTheRangeFailsTheCompile) {
    const struct {
        const char* label;
        const char* file;
        const char* report;
        // A plain function pointer is enough because the lambdas capture nothing; one that
        // captured could not be stored in this table.
        void (*body)();
    } cases[] = {
        {"scalar past 103", "reg.h", kOverflow, [] { (void)(ScalarReg{100} + 4); }},
        {"vector below 0", "reg.h", kUnderflow, [] { (void)(VectorReg{0} + -1); }},
        {"vector past 255", "reg.h", kOverflow, [] { (void)(VectorReg{250} + 6); }},
        // A huge offset must not wrap back into the range.
        {"scalar far past", "reg.h", kOverflow, [] { (void)(ScalarReg{103} + INT_MAX); }},
        {"scalar far below", "reg.h", kUnderflow, [] { (void)(ScalarReg{0} + INT_MIN); }},
        // Parameters never run on into the system values.
        {"attribute past Param31", "attribute.h", kOverflow, [] { (void)(Attribute::Param31 + 1); }},
        {"attribute below 0", "attribute.h", kUnderflow, [] { (void)(Attribute::Position0 + -13); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectFails(c.file, "operator+", c.report, c.body);
    }
}

TEST(OperandNames, Attributes) {
    // The rows sit mostly at the edges of the named runs and in the gaps between them. A value in
    // a gap still gets a text that shows its number, so printing it does not fail.
    const struct {
        u64 value;
        const char* name;
    } cases[] = {
        {0, "RenderTarget0"},
        {7, "RenderTarget7"},
        {9, "Null"},
        {10, "<reserved attribute 10>"},
        {11, "<reserved attribute 11>"},
        {12, "Position0"},
        {16, "<reserved attribute 16>"},
        {31, "<reserved attribute 31>"},
        {32, "Param0"},
        {63, "Param31"},
        {64, "ClipDistance"},
        {72, "SampleIndex"},
        {78, "FragCoord"},
        {85, "BaryCoordPullModel"},
        {92, "TessFactorsBufferBase"},
        {100, "IsHelperInvocation"},
        {101, "<reserved attribute 101>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameOf(static_cast<Attribute>(c.value)), c.name);
        // The formatter has to give the same text as NameOf, for reserved values too.
        EXPECT_EQ(fmt::format("{}", static_cast<Attribute>(c.value)), c.name);
    }
}

TEST(OperandNames, PatchesConditionsAndRegisters) {
    EXPECT_EQ(NameOf(Patch::TessellationLodLeft), "TessellationLodLeft");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(Patch::Component0), "Component0");
    EXPECT_EQ(fmt::format("{}", static_cast<Patch>(9)), "Component3");

    // Listed in order of enum value, because the loop turns the index into the condition. Value 8,
    // the first one past the table, must fail instead of giving a name.
    const char* const conditions[] = {"False", "True", "Scc0", "Scc1", "Vccz", "Vccnz", "Execz", "Execnz"};
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(fmt::format("{}", static_cast<Condition>(i)), conditions[i]);
    }
    // The condition formatter takes the string format specification.
    EXPECT_EQ(fmt::format("[{:>7}]", Condition::Scc1), "[   Scc1]");
    // "True" has four characters, so a width of 8 adds four stars. A precision of 3 cuts "Execnz"
    // to "Exe".
    EXPECT_EQ(fmt::format("[{:*<8}]", Condition::True), "[True****]");
    EXPECT_EQ(fmt::format("[{:.3}]", Condition::Execnz), "[Exe]");
    ExpectFails("condition.h", "NameOf", "Unreachable code!", [] { (void)NameOf(static_cast<Condition>(8)); });

    EXPECT_EQ(fmt::format("{}", ScalarReg{103}), "SGPR103");
    EXPECT_EQ(fmt::format("{}", VectorReg{0}), "VGPR0");
    // A virtual register prints its type after its index, unlike the scalar and vector registers.
    EXPECT_EQ(fmt::format("{}", VirtualReg{12, Type::F32}), "REG12_F32");
}

} // namespace
