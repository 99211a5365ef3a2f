// Stage inputs and outputs of the emit context: fragment interpolants and
// their qualifiers, the clip-distance attribute, geometry inputs, colour
// outputs, and two interpolants read on the device.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "compile_failure.h"
#include "emit_context_fixture.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "spirv_test_support.h"

namespace {
namespace emit_context_interfaces {

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using SpirvTest::FinishModule;

// Sixteen zero words handed to the Info objects built below, whose tests do not look at user data.
// The array has static storage, so it outlives each Info whatever that constructor keeps of it.
std::array<u32, 16> no_user_data{};

// Marks an attribute as written by the stage, using the enum's value as the index. The mask is
// assigned, not merged, so a second call for the same attribute replaces the first. The default
// 0xF sets four bits; the callers for Depth and ClipDistance pass 1. Call it before building the
// EmitContext, whose constructor declares the outputs.
void SetStore(Info& info, IR::Attribute attribute, u8 mask = 0xF) {
    info.stores[static_cast<std::size_t>(attribute)] = mask;
}

// One fragment input as the tests describe it: the first two fields go to the runtime info, the
// last two to the shader info. The decorations test shows their effect: qualifier 4 leads to Flat,
// 2 to NoPerspective and 1 to neither, while sampling 5 adds Centroid and 7 adds Sample.
struct Interpolant {
    bool is_default;
    bool is_flat;
    u8 qualifier;
    u8 sampling;
};

// A fragment stage with the given interpolants at parameters 0, 1, ...
struct FragmentStage {
    // Splits the interpolants over the two structures the emit context reads. The count takes the
    // full length of the span, but the loop fills at most 32 entries, so a longer span describes a
    // stage that claims more inputs than its tables hold. InterpolantsPastTheTableAreNotDeclared
    // depends on that difference.
    explicit FragmentStage(std::span<const Interpolant> interpolants, bool clip_emulation = false)
        : info(HwStage::Fragment, SwStage::Fragment, 0x99, 0, no_user_data), runtime_info(HwStage::Fragment) {
        auto& fs = runtime_info.fs_info;
        fs.num_inputs = static_cast<u32>(interpolants.size());
        fs.clip_distance_emulation = clip_emulation ? 1 : 0;
        for (u32 j = 0; j < interpolants.size() && j < 32; ++j) {
            // The parameter index equals the position in the span, which is why the tests can tie
            // the name fs_in_attrN to the Nth row. The cast to u8 loses nothing, because j stays
            // below 32.
            fs.inputs[j] = {static_cast<u8>(j), interpolants[j].is_default, interpolants[j].is_flat, 0};
            info.fs_interpolation[j] = {interpolants[j].qualifier, interpolants[j].sampling};
        }
    }

    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    Backend::Bindings bindings{};
};

// The clip-distance attribute takes location 0 and pushes interpolant n to location n + 1. It also
// uses up one of the counted inputs: of a count of three, interpolants 0 and 1 are declared at
// locations 1 and 2, and entry 2 keeps an empty id.
TEST(SpirvInterfacesTest, ClipDistanceEmulationMovesTheInterpolantsUp) {
    const Interpolant smooth[]{{false, false, 1, 0}, {false, false, 1, 0}, {false, false, 1, 0}};
    FragmentStage stage(smooth, true);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
    EXPECT_TRUE(ctx.input_params[0].id && ctx.input_params[1].id);
    EXPECT_FALSE(ctx.input_params[2].id);
    EXPECT_TRUE(ctx.clip_distance_input.id);
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Fragment);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr0 Location 1"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %fs_in_attr1 Location 2"), std::string::npos);
    // Searched without the leading percent sign, so that a debug name would be found as well as a
    // use of the id.
    EXPECT_EQ(text.find("fs_in_attr2"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %cldist_attr0 Location 0"), std::string::npos);
}

// Zero is the edge case of the count above: taking the attribute's share off an unsigned 0 would
// wrap to a huge number and bring in interpolants. The module must hold the attribute at location
// 0 and no fs_in_attr name at all.
TEST(SpirvInterfacesTest, ClipDistanceEmulationWithoutInterpolantsDeclaresOnlyTheAttribute) {
    FragmentStage stage({}, true);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Fragment);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_EQ(text.find("fs_in_attr"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %cldist_attr0 Location 0"), std::string::npos);
}

// Each row leads to a different set of decorations, and the rows are told apart by the number in
// the variable's name. Row 2 has is_flat unset and still becomes Flat, so the qualifier alone is
// enough; row 1 shows that a default value does not suppress a flat input.
TEST(SpirvInterfacesTest, InterpolantQualifiersBecomeDecorations) {
    const Interpolant interpolants[]{
        {true, false, 1, 0}, // the default value, not interpolated: not declared
        {true, true, 4, 0},  // flat default: declared
        {false, false, 4, 5},
        {false, false, 2, 0},
        {false, false, 1, 7},
    };
    FragmentStage stage(interpolants);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
    // SPIR-V ties the Sample decoration of the last row to this capability, so without it the
    // module would not validate. It has to be added before FinishModule produces the words.
    ctx.AddCapability(spv::Capability::SampleRateShading);
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Fragment);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    // The trailing space ends the name, so the search matches this id only and not a longer one
    // that begins with the same characters.
    EXPECT_EQ(text.find("%fs_in_attr0 "), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %fs_in_attr1 Flat"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr2 Flat"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr2 Centroid"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr3 NoPerspective"), std::string::npos);
    // Perspective-correct interpolation has no decoration of its own in SPIR-V; it is what remains
    // when both NoPerspective and Flat are absent, hence the two negative checks.
    EXPECT_EQ(text.find("OpDecorate %fs_in_attr4 NoPerspective"), std::string::npos);
    EXPECT_EQ(text.find("OpDecorate %fs_in_attr4 Flat"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr4 Sample"), std::string::npos);
    // The undeclared interpolant 0 leaves a gap in the locations and does not shift the later
    // ones, so number 4 stays at location 4.
    EXPECT_NE(text.find("OpDecorate %fs_in_attr4 Location 4"), std::string::npos);
}

// The stage claims 63 inputs while 32 table entries are filled. Declaration has to stop after
// entry 31 without an error; a loop that trusted the count would index past the table.
TEST(SpirvInterfacesTest, InterpolantsPastTheTableAreNotDeclared) {
    const std::vector<Interpolant> many(63, Interpolant{false, false, 1, 0});
    FragmentStage stage(many);
    stage.runtime_info.fs_info.num_inputs = 63;
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Fragment);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr31 Location 31"), std::string::npos);
    EXPECT_EQ(text.find("fs_in_attr32"), std::string::npos);
}

// The expected number of generic inputs fits itemsize / 4 - 1, with a floor of zero: 12 gives 2, 8
// gives 1 and 4 gives 0. The sizes 0, 1 and 3 are there because the subtraction would go below
// zero for them.
TEST(SpirvInterfacesTest, GeometryInputsFollowThePrimitiveAndTheRingItem) {
    struct Row {
        u32 itemsize;
        u32 generic_inputs;
    };
    const Row rows[]{{0, 0}, {1, 0}, {3, 0}, {4, 0}, {8, 1}, {12, 2}};
    for (const Row& row : rows) {
        Info info(HwStage::Geometry, SwStage::Geometry, 0x77, 0, no_user_data);
        RuntimeInfo runtime_info(HwStage::Geometry);
        // The input primitive fixes the length of gl_in, which the last check expects to be 6 in
        // every row. Only the item size varies, so that length must not depend on it.
        runtime_info.gs_info.in_primitive = 12;
        runtime_info.gs_info.esgs_itemsize = row.itemsize;
        Profile profile{};
        Backend::Bindings bindings{};
        EmitContext ctx(profile, runtime_info, info, bindings);
        const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Geometry);
        EXPECT_EQ(SpirvTest::Validate(words), "") << "item size " << row.itemsize;
        const std::string text = SpirvTest::Disassemble(words);
        // Counts OpName lines because an id is named once there, whereas a search for the bare
        // name would also count its decorations and its definition.
        EXPECT_EQ(SpirvTest::Count(text, "OpName %gs_in_attr"), row.generic_inputs) << "item size " << row.itemsize;
        // gl_in: six vertices of triangles with adjacency.
        EXPECT_NE(text.find("%gl_in = OpVariable %_ptr_Input__arr_gl_PerVertex_u32_id_6 Input"), std::string::npos)
            << text;
    }
}

