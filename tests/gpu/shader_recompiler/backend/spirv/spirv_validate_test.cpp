// The validator's verdict on the back end's modules: silent for a valid one,
// its messages, with the module's own names for ids, for an invalid one.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "shader_recompiler/exception.h"

namespace {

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

} // namespace
