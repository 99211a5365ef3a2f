// The validator's verdict on the back end's modules: silent for a valid one,
// its messages, with the module's own names for ids, for an invalid one;
// paid once per module's words.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "shader_recompiler/exception.h"

namespace {

using Shader::Backend::SPIRV::IsValidModule;
using Shader::Backend::SPIRV::ModuleDigest;
using Shader::Backend::SPIRV::RequireValidModule;
using Shader::Backend::SPIRV::ValidateModule;

std::vector<u32> Assemble(const std::string& body) {
    const std::string text = "OpCapability Shader\n"
                             "OpMemoryModel Logical GLSL450\n"
                             "OpEntryPoint GLCompute %main \"main\"\n"
                             "OpExecutionMode %main LocalSize 1 1 1\n"
                             "OpName %main \"main\"\n"
                             "OpName %half \"half\"\n"
                             "%void = OpTypeVoid\n"
                             "%fn = OpTypeFunction %void\n"
                             "%float = OpTypeFloat 32\n"
                             "%half = OpConstant %float 0.5\n"
                             "%main = OpFunction %void None %fn\n"
                             "%entry = OpLabel\n" +
                             body + "OpReturn\nOpFunctionEnd\n";
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::vector<u32> words;
    EXPECT_TRUE(tools.Assemble(text, &words)) << text;
    return words;
}

TEST(SpirvValidate, ValidModuleIsSilentInvalidOneNamesItsIds) {
    const std::vector<u32> valid = Assemble("%sum = OpFAdd %float %half %half\n");
    EXPECT_EQ(ValidateModule(valid), "");
    RequireValidModule(valid, "a valid module");

    // A type where a value belongs.
    const std::vector<u32> invalid = Assemble("%sum = OpFAdd %float %float %half\n");
    const std::string messages = ValidateModule(invalid);
    EXPECT_NE(messages.find("[%float]"), std::string::npos) << messages;
    EXPECT_EQ(messages.back(), '\n');
    try {
        RequireValidModule(invalid, "the test module");
        ADD_FAILURE() << "an invalid module passed";
    } catch (const Shader::CompileError& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.rfind("SPIR-V module of the test module fails validation: ", 0), 0u) << what;
        EXPECT_NE(what.find("[%float]"), std::string::npos) << what;
    }
}

// Records that hold what the test puts in and count what they are asked.
class CountingRecords : public Shader::Backend::SPIRV::ValidationRecords {
public:
    bool Holds(const ModuleDigest& digest) override {
        ++asked;
        return std::ranges::find(held, digest) != held.end();
    }
    void Keep(const ModuleDigest& digest) override { kept.push_back(digest); }

    std::vector<ModuleDigest> held;
    std::vector<ModuleDigest> kept;
    int asked = 0;
};

// A module passes the validator once per process: then its exact words are
// remembered and kept in the records; words on record are not validated;
// a record vouches only for the words it names.
TEST(SpirvValidate, AModuleIsValidatedOnceAndARecordCoversOnlyItsWords) {
    // Constants no other test of this program uses, so no module below has
    // passed before.
    const std::vector<u32> fresh = Assemble("%sum = OpFAdd %float %half %half\n%c = OpFMul %float %sum %sum\n");
    CountingRecords records;
    EXPECT_TRUE(IsValidModule(fresh, &records));
    EXPECT_EQ(records.asked, 1);
    ASSERT_EQ(records.kept.size(), 1u);
    EXPECT_EQ(records.kept[0], ModuleDigest::Of(fresh));
    EXPECT_TRUE(IsValidModule(fresh, &records));
    RequireValidModule(fresh, "the fresh module", &records);
    EXPECT_EQ(records.asked, 1);
    EXPECT_EQ(records.kept.size(), 1u);

    // On record: accepted as it is.
    const std::vector<u32> recorded = Assemble("%sum = OpFSub %float %half %half\n%c = OpFMul %float %sum %half\n");
    records.held.push_back(ModuleDigest::Of(recorded));
    EXPECT_TRUE(IsValidModule(recorded, &records));
    EXPECT_EQ(records.kept.size(), 1u);

    // Invalid words whose digest differs from every record's are validated
    // and refused, and nothing is kept.
    const std::vector<u32> invalid = Assemble("%sum = OpFSub %float %float %half\n%c = OpFMul %float %sum %half\n");
    records.held.push_back(ModuleDigest::Of(fresh));
    std::string errors;
    EXPECT_FALSE(IsValidModule(invalid, &records, &errors));
    EXPECT_NE(errors.find("[%float]"), std::string::npos) << errors;
    EXPECT_THROW(RequireValidModule(invalid, "the invalid module", &records), Shader::CompileError);
    EXPECT_EQ(records.kept.size(), 1u);
}

} // namespace
