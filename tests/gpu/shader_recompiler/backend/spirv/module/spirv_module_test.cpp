// The module builder: layout and header, deduplication, deferred phis,
// determinism, and a module it builds running on the device.
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/module/spirv_module.h"
#include "spirv_test_support.h"

namespace {

using namespace Shader::Backend::SPIRV::Asm;

// A compute module of one invocation per element: data[i] = f(i), where
// `body` gives f's value from the invocation index (a u32 id).
struct ComputeShape {
    // `index` is the x component of the global invocation id, loaded once before the body runs.
    // `elem_ptr` is the pointer type of one u32 in the storage buffer, which the access chain for
    // the final store needs as its result type.
    Id u32_type, bool_type, index, data, elem_ptr;
};

// The body runs while the function's first block is still open, and the store and return are added
// after it. It must therefore end in an open block and return a u32 id. It may create types and
// constants on the way, as `ArithmeticBody` does.
std::vector<u32> BuildCompute(const std::function<Id(Module&, const ComputeShape&)>& body) {
    Module module(0x00010600);
    module.AddCapability(spv::Capability::Shader);
    module.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    ComputeShape shape{};
    shape.u32_type = module.TypeUInt(32);
    shape.bool_type = module.TypeBool();
    const Id uvec3 = module.TypeVector(shape.u32_type, 3);
    // `Decorate` hands back the id it decorated, so the result serves directly as the array type.
    // The stride of 4 bytes packs the u32 elements without gaps, so data[i] lies at byte 4 * i.
    const Id array = module.Decorate(module.TypeRuntimeArray(shape.u32_type), spv::Decoration::ArrayStride, 4);
    const Id block = module.Decorate(module.TypeStruct(array), spv::Decoration::Block);
    module.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    module.MemberName(block, 0, "data");
    shape.data = module.AddGlobalVariable(module.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    module.Decorate(shape.data, spv::Decoration::DescriptorSet, 0);
    module.Decorate(shape.data, spv::Decoration::Binding, 0);
    module.Name(shape.data, "ssbo");
    shape.elem_ptr = module.TypePointer(spv::StorageClass::StorageBuffer, shape.u32_type);
    const Id gid = module.AddGlobalVariable(module.TypePointer(spv::StorageClass::Input, uvec3),
                                            spv::StorageClass::Input);
    module.Decorate(gid, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    const Id void_type = module.TypeVoid();
    const Id main = module.OpFunction(void_type, spv::FunctionControlMask::MaskNone, module.TypeFunction(void_type));
    module.AddLabel();
    shape.index = module.OpCompositeExtract(shape.u32_type, module.OpLoad(uvec3, gid), 0);
    const Id value = body(module, shape);
    // The constant is requested in the middle of the function although SPIR-V keeps constants
    // outside functions, so the module must place it in its own section. As the first index it
    // selects member 0 of the block, the array; `shape.index` then selects the element.
    const Id zero = module.Constant(shape.u32_type, 0u);
    module.OpStore(module.OpAccessChain(shape.elem_ptr, shape.data, zero, shape.index), value);
    module.OpReturn();
    module.OpFunctionEnd();
    // From SPIR-V 1.4 on, an entry point lists every global variable it uses, not only inputs and
    // outputs. This module declares 1.6, so the storage buffer stands beside the invocation id.
    module.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", std::vector<Id>{shape.data, gid});
    // Four invocations per workgroup: two workgroups along x give the indices 0 to 7.
    module.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 4, 1, 1);
    module.Name(main, "main");
    return module.Assemble();
}

Id Identity(Module&, const ComputeShape& shape) {
    return shape.index;
}

// index * 3 + 7 through a function variable declared in the middle of the
// body, and GLSL's UMax against the constant 0.
Id ArithmeticBody(Module& module, const ComputeShape& shape) {
    const Id u32 = shape.u32_type;
    const Id tripled = module.OpIMul(u32, shape.index, module.Constant(u32, 3u));
    // Requested after the multiply has been emitted, whereas SPIR-V wants function variables at
    // the start of the first block. The module has to put it there itself, which a later test
    // checks.
    const Id variable = module.AddLocalVariable(module.TypePointer(spv::StorageClass::Function, u32));
    module.OpStore(variable, module.OpIAdd(u32, tripled, module.Constant(u32, 7u)));
    // An unsigned maximum with 0 changes no value; it only brings a GLSL instruction into the
    // module. For index 2 the result is 2 * 3 + 7 = 13.
    return module.OpUMax(u32, module.OpLoad(u32, variable), module.Constant(u32, 0u));
}

TEST(SpirvModuleTest, OneFunctionComputeModuleHasTheHeaderAndValidates) {
    const std::vector<u32> words = BuildCompute(Identity);
    // The header takes five words: magic number, version, generator, id bound and a reserved 0.
    // The assertion keeps the reads of `words[0]` to `words[4]` in range.
    ASSERT_GT(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], 0x00010600u);
    EXPECT_EQ(words[4], 0u);
    // The bound is one above the highest id: the validator rejects an id at
    // or above it, and every id below it is used.
    EXPECT_EQ(SpirvTest::Validate(words), "");
    std::vector<u32> lower = words;
    // Word 3 is the bound. One lower, it equals the highest id in use, which the validator must
    // reject.
    --lower[3];
    EXPECT_NE(SpirvTest::Validate(lower), "");
}

TEST(SpirvModuleTest, TypesConstantsAndCapabilitiesAreDeclaredOnce) {
    Module module;
    EXPECT_EQ(module.TypeUInt(32), module.TypeUInt(32));
    EXPECT_NE(module.TypeUInt(32), module.TypeSInt(32));
    const Id u32 = module.TypeUInt(32);
    EXPECT_EQ(module.TypeVector(u32, 4), module.TypeVector(u32, 4));
    EXPECT_EQ(module.Constant(u32, 5u), module.Constant(u32, 5u));
    EXPECT_NE(module.Constant(u32, 5u), module.Constant(u32, 6u));
    const Id f32 = module.TypeFloat(32);
    // 1.0f has the bit pattern 0x3F800000, so both constants hold the same word. Deduplication
    // must compare the type as well as the bits, or a float would be handed out as an integer.
    EXPECT_NE(module.Constant(f32, 1.0f), module.Constant(u32, 0x3F800000u));
    const Id vec = module.TypeVector(u32, 2);
    const Id one = module.Constant(u32, 1u);
    EXPECT_EQ(module.ConstantComposite(vec, one, one), module.ConstantComposite(vec, one, one));
    module.AddCapability(spv::Capability::Shader);
    module.AddCapability(spv::Capability::Int64);
    module.AddCapability(spv::Capability::Shader);
    module.AddExtension("SPV_KHR_float_controls");
    module.AddExtension("SPV_KHR_float_controls");
    // The module has no memory model or entry point, so it is only disassembled and its
    // declarations counted, not validated.
    const std::string text = SpirvTest::Disassemble(module.Assemble());
    EXPECT_EQ(SpirvTest::Count(text, "OpCapability Shader"), 1u);
    EXPECT_EQ(SpirvTest::Count(text, "OpCapability"), 2u);
    // Capabilities keep the order in which they were first added; the repeated Shader does not
    // move behind Int64.
    EXPECT_LT(text.find("OpCapability Shader"), text.find("OpCapability Int64"));
    EXPECT_EQ(SpirvTest::Count(text, "OpExtension"), 1u);
    EXPECT_EQ(SpirvTest::Count(text, "OpTypeInt 32 0"), 1u);
}

TEST(SpirvModuleTest, NarrowAndWideConstantsTakeTheirWords) {
    Module module;
    module.AddCapability(spv::Capability::Shader);
    module.AddCapability(spv::Capability::Int8);
    module.AddCapability(spv::Capability::Int16);
    module.AddCapability(spv::Capability::Int64);
    module.AddCapability(spv::Capability::Float64);
    module.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    module.Constant(module.TypeUInt(8), u8{0xFF});
    // A literal narrower than 32 bits still fills a whole word, and a signed one is sign-extended,
    // so -1 is stored as 0xFFFFFFFF.
    module.Constant(module.TypeSInt(16), s16{-1});
    // The value needs more than 32 bits: low word 0x23456789 first, then high word 1. Swapped or
    // dropped words would not read back as 4886718345.
    module.Constant(module.TypeUInt(64), u64{0x123456789ull});
    module.Constant(module.TypeFloat(64), 0.5);
    const std::string text = SpirvTest::Disassemble(module.Assemble());
    EXPECT_NE(text.find("OpConstant %uchar 255"), std::string::npos) << text;
    EXPECT_NE(text.find("OpConstant %short -1"), std::string::npos) << text;
    EXPECT_NE(text.find("OpConstant %ulong 4886718345"), std::string::npos) << text;
    EXPECT_NE(text.find("OpConstant %double 0.5"), std::string::npos) << text;
}

TEST(SpirvModuleTest, GlslIsImportedOnceAndOnlyWhenUsed) {
    const std::string without = SpirvTest::Disassemble(BuildCompute(Identity));
    EXPECT_EQ(without.find("GLSL.std.450"), std::string::npos);
    const std::vector<u32> twice = BuildCompute([](Module& module, const ComputeShape& shape) {
        // Two different GLSL instructions, so the single import must be shared between them and
        // not made per instruction.
        const Id high = module.OpUMax(shape.u32_type, shape.index, module.Constant(shape.u32_type, 1u));
        return module.OpUMin(shape.u32_type, high, module.Constant(shape.u32_type, 9u));
    });
    EXPECT_EQ(SpirvTest::Count(SpirvTest::Disassemble(twice), "OpExtInstImport \"GLSL.std.450\""), 1u);
    EXPECT_EQ(SpirvTest::Validate(twice), "");
}

// for (i = 0, sum = 0; i < 5; ++i) sum += 2, with phis whose values are
// filled in once the function is complete.
std::vector<u32> BuildDeferredLoop(std::vector<std::pair<std::size_t, Id>>* asked = nullptr) {
    Module module;
    module.AddCapability(spv::Capability::Shader);
    module.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id u32 = module.TypeUInt(32);
    const Id bool_type = module.TypeBool();
    const Id limit_ptr = module.TypePointer(spv::StorageClass::Private, u32);
    // Holds the loop bound 5 at the start and receives the final sum at the end. Loading the bound
    // from memory keeps it from being a constant in the comparison.
    const Id limit = module.AddGlobalVariable(limit_ptr, spv::StorageClass::Private, module.Constant(u32, 5u));
    const Id void_type = module.TypeVoid();
    const Id main = module.OpFunction(void_type, spv::FunctionControlMask::MaskNone, module.TypeFunction(void_type));
    const Id entry = module.AddLabel();
    const Id bound = module.OpLoad(u32, limit);
    // `OpLabel` only reserves an id, so branches can name blocks that come later; `AddLabel` with
    // that id opens the block.
    const Id header = module.OpLabel();
    const Id body = module.OpLabel();
    const Id cont = module.OpLabel();
    const Id merge = module.OpLabel();
    module.OpBranch(header);
    module.AddLabel(header);
    // This order fixes the operand index that the patch callback sees: 0 for the entry block, 1
    // for the continue block.
    const Id parents[]{entry, cont};
    // Phis must come first in their block, yet the values from the continue block do not exist
    // until the loop body has been emitted. Only the parents are given here.
    const Id i = module.DeferredOpPhi(u32, parents);
    const Id sum = module.DeferredOpPhi(u32, parents);
    module.OpLoopMerge(merge, cont, spv::LoopControlMask::MaskNone);
    // The loop merge must come directly before the header's final branch, so the comparison moves
    // to a block of its own.
    const Id test = module.OpLabel();
    module.OpBranch(test);
    module.AddLabel(test);
    module.OpBranchConditional(module.OpULessThan(bool_type, i, bound), body, merge);
    module.AddLabel(body);
    const Id next_sum = module.OpIAdd(u32, sum, module.Constant(u32, 2u));
    module.OpBranch(cont);
    module.AddLabel(cont);
    const Id next_i = module.OpIAdd(u32, i, module.Constant(u32, 1u));
    module.OpBranch(header);
    module.AddLabel(merge);
    module.OpStore(limit, sum);
    module.OpReturn();
    module.OpFunctionEnd();
    const Id zero = module.Constant(u32, 0u);
    // Counts callback calls, not phis. Each phi asks for two operands in turn, so calls 0 and 1
    // belong to `i` and calls 2 and 3 to `sum`. This relies on the phis being patched in the order
    // they were created.
    int phi = 0;
    module.PatchDeferredPhi([&](std::size_t index, Id& parent) {
        if (asked) {
            asked->emplace_back(index, parent);
        }
        const bool is_i = phi < 2;
        ++phi;
        return index == 0 ? zero : (is_i ? next_i : next_sum);
    });
    module.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", std::vector<Id>{limit});
    module.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1, 1, 1);
    return module.Assemble();
}