// With dual source blending the second target is not a location of its own: it shares location 0
// and is told apart by Index 1. A third export has no place in that scheme, so the second half
// expects the compile to stop.
TEST(SpirvInterfacesTest, DualSourceBlendingTakesAtMostTwoTargets) {
    FragmentStage stage({});
    stage.runtime_info.fs_info.dual_source_blend = 1;
    SetStore(stage.info, IR::Attribute::RenderTarget0);
    SetStore(stage.info, IR::Attribute::RenderTarget1);
    {
        // The inner scope ends this context before the stage's stores change, so the failing
        // context below is built from the same stage with just one more export.
        EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
        const std::string text = SpirvTest::Disassemble(FinishModule(ctx, spv::ExecutionModel::Fragment));
        EXPECT_NE(text.find("OpDecorate %frag_color1 Location 0"), std::string::npos) << text;
        EXPECT_NE(text.find("OpDecorate %frag_color1 Index 1"), std::string::npos);
    }
    SetStore(stage.info, IR::Attribute::RenderTarget2);
    // The context is built inside the lambda because the assertion fires in its constructor; the
    // file, function and message of the failure are then compared.
    ExpectCompileFailure(FailInCompile([&] {
                             EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
                         }),
                         "spirv_emit_context_interfaces.cpp", "DefineOutputs",
                         "Assertion Failed!\nDual source blending enabled, there must be at most two MRT exports");
}

