/*
 * Checks the two inputs that decide which compiled shader a draw can use: runtime information
 * decoded from register state, and the specialization key compared between permutations. The
 * fixture tests write raw register words, build one stage into a shared selection and read the
 * decoded fields back. The key tests mostly fill a Shader::Info by hand with inline descriptors
 * and compare the resulting keys; one geometry test feeds built runtime information into keys.
 * Registers and selection persist within a test, so the order of writes and builds matters there.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_runtime.h"
#include "pipeline_key_fixture.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Vulkan::Test {
namespace {

using AmdGpu::Reg;
using Shader::HwStage;
using Shader::SwStage;

constexpr u32 kPaClVsOutCntl = 0xA207;
constexpr u32 kVgtGsInstanceCnt = 0xA2E4;
constexpr u32 kVgtTfParam = 0xA2DB;
constexpr u32 kSpiPsInputEna = 0xA1B3;
constexpr u32 kSpiPsInputAddr = 0xA1B4;
constexpr u32 kSpiPsInControl = 0xA1B6;
constexpr u32 kPaScAaConfig = 0xA2F8;

// Sets the global MSAA switch for one scope and restores the earlier value on exit, so neither a
// failed ASSERT nor a loop iteration carries the setting into the next case.
class NoMsaa {
public:
    explicit NoMsaa(bool on) : saved{AmdGpu::no_msaa} { AmdGpu::no_msaa = on; }
    ~NoMsaa() { AmdGpu::no_msaa = saved; }

private:
    bool saved;
};

// Adds a builder to the key fixture and records each program handed to the dump callback as dword
// count and hash. The callback captures this, so the builder must not outlive the fixture.
class RuntimeInfoFixture : public KeyFixture {
public:
    RuntimeInfoFixture()
        : builder{RuntimeInfoDevice{}, [this](std::span<const u32> code, u64 hash) {
                      dumped.push_back({code.size(), hash});
                  }} {}

    // Builds into the fixture's selection and returns a reference, so a test reads what it needs
    // before building the same stage again.
    Shader::RuntimeInfo& Build(HwStage hw, SwStage s) { return builder.BuildRuntimeInfo(selection, hw, s); }

    RuntimeInfoBuilder builder;
    std::vector<std::pair<std::size_t, u64>> dumped;
};

// ---- Runtime information ------------------------------------------------------

TEST_F(RuntimeInfoFixture, PositionExportMap) {
    using O = Shader::Output;
    // Bits 22 and 23 each enable a vector of four distances, bit 21 the miscellaneous vector. In
    // the second row edge flag (17) and cut flag (25) both claim component y and the edge flag
    // wins; the third row drops bit 17, so the cut flag gets y. In the fourth, bit 13 is 8 + 5,
    // cull distance 5, component 1 of the second vector, which still fills output 0 because no
    // earlier vector is enabled.
    struct {
        u32 cntl;
        u32 num_outputs;
        Shader::OutputMap first;
    } const cases[] = {
        {(1u << 22) | 1u, 1, {O::ClipDist0, O::None, O::None, O::None}},
        {(1u << 21) | (1u << 17) | (1u << 25), 1, {O::None, O::EdgeFlag, O::None, O::None}},
        {(1u << 21) | (1u << 25) | (1u << 16), 1, {O::PointSize, O::GsCutFlag, O::None, O::None}},
        {(1u << 23) | (1u << 13), 1, {O::None, O::CullDist5, O::None, O::None}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cntl);
        regs.reg_array[kPaClVsOutCntl] = c.cntl;
        const auto& vs = Build(HwStage::Vertex, SwStage::Vertex).vs_info;
        EXPECT_EQ(vs.num_outputs, c.num_outputs);
        EXPECT_EQ(vs.outputs[0], c.first);
    }
}

TEST_F(RuntimeInfoFixture, GeometryInvocationsAndCopyShader) {
    // The count sits from bit 2 up and zero is raised to one: 0x0D >> 2 is 3, while 0x03 >> 2 is 0
    // and gives 1. 0x0A >> 2 is 2 with bit 0 clear, so that bit does not gate the count.
    struct {
        u32 reg;
        u32 invocations;
    } const cases[] = {{0x0D, 3}, {0x03, 1}, {0x00, 1}, {0x0A, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        regs.reg_array[kVgtGsInstanceCnt] = c.reg;
        const auto& gs = Build(HwStage::Geometry, SwStage::Geometry).gs_info;
        EXPECT_EQ(gs.num_invocations, c.invocations);
        EXPECT_EQ(gs.copy_hash, kVsHash);
        EXPECT_EQ(gs.copy_code_dwords, 8u);
        EXPECT_EQ(gs.copy_code_address, vs.Address());
    }
    // The callback runs on every geometry build, even for an unchanged program: four rows, four
    // entries.
    EXPECT_EQ(dumped.size(), 4u);
    EXPECT_EQ(dumped[0], (std::pair<std::size_t, u64>{8, kVsHash}));
}

TEST_F(RuntimeInfoFixture, AllocatedVgprs) {
    AmdGpu::ComputeProgram cs{};
    // A stored 3 means (3 + 1) * 4 = 16 registers.
    cs.rsrc1.num_vgprs = 3;
    // Only the low 16 bits are the group size, so 0x10001 must come out as 1.
    cs.num_thread = {64, 2, 0x10001};
    cs.rsrc2.tgid_y_en = 1;
    builder.SetComputeProgram(&cs);
    const auto& compute = Build(HwStage::Compute, SwStage::Compute);
    // Units of 4, minus 1, as in the other stages.
    EXPECT_EQ(compute.num_allocated_vgprs, 16u);
    EXPECT_EQ(compute.cs_info.workgroup_size, (std::array<u32, 3>{64, 2, 1}));
    EXPECT_EQ(compute.cs_info.tgid_enable, (std::array<bool, 3>{false, true, false}));

    regs.Get<Reg::SPI_SHADER_PGM_LO>(0).rsrc1.num_vgprs = 3;
    regs.Get<Reg::SPI_SHADER_PGM_LO>(0).rsrc2.user_sgpr = 5;
    const auto& pixel = Build(HwStage::Fragment, SwStage::Fragment);
    EXPECT_EQ(pixel.num_allocated_vgprs, 16u);
    EXPECT_EQ(pixel.num_user_data, 5u);
    regs.Get<Reg::SPI_SHADER_PGM_LO>(u32(HwStage::Vertex)).rsrc1.num_vgprs = 3;
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex).num_allocated_vgprs, 16u);
}

TEST_F(RuntimeInfoFixture, VertexShaderAsTessellationEvaluationHasBothParts) {
    regs.Get<Reg::VGT_SHADER_STAGES_EN>().raw = 0x45;
    regs.reg_array[kPaClVsOutCntl] = (1u << 22) | 1u;
    regs.reg_array[kVgtTfParam] = (3u << 5) | (2u << 2) | 1u;
    // The hardware stage calls for vs_info and the software stage for tes_info; one build has to
    // fill both without either overwriting the other.
    const auto& info = Build(HwStage::Vertex, SwStage::TessellationEval);
    EXPECT_EQ(info.stage, HwStage::Vertex);
    EXPECT_EQ(info.l_stage, SwStage::TessellationEval);
    EXPECT_EQ(info.vs_info.num_outputs, 1u);
    EXPECT_EQ(info.tes_info.tess_topology, 3u);
    EXPECT_EQ(info.tes_info.tess_partitioning, 2u);
    EXPECT_EQ(info.tes_info.tess_type, 1u);
}

// One page below 2^40, where guest buffer addresses lie.
struct LowPage {
    LowPage() : words(static_cast<u32*>(FakeRuntime::MapLowPages(Size()))) {}
    ~LowPage() {
        if (words != nullptr) {
            munmap(words, Size());
        }
    }
    static std::size_t Size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    u64 Address(std::size_t dword) const { return reinterpret_cast<u64>(words + dword); }
    u32* words = nullptr;
};

// The local stage's stride is word 0 of the hull stage's constants, read as
// the cache reads them; when they cannot be read the selection says so and
// the stride is not left from an earlier draw.
TEST_F(RuntimeInfoFixture, LocalStageStrideFromTheHullConstants) {
    // Has to precede the Faulting case, whose access to an unmapped address must end as a failed
    // read and let the test go on.
    FakeRuntime::CatchGuardedFaults();
    LowPage page;
    ASSERT_NE(page.words, nullptr);
    // Constants at dword 64 of the page; a table at dword 0 holding their
    // descriptor at its dword 2.
    const std::array<u32, 9> constants{48, 32, 7, 96, 0, 0, 0, 0, 0};
    std::memcpy(page.words + 64, constants.data(), sizeof(constants));
    page.words[2] = u32(page.Address(64));
    page.words[3] = u32(page.Address(64) >> 32) | 0xAB00u; // above bit 40: masked off
    RuntimeInfoBuilder reading{RuntimeInfoDevice{}, {}, ReadTessConstantWords};

    enum class Where { Unrecorded, UserData, Table, Faulting, NoHull };
    // The order matters: Unrecorded follows UserData and Faulting follows Table, so a stride of 48
    // kept from the successful case before would fail the check for 0.
    struct {
        Where where;
        bool read;
    } const cases[] = {
        {Where::UserData, true}, {Where::Unrecorded, false}, {Where::Table, true},
        {Where::Faulting, false}, {Where::NoHull, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.where));
        std::array<u32, 16> ud{};
        // hull is given ud while it is still zero and the switch fills it afterwards, so the test
        // relies on hull referring to this array.
        Shader::Info hull{HwStage::Hull, SwStage::TessellationControl, 0x11, 0, ud};
        switch (c.where) {
        case Where::Unrecorded:
            break;
        case Where::UserData:
            hull.tess_consts_dw = 4;
            ud[4] = u32(page.Address(64));
            ud[5] = u32(page.Address(64) >> 32);
            break;
        case Where::Table:
            // One step more than UserData: user data 6 and 7 point at the table, and dword 2 of
            // the table holds the address of the constants.
            hull.tess_consts_ptr_base = 6;
            hull.tess_consts_dw = 2;
            ud[6] = u32(page.Address(0));
            ud[7] = u32(page.Address(0) >> 32);
            break;
        case Where::Faulting:
        case Where::NoHull:
            // Both cases record a location at user data dword 0; for NoHull the selection then
            // gets a null hull, so there is no stage to take it from.
            hull.tess_consts_dw = 0;
            ud[0] = 0x1000; // a page no process maps
            break;
        }
        selection.infos[u32(SwStage::TessellationControl)] = c.where == Where::NoHull ? nullptr : &hull;
        const auto& info = reading.BuildRuntimeInfo(selection, HwStage::Local, SwStage::Vertex);
        EXPECT_EQ(selection.tess_constants_unread, !c.read);
        EXPECT_EQ(info.ls_info.ls_stride, c.read ? 48u : 0u);
    }
    // Other stages do not read them and clear the mark.
    (void)reading.BuildRuntimeInfo(selection, HwStage::Vertex, SwStage::Vertex);
    EXPECT_FALSE(selection.tess_constants_unread);
}

TEST_F(RuntimeInfoFixture, SampleCoverageSamples) {
    regs.reg_array[kSpiPsInputEna] = 1u << 14;
    regs.reg_array[kSpiPsInputAddr] = 1u << 14;
    // The register holds an exponent: 2 gives 1 << 2 = 4 samples. The MSAA switch is read during
    // the build, so the second one gives 1 from unchanged registers.
    regs.reg_array[kPaScAaConfig] = 2;
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).fs_info.num_samples, 4);
    NoMsaa off{true};
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).fs_info.num_samples, 1);
}

TEST_F(RuntimeInfoFixture, InterpolantCountIsClampedAndKeepsTheColourBuffers) {
    // 40 is more than the 32 slots filled below. Without the clamp the fill would run past
    // inputs[31], which is why the colour buffers are compared too.
    regs.reg_array[kSpiPsInControl] = 40;
    for (u32 i = 0; i < 32; ++i) {
        regs.reg_array[0xA191 + i] = (1u << 10) | i;
    }
    selection.key.color_targets[0].data_format = 10;
    selection.key.color_targets[7].swizzle_a = 7;
    const auto& fs = Build(HwStage::Fragment, SwStage::Fragment).fs_info;
    EXPECT_EQ(fs.num_inputs, 32u);
    EXPECT_EQ(fs.inputs[31].param_index, 31);
    EXPECT_EQ(fs.inputs[31].is_flat, 1);
    const auto& bytes = selection.runtime_infos[0];
    // The comparison uses byte offset 204, so it also pins the structure's layout: a field added
    // before the colour buffers makes it fail.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const u8*>(&bytes) + 204, selection.key.color_targets.data(), 64), 0);
}

TEST_F(RuntimeInfoFixture, DrawWithoutPixelShaderGetsItsOwnFragmentInfo) {
    auto keys = Builder();
    keys.SetRuntimeInfoBuilder(&builder);
    regs.reg_array[kSpiPsInputEna] = 0x2;
    ASSERT_TRUE(keys.RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.runtime_infos[0].fs_info.ps_input_ena, 0x2u);

    // A zero program address means no pixel shader. The input mask also changes, from 0x2 to 0x5,
    // so fragment information left from the first refresh would be noticed.
    regs.Get<Reg::SPI_SHADER_PGM_LO>(0).address_lo = 0;
    regs.Get<Reg::SPI_SHADER_PGM_LO>(0).address_hi = 0;
    regs.reg_array[kSpiPsInputEna] = 0x5;
    ASSERT_TRUE(keys.RefreshGraphicsKey(selection));
    EXPECT_EQ(selection.infos[0], nullptr);
    EXPECT_EQ(selection.runtime_infos[0].fs_info.ps_input_ena, 0x5u);
}

// ---- Permutation keys ---------------------------------------------------------

AmdGpu::Buffer Buffer(u32 num_records, u32 data_format = 14, u32 num_format = 7) {
    AmdGpu::Buffer b{};
    b.base_address = 0x10000;
    b.stride = 16;
    b.num_records = num_records;
    b.data_format = data_format;
    b.num_format = num_format;
    return b;
}

// Puts the descriptor into the resource itself, so a key can be made without user data or guest
// memory.
Shader::BufferResource BufferOf(const AmdGpu::Buffer& sharp, bool formatted = false) {
    Shader::BufferResource r;
    std::memcpy(r.inline_sharp.data(), &sharp, sizeof(sharp));
    r.is_formatted = formatted;
    return r;
}

Shader::ImageResource ImageOf(u32 type, bool is_array, u32 base_level = 0, u32 last_level = 0) {
    AmdGpu::Image image{};
    image.base_address = 0x100;
    image.data_format = 10;
    image.type = type;
    image.base_level = base_level;
    image.last_level = last_level;
    Shader::ImageResource r;
    std::memcpy(r.inline_sharp.data(), &image, sizeof(image));
    r.is_array = is_array;
    return r;
}

// The key has a pointer to the info but its own copy of the runtime information, so info has to
// stay alive while keys are compared and runtime_info may be a temporary.
Shader::StageSpecialization Key(const Shader::Info& info, Shader::Backend::Bindings bindings = {},
                                const Shader::RuntimeInfo& runtime_info = Shader::RuntimeInfo{}) {
    return Shader::StageSpecialization{info, runtime_info, Shader::Profile{}, bindings};
}

TEST(StageSpecialization, UnboundBufferKeepsAZeroEntry) {
    Shader::Info a;
    a.buffers.push_back(BufferOf(Buffer(0, 14), true));
    a.buffers.push_back(BufferOf(Buffer(4, 10, 0), true));
    Shader::Info b = a;
    // The format differs from the one in a, but with no records both entries stay zero and the
    // keys are equal.
    b.buffers[0] = BufferOf(Buffer(0, 4, 4), true);
    const auto ka = Key(a);
    EXPECT_FALSE(ka.bitset.test(0));
    EXPECT_TRUE(ka.bitset.test(1));
    using Bytes = std::array<u8, 12>;
    EXPECT_EQ(std::bit_cast<Bytes>(ka.buffers[0]), Bytes{});
    EXPECT_EQ(ka.buffers[1].stride, 16u);
    EXPECT_EQ(ka.buffers[1].data_format, 10u);
    EXPECT_TRUE(ka == Key(b));

    Shader::Info c = a;
    c.buffers[1] = BufferOf(Buffer(4, 10, 1), true);
    EXPECT_FALSE(ka == Key(c));
}

TEST(StageSpecialization, ImageViewTypes) {
    // An array image (13 or 15) that the shader does not address as an array gets the single-layer
    // view, 9 or 14. With MSAA off, 15 becomes 13 or 9 by the same rule. A cube becomes an array
    // view, 13, and needs is_cube because the view type alone cannot tell it from a real array.
    struct {
        const char* name;
        u32 type;
        bool is_array;
        bool no_msaa;
        u64 view_type;
        bool is_cube;
    } const cases[] = {
        {"2D array without array addressing", 13, false, false, 9, false},
        {"2D array", 13, true, false, 13, false},
        {"cube", 11, false, false, 13, true},
        {"MSAA array used as array, MSAA off", 15, true, true, 13, false},
        {"MSAA array, MSAA off", 15, false, true, 9, false},
        {"MSAA array without array addressing", 15, false, false, 14, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoMsaa msaa{c.no_msaa};
        Shader::Info info;
        info.images.push_back(ImageOf(c.type, c.is_array));
        const auto key = Key(info);
        EXPECT_EQ(key.images[0].view_type, c.view_type);
        EXPECT_EQ(key.images[0].is_cube, c.is_cube);
        EXPECT_TRUE(key.bitset.test(0));
    }
}

TEST(StageSpecialization, MipLevelsOfAPerMipImage) {
    Shader::Info info;
    // Levels 2 to 5 inclusive make 5 - 2 + 1 = 4; without dynamic mip storage the same descriptor
    // counts as one level.
    info.images.push_back(ImageOf(9, false, 2, 5)).mip_storage = Shader::MipStorage::Dynamic;
    info.images.push_back(ImageOf(9, false, 2, 5));
    const auto key = Key(info);
    EXPECT_EQ(key.images[0].mip_levels, 4u);
    EXPECT_EQ(key.images[1].mip_levels, 1u);
}

TEST(StageSpecialization, TessellationConstantsLandInTheRuntimeInfoCopy) {
    Shader::Info info;
    info.l_stage = SwStage::TessellationControl;
    Shader::RuntimeInfo runtime_info{HwStage::Hull};
    runtime_info.l_stage = SwStage::TessellationControl;
    // Distinct words show where each one lands: word 1 (22) at byte 36, word 0 (11) at 56, word 3
    // (44) at 60.
    const Shader::SpecializationSources sources{.tess_constants = std::array<u32, 4>{11, 22, 33, 44}};
    const Shader::StageSpecialization key{info, runtime_info, Shader::Profile{}, {}, sources};
    const u8* bytes = reinterpret_cast<const u8*>(&key.runtime_info);
    u32 word;
    std::memcpy(&word, bytes + 36, 4);
    EXPECT_EQ(word, 22u);
    std::memcpy(&word, bytes + 56, 4);
    EXPECT_EQ(word, 11u);
    std::memcpy(&word, bytes + 60, 4);
    EXPECT_EQ(word, 44u);
}

TEST_F(RuntimeInfoFixture, GeometryInvocationsSplitPermutations) {
    Shader::Info gs_info;
    gs_info.l_stage = SwStage::Geometry;
    // Each call rebuilds into the same selection, so the keys can differ only because each holds
    // its own copy. 0x09 >> 2 is 2 and 0x0D >> 2 is 3, while 0x00 and 0x03 both come out as 1.
    const auto key_for = [&](u32 instance_cnt) {
        regs.reg_array[kVgtGsInstanceCnt] = instance_cnt;
        return Key(gs_info, {}, Build(HwStage::Geometry, SwStage::Geometry));
    };
    EXPECT_FALSE(key_for(0x09) == key_for(0x0D)); // 2 and 3 invocations
    EXPECT_TRUE(key_for(0x00) == key_for(0x03));
}

TEST(StageSpecialization, NullInfoEqualsNothing) {
    Shader::Info info;
    auto key = Key(info);
    EXPECT_TRUE(key == key);
    // Without an info the comparison fails whatever else matches, even for a key against itself.
    key.info = nullptr;
    EXPECT_FALSE(key == key);
    EXPECT_FALSE(key == Key(info));
}

TEST(StageSpecialization, BufferTheOtherKeyDoesNotBindIsNotCompared) {
    Shader::Info bound;
    bound.buffers.push_back(BufferOf(Buffer(4, 10, 0), true));
    bound.buffers.push_back(BufferOf(Buffer(4, 14, 7), true));
    Shader::Info unbound = bound;
    unbound.buffers[0] = BufferOf(Buffer(0), true);
    // The candidate binds buffer 0; the compiled key does not, so only
    // buffer 1 matters.
    EXPECT_TRUE(Key(bound) == Key(unbound));
    // Equality is not symmetric: the right-hand key's bound set decides what is compared, so with
    // the operands swapped buffer 0 counts and differs.
    EXPECT_FALSE(Key(unbound) == Key(bound));
}

TEST(StageSpecialization, BindingsMatterForStagesThatDeclareOrReadAnything) {
    Shader::Info reads_user_data;
    reads_user_data.ud_mask = 0x1;
    const Shader::Backend::Bindings at_zero{};
    const Shader::Backend::Bindings later{3, 1, 2};
    EXPECT_FALSE(Key(reads_user_data, at_zero) == Key(reads_user_data, later));

    Shader::Info declares_unbound;
    // A buffer with no records still takes up a binding, so the starting offsets matter although
    // its bit is clear.
    declares_unbound.buffers.push_back(BufferOf(Buffer(0)));
    EXPECT_FALSE(Key(declares_unbound, at_zero) == Key(declares_unbound, later));

    Shader::Info nothing;
    EXPECT_TRUE(Key(nothing, at_zero) == Key(nothing, later));
}

TEST(StageSpecialization, SnormNzWithoutConversionRefusesTheStage) {
    Shader::Info info;
    info.pgm_hash = 0x77;
    info.buffers.push_back(BufferOf(Buffer(4, 4, 6), true)); // Format32, SnormNz
    bool first = true, second = true;
    // Both keys of the stage must be refused, while the message may appear only once in the log.
    const std::string log = Captured([&] {
        first = Key(info).Resolvable();
        second = Key(info).Resolvable();
    });
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(Count(log, "data_fmt = 4"), 1u) << log;

    Shader::Info fine;
    fine.buffers.push_back(BufferOf(Buffer(4, 10, 6), true)); // Format8_8_8_8
    const auto key = Key(fine);
    EXPECT_TRUE(key.Resolvable());
    EXPECT_EQ(key.buffers[0].num_conversion, 4u);
}

TEST(StageSpecialization, VertexAttributes) {
    Shader::Info info;
    info.l_stage = SwStage::Vertex;
    Shader::Gcn::FetchShaderData fetch;
    fetch.attributes = {{.semantic = 0, .index_vgpr = 0}, {.semantic = 1, .index_vgpr = 1},
                        {.semantic = 2, .index_vgpr = 3}};
    AmdGpu::Buffer a = Buffer(4, 8, 4);
    a.dst_sel_x = 4;
    a.dst_sel_y = 5;
    a.dst_sel_z = 6;
    a.dst_sel_w = 7;
    // One descriptor per attribute, in the same order. Both bound ones land in class 2 although
    // their number formats are 4 and 7.
    const std::array sharps{a, Buffer(4, 1, 7), Buffer(0)};
    Shader::RuntimeInfo runtime_info;
    runtime_info.vertex_info.step_rate_0 = 3;
    const Shader::SpecializationSources sources{.fetch = &fetch, .attribute_sharps = sharps};
    const Shader::StageSpecialization key{info, runtime_info, Shader::Profile{}, {}, sources};
    ASSERT_EQ(key.vs_attribs.size(), 3u);
    EXPECT_EQ(key.vs_attribs[0].num_class, 2);
    // Selectors 4 to 7 come back reversed for data format 8, so the key holds the remapped swizzle
    // and not the descriptor's.
    EXPECT_EQ(key.vs_attribs[0].dst_select, (std::array<u8, 4>{7, 6, 5, 4}));
    EXPECT_EQ(key.vs_attribs[1].step_rate, 3u);
    EXPECT_EQ(key.vs_attribs[1].num_class, 2);
    EXPECT_EQ(key.vs_attribs[2].step_rate, 0u); // unbound: left zero
}

} // namespace
} // namespace Vulkan::Test