TEST(SpirvModuleTest, DeferredPhisPatchedAfterTheFunctionValidate) {
    std::vector<std::pair<std::size_t, Id>> asked;
    const std::vector<u32> words = BuildDeferredLoop(&asked);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    // Two phis with two parents each.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].first, 0u);
    EXPECT_EQ(asked[1].first, 1u);
    // Calls 0 and 2 are the first operands of the two phis, and both must name the entry block.
    EXPECT_EQ(asked[0].second, asked[2].second);
}

TEST(SpirvModuleTest, IdenticalCallsGiveIdenticalModules) {
    // Each call fills a fresh module, so equal words mean that ids and section order depend only
    // on the sequence of calls.
    EXPECT_EQ(BuildDeferredLoop(), BuildDeferredLoop());
    EXPECT_EQ(BuildCompute(ArithmeticBody), BuildCompute(ArithmeticBody));
}

TEST(SpirvModuleTest, FunctionVariablesStandAtTheStartOfTheFirstBlock) {
    const std::vector<u32> words = BuildCompute(ArithmeticBody);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    const std::size_t label = text.find("OpLabel");
    const std::size_t variable = text.find("OpVariable %_ptr_Function_uint Function");
    ASSERT_NE(variable, std::string::npos) << text;
    EXPECT_LT(label, variable);
    // The load of the invocation id was emitted before the body asked for its variable. Finding
    // the variable ahead of it shows that it was moved to the front.
    EXPECT_LT(variable, text.find("OpLoad"));
}

TEST(SpirvModuleTest, ComputeModuleWritesTheBufferOnTheDevice) {
    const std::vector<u32> words = BuildCompute(ArithmeticBody);
    // An assertion, so that a module the validator rejects is never run on the device.
    ASSERT_EQ(SpirvTest::Validate(words), "");
    // Eight elements match two workgroups of four invocations. The fill value differs from every
    // expected result, so an element left unwritten shows up in the comparison.
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(words, 2, {std::vector<u32>(8, 0xDEADBEEF)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{7, 10, 13, 16, 19, 22, 25, 28}));
}

} // namespace