// Targets 0 and 3 are written and 1 and 2 are not, so the test also shows that locations are not
// compacted: target 3 keeps location 3. Only buffer 3 is given the Uint format, which has to turn
// its output into a u32 vector.
TEST(SpirvInterfacesTest, ColourOutputsTakeTheTypeOfTheirTarget) {
    FragmentStage stage({});
    SetStore(stage.info, IR::Attribute::RenderTarget0);
    SetStore(stage.info, IR::Attribute::RenderTarget3);
    SetStore(stage.info, IR::Attribute::Depth, 1);
    stage.runtime_info.fs_info.color_buffers[3].num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
    EXPECT_TRUE(ctx.frag_depth);
    // Colour target n is found at output_params[NumParams + n], behind the entries for the
    // parameters.
    EXPECT_TRUE(ctx.output_params[NumParams + 3].is_integer);
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Fragment);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %frag_color3 Location 3"), std::string::npos);
    EXPECT_NE(text.find("%frag_color3 = OpVariable %_ptr_Output_u32vec4_id Output"), std::string::npos) << text;
}

TEST(SpirvInterfacesTest, HullStageWithoutOutputRecordsPlacesPatchesFromLocationZero) {
    Info info(HwStage::Hull, SwStage::TessellationControl, 0x66, 0, no_user_data);
    // Bits 0 and 2 stand for patches 0 and 2. The skipped bit is kept as a gap, so patch 2 is
    // expected at location 2 and not at 1.
    info.patch_mask = 0b101;
    info.writes_outer_tess_factors = true;
    RuntimeInfo runtime_info(HwStage::Hull);
    runtime_info.hs_info.num_input_cp = 3;
    runtime_info.hs_info.num_output_cp = 1;
    runtime_info.hs_info.ls_stride = 32;
    // A stride of zero means no per-vertex output records: no output array is declared and the
    // patch outputs start at location 0. The input stride of 32 still produces the input array.
    runtime_info.hs_info.hs_output_cp_stride = 0;
    Profile profile{};
    Backend::Bindings bindings{};
    EmitContext ctx(profile, runtime_info, info, bindings);
    EXPECT_FALSE(ctx.output_attr_array);
    EXPECT_TRUE(ctx.input_attr_array);
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::TessellationControl);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %patch_out0 Location 0"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %patch_out2 Location 2"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %patch_out2 Patch"), std::string::npos);
    // A pass-through stage: equal strides, one output point, no word 3.
    runtime_info.hs_info.hs_output_cp_stride = 32;
    // In the pass-through case the input count of 3 wins over the declared output count of 1. The
    // module was finished earlier, so these changes to runtime_info affect only the direct calls.
    EXPECT_EQ(HullOutputVertices(runtime_info), 3u);
    runtime_info.hs_info.tess_constant3 = 1;
    // A non-zero word ends the pass-through case although the strides still match, and
    // num_output_cp counts again.
    EXPECT_EQ(HullOutputVertices(runtime_info), 1u);
}

// On Nvidia the attribute occupies location 0 and parameter 0 moves to location 1. That is the
// same shift the fragment tests expect under clip_distance_emulation, and the two must agree for
// the stages to link.
TEST(SpirvInterfacesTest, ClipDistancesTravelInAnAttributeOnNvidia) {
    for (const bool is_nvidia : {false, true}) {
        Info info(HwStage::Vertex, SwStage::Vertex, 0x44, 0, no_user_data);
        SetStore(info, IR::Attribute::ClipDistance, 1);
        SetStore(info, IR::Attribute::Param0);
        RuntimeInfo runtime_info(HwStage::Vertex);
        Profile profile{};
        profile.is_nvidia = is_nvidia;
        Backend::Bindings bindings{};
        EmitContext ctx(profile, runtime_info, info, bindings);
        const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Vertex);
        EXPECT_EQ(SpirvTest::Validate(words), "");
        const std::string text = SpirvTest::Disassemble(words);
        // Comparing the search result with the flag checks presence for one profile and absence
        // for the other in a single line.
        EXPECT_EQ(text.find("BuiltIn ClipDistance") != std::string::npos, !is_nvidia) << text;
        EXPECT_EQ(text.find("OpDecorate %cldist_attr0 Location 0") != std::string::npos, is_nvidia);
        EXPECT_NE(text.find(is_nvidia ? "OpDecorate %out_attr0 Location 1" : "OpDecorate %out_attr0 Location 0"),
                  std::string::npos);
    }
}

// A vertex stage whose fetch subroutine's parse is `attributes` with one
// descriptor each, given through a snapshot so that no guest memory is read.
struct FetchingVertexStage {
    // The snapshot points at this object's own info member, so a copied or moved stage would still
    // refer to the old one; build it in place. The fetch data must be emplaced here because Add
    // dereferences it.
    FetchingVertexStage()
        : info(HwStage::Vertex, SwStage::Vertex, 0x45, 0, no_user_data), runtime_info(HwStage::Vertex) {
        info.has_fetch_shader = true;
        snapshot.info = &info;
        snapshot.fetch_data.emplace();
    }
    // Appends one attribute and one sharp together, so that entry i of both lists belongs to the
    // same input. With four registers per semantic the destinations do not overlap: semantic 31
    // gives register 125 and dword offset 124. From semantic 64 on, the casts to u8 would wrap.
    void Add(u8 semantic, u8 index_vgpr, AmdGpu::DataFormat data, AmdGpu::NumberFormat number) {
        snapshot.fetch_data->attributes.push_back(
            {.semantic = semantic, .dest_vgpr = static_cast<u8>(4 * semantic + 1), .num_components = 4,
             .sgpr_base = 104, .dword_offset = static_cast<u8>(4 * semantic), .index_vgpr = index_vgpr,
             .byte_offset = 0, .data_format = 0, .number_format = 0});
        // The format under test is carried by the descriptor alone; the attribute's own format
        // fields stay 0.
        AmdGpu::Buffer sharp{};
        sharp.data_format = static_cast<u32>(data);
        sharp.num_format = static_cast<u32>(number);
        snapshot.sharps.push_back(sharp);
    }

    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    Backend::Bindings bindings{};
    Gcn::FetchShaderSnapshot snapshot;
};

// The expected type depends on both formats: Unorm gives a float input over 8_8_8_8 but an
// unsigned one over a single 32-bit component. A non-zero index_vgpr changes only the name's
// prefix, not the location.
TEST(SpirvInterfacesTest, FetchAttributesBecomeVertexInputsOfTheirFormatsFamily) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    struct Case {
        u8 semantic;
        u8 index_vgpr; // 0 per vertex, else per instance
        DF data;
        NF number;
        const char* name;
        const char* type; // of the variable's pointer
    };
    const Case cases[]{
        {0, 0, DF::Format32_32_32_32, NF::Float, "vs_in_attr0", "f32vec4"},
        {1, 0, DF::Format8_8_8_8, NF::Unorm, "vs_in_attr1", "f32vec4"},
        {2, 1, DF::Format8_8_8_8, NF::Uint, "vs_instance_attr2", "u32vec4"},
        {3, 2, DF::Format16_16, NF::Sint, "vs_instance_attr3", "i32vec4"},
        {4, 3, DF::Format16_16, NF::Uscaled, "vs_instance_attr4", "u32vec4"},
        {5, 0, DF::Format16_16, NF::SnormNz, "vs_in_attr5", "i32vec4"},
        {6, 0, DF::Format32, NF::Unorm, "vs_in_attr6", "u32vec4"},
        {31, 0, DF::Format8, NF::Float, "vs_in_attr31", "u32vec4"},
    };
    FetchingVertexStage stage;
    for (const Case& c : cases) {
        stage.Add(c.semantic, c.index_vgpr, c.data, c.number);
    }
    // The scope must open before the context is built and stay open during its constructor, since
    // that is where the fetch attributes are turned into inputs.
    const Gcn::ScopedFetchShaderSnapshot scope(stage.snapshot);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
    EXPECT_FALSE(ctx.input_params[7].id) << "no attribute, no input";
    const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::Vertex);
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    for (const Case& c : cases) {
        const AttributeInfo& attr = ctx.input_params[c.semantic];
        ASSERT_TRUE(attr.id) << c.name;
        // Four components are expected whatever the data format holds, so even Format32 and
        // Format8 are declared as vectors of four.
        EXPECT_EQ(attr.num_components, 4u);
        EXPECT_FALSE(attr.is_array || attr.is_loaded);
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        EXPECT_EQ(attr.is_integer, std::string{c.type} != "f32vec4") << c.name;
        // The newline ends the number, so that a search for location 3 cannot be satisfied by
        // location 31.
        EXPECT_NE(text.find(fmt::format("OpDecorate %{} Location {}\n", c.name, c.semantic)), std::string::npos)
            << c.name << "\n" << text;
        EXPECT_NE(text.find(fmt::format("%{} = OpVariable %_ptr_Input_{}_id Input", c.name, c.type)),
                  std::string::npos)
            << c.name;
    }
}

// Semantic 32 is one past the last accepted index, 31. Unlike surplus fragment interpolants, which
// are left out quietly, it has to end the compile with an assertion.
TEST(SpirvInterfacesTest, FetchAttributeBeyondTheParameterTableStopsTheCompile) {
    FetchingVertexStage stage;
    stage.Add(32, 0, AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float);
    const Gcn::ScopedFetchShaderSnapshot scope(stage.snapshot);
    ExpectCompileFailure(FailInCompile([&] {
                             EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.bindings);
                         }),
                         "spirv_emit_context_interfaces.cpp", "DefineInputs", "Assertion Failed!");
}

TEST(SpirvInterfacesTest, FragmentStageReadsTwoInterpolantsOnTheDevice) {
    const std::vector<u32> vertex = SpirvTest::CoveringTriangle(0.0f);
    ASSERT_EQ(SpirvTest::Validate(vertex), "");

    // The first interpolant is smooth and the second flat, so the run covers an interpolated value
    // and one passed through unchanged.
    const Interpolant interpolants[]{{false, false, 1, 0}, {false, true, 4, 0}};
    FragmentStage fs_stage(interpolants);
    SetStore(fs_stage.info, IR::Attribute::RenderTarget0);
    EmitContext fs(fs_stage.profile, fs_stage.runtime_info, fs_stage.info, fs_stage.bindings);
    // The body packs two components of each interpolant into one colour, so a single render target
    // shows both: x and y of the first, then components 0 and 3 of the second.
    const std::vector<u32> fragment = FinishModule(fs, spv::ExecutionModel::Fragment, [](EmitContext& c) {
        const Id a0 = c.OpLoad(c.F32[4], c.input_params[0].id);
        const Id a1 = c.OpLoad(c.F32[4], c.input_params[1].id);
        const Id color = c.OpCompositeConstruct(c.F32[4], c.OpCompositeExtract(c.F32[1], a0, 0),
                                                c.OpCompositeExtract(c.F32[1], a0, 1),
                                                c.OpCompositeExtract(c.F32[1], a1, 0),
                                                c.OpCompositeExtract(c.F32[1], a1, 3));
        // NumParams is the slot of colour target 0, which exists only because RenderTarget0 was
        // marked as stored above.
        c.OpStore(c.output_params[NumParams].id, color);
    });
    ASSERT_EQ(SpirvTest::Validate(fragment), "");

    const SpirvTest::FragmentRun run = SpirvTest::RunFragment(vertex, fragment, 4, 4);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.pixels.size(), 16u);
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            const std::array<u32, 4>& pixel = run.pixels[y * 4 + x];
            // The first two channels should hold the pixel centre mapped to -1..1 over four
            // pixels: x = 0 gives 0.5 / 2 - 1 = -0.75 and x = 3 gives 0.75. Interpolation may
            // round, hence the tolerance.
            EXPECT_NEAR(std::bit_cast<f32>(pixel[0]), (x + 0.5f) / 2.0f - 1.0f, 1e-5f) << x << "," << y;
            EXPECT_NEAR(std::bit_cast<f32>(pixel[1]), (y + 0.5f) / 2.0f - 1.0f, 1e-5f) << x << "," << y;
            // A flat input takes one vertex's value without arithmetic, so these two channels are
            // compared exactly.
            EXPECT_EQ(std::bit_cast<f32>(pixel[2]), 0.25f);
            EXPECT_EQ(std::bit_cast<f32>(pixel[3]), 1.0f);
        }
    }
}

} // namespace emit_context_interfaces
} // namespace
