// Image patching: images and samplers bound once per distinct descriptor,
// the sample's address registers decoded for the image type, the cube face
// layout and storage selects of the guest emitted as IR, fmasks replaced by
// the identity map.
#include <bit>

#include "compile_failure.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/resources/resource_discovery.h"
#include "shader_recompiler/ir/passes/resources/resource_patching_images.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/amdgpu/resource.h"

namespace PassTest {
namespace {

using IR::Opcode;
using namespace Shader::Optimization;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

constexpr u32 TBase = 4;  // T# in user data 4 .. 11
constexpr u32 SBase = 0;  // S# in user data 0 .. 3
// The last four of the sixteen user-data dwords, clear of the first S# and the T#.
constexpr u32 S2Base = 12;

// The defaults describe a plain 2D image with channels in order. The tests use designated
// initialisers, which must follow declaration order, so moving a field here can break them.
struct TSharp {
    DataFormat data = DataFormat::Format8_8_8_8;
    NumberFormat number = NumberFormat::Unorm;
    ImageType type = ImageType::Color2D;
    // 4 to 7 pick the red, green, blue and alpha channels; 1 is the constant one, as in
    // StorageSelectsFollowTheDataFormat.
    std::array<u32, 4> selects{4, 5, 6, 7};
    u32 raw_data = 0; // a data format outside the named table when set
};

// Packs the fields into the eight dwords of a T#. Fields not set here stay zero.
std::array<u32, 8> Words(const TSharp& t) {
    AmdGpu::Image image{};
    // raw_data wins over data when it is not zero, so format 0 can be given through data alone.
    image.data_format = t.raw_data != 0 ? t.raw_data : static_cast<u32>(t.data);
    image.num_format = static_cast<u32>(t.number);
    // The raw field value, which FmaskIsTheIdentityMap expects to find again as 63.
    image.width = 63;
    image.height = 31;
    image.dst_sel_x = t.selects[0];
    image.dst_sel_y = t.selects[1];
    image.dst_sel_z = t.selects[2];
    image.dst_sel_w = t.selects[3];
    image.type = static_cast<u32>(t.type);
    // Compiles only while AmdGpu::Image is exactly 32 bytes and trivially copyable.
    return std::bit_cast<std::array<u32, 8>>(image);
}

// A one-block program with one T# and two S# in its user data. The constructor fills in the
// descriptors, the emit methods add accesses, and Patch closes the block and runs the passes, so
// it is called once and last.
struct ImageProgram {
    // The two sampler arguments are dword 0 of the S# at SBase and of the one at S2Base; their
    // other dwords remain zero.
    explicit ImageProgram(const TSharp& t = {}, u32 sampler0 = 0, u32 sampler0_b = 0) {
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
        b.info.flattened_ud_buf.assign(16, 0);
        const std::array<u32, 8> words = Words(t);
        for (u32 i = 0; i < 8; ++i) {
            b.info.flattened_ud_buf[TBase + i] = words[i];
        }
        b.info.flattened_ud_buf[SBase] = sampler0;
        b.info.flattened_ud_buf[S2Base] = sampler0_b;
    }
    IR::U32 Ud(u32 reg) { return ir.GetUserData(static_cast<IR::ScalarReg>(reg)); }
    IR::Value Quad(u32 base) { return ir.CompositeConstruct(Ud(base), Ud(base + 1), Ud(base + 2), Ud(base + 3)); }
    // Emits new user-data reads on each call, so accesses that share an entry do so because their
    // descriptors are equal, not because they use the same instruction.
    IR::Value Handle() { return ir.ImageHandle(Quad(TBase), Quad(TBase + 4)); }
    // A sample with the address components a (missing ones 0.0), its first
    // component exported.
    IR::Inst* Sample(u32 flags, std::vector<f32> a = {}, u32 sampler = SBase) {
        // Three vectors of four and one scalar make 13 address components. A longer list would be
        // cut off without notice.
        a.resize(13, 0.0f);
        const auto v = [&](u32 i) { return ir.CompositeConstruct(ir.Imm32(a[i]), ir.Imm32(a[i + 1]), ir.Imm32(a[i + 2]),
                                                                 ir.Imm32(a[i + 3])); };
        const IR::Value result = ir.ImageSampleRaw(Handle(), Quad(sampler), v(0), v(4), v(8), ir.Imm32(a[12]),
                                                   IR::TextureInstInfo{.raw = flags});
        // The export gives the sample a use, and lets Exported find what has replaced it after
        // patching.
        Use(result);
        return result.InstRef();
    }
    IR::Value Coords(u32 x = 1, u32 y = 2) {
        return ir.CompositeConstruct(ir.Imm32(x), ir.Imm32(y), ir.Imm32(0u), ir.Imm32(0u));
    }
    IR::Inst* Read(u32 flags = 0) {
        const IR::Value result = ir.ImageRead(Handle(), Coords(), {}, {}, IR::TextureInstInfo{.raw = flags});
        Use(result);
        return result.InstRef();
    }
    void Write(const IR::Value& value, u32 flags = 0) {
        ir.ImageWrite(Handle(), Coords(), {}, {}, value, IR::TextureInstInfo{.raw = flags});
    }
    // The width is an integer, so it is bit-cast for the export. That puts one more instruction
    // between the export and the result than Use does.
    IR::Inst* QueryDimensions() {
        const IR::Value result = ir.ImageQueryDimension(Handle(), ir.Imm32(0u), ir.Imm1(false), {});
        // The counter is shared with Use, so exports are numbered in the order in which samples,
        // reads and queries were emitted. Writes export nothing.
        ir.SetAttribute(IR::Attribute::Param0 + static_cast<int>(uses++),
                        ir.BitCast<IR::F32, IR::U32>(IR::U32{ir.CompositeExtract(result, 0)}), 0);
        return result.InstRef();
    }
    void Use(const IR::Value& result) {
        ir.SetAttribute(IR::Attribute::Param0 + static_cast<int>(uses++), IR::F32{ir.CompositeExtract(result, 0)}, 0);
    }
    // One discovery serves both patching passes, which run on the same records, buffers first and
    // then images. A final check makes sure the rewritten IR is still well formed.
    void Patch() {
        b.Code(entry);
        b.Return();
        b.Seal();
        const ResourceDiscoveries records = ResourceDiscoverPass(b.program, profile);
        ResourcePatchingPass(b.info, records, profile);
        ResourcePatchingImagesPass(b.info, records, profile);
        EXPECT_EQ(IR::FindProgramFault(b.program), "");
    }
    // The instructions of an opcode, in block order.
    std::vector<IR::Inst*> All(Opcode op) {
        std::vector<IR::Inst*> found;
        for (IR::Inst& inst : *entry) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
        return found;
    }
    // What the n-th export reads.
    IR::Value Exported(u32 n) {
        u32 seen = 0;
        for (IR::Inst& inst : *entry) {
            // The counter moves on exports alone, because the opcode test comes first and cuts the
            // condition short. With n or fewer exports, the empty value below is returned.
            if (inst.GetOpcode() == Opcode::SetAttribute && seen++ == n) {
                return inst.Arg(1);
            }
        }
        return {};
    }

    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
    Shader::Profile profile;
    u32 uses = 0;
};

TEST(ImagePatching, SampleAndWriteShareOneWrittenEntry) {
    ImageProgram p;
    p.Sample(0);
    p.Write(p.ir.CompositeConstruct(p.ir.Imm32(1.0f), p.ir.Imm32(2.0f), p.ir.Imm32(3.0f), p.ir.Imm32(4.0f)));
    p.Patch();
    ASSERT_EQ(p.b.info.images.size(), 1u);
    const Shader::ImageResource& image = p.b.info.images[0];
    // The entry comes from the sample, and the later write adds its flags to it. Both instructions
    // then carry index 0.
    EXPECT_TRUE(image.is_written);
    EXPECT_TRUE(image.is_texel_access);
    EXPECT_EQ(image.sharp_mask, 0xFF);
    EXPECT_EQ(image.sharp_dw[0], TBase);
    ASSERT_EQ(p.b.info.samplers.size(), 1u);
    ASSERT_EQ(p.All(Opcode::ImageSampleImplicitLod).size(), 1u);
    EXPECT_EQ(p.All(Opcode::ImageSampleImplicitLod)[0]->Arg(0), IR::Value{u32{0}});
    EXPECT_EQ(p.All(Opcode::ImageWrite)[0]->Arg(0), IR::Value{u32{0}});
    // No raw sample may remain; the pass replaces it with a decoded one.
    EXPECT_EQ(p.All(Opcode::ImageSampleRaw).size(), 0u);
}

TEST(ImagePatching, ArrayFlagOrMipFallbackSplitsTheEntry) {
    ImageProgram p;
    // Bit 9 is set on the sample and not on the write. The T# is the same, yet the accesses need
    // separate entries, and just the second is marked as written.
    p.Sample(1u << 9);
    p.Write(p.ir.CompositeConstruct(p.ir.Imm32(1.0f), p.ir.Imm32(2.0f), p.ir.Imm32(3.0f), p.ir.Imm32(4.0f)));
    p.Patch();
    ASSERT_EQ(p.b.info.images.size(), 2u);
    EXPECT_FALSE(p.b.info.images[0].is_written);
    EXPECT_TRUE(p.b.info.images[1].is_written);
}

TEST(ImagePatching, TwoSamplersGiveTheirArgumentValues) {
    // The samplers differ both in register and in content, while the image is the same for both
    // samples.
    ImageProgram p{{}, 0x11, 0x22};
    p.Sample(0, {}, SBase);
    p.Sample(0, {}, S2Base);
    p.Patch();
    EXPECT_EQ(p.b.info.images.size(), 1u);
    ASSERT_EQ(p.b.info.samplers.size(), 2u);
    EXPECT_EQ(p.b.info.samplers[1].sharp_dw[0], S2Base);
    const auto samples = p.All(Opcode::ImageSampleImplicitLod);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0]->Arg(0), IR::Value{u32{0}});
    // The argument packs two indices: sampler 1 in the upper 16 bits and image 0 in the lower, so
    // 1 << 16 = 65536.
    EXPECT_EQ(samples[1]->Arg(0), IR::Value{u32{65536}});
}

// Runs the arithmetic the pass emitted and returns the lanes-0 components of
// `value`.
std::vector<f32> EvaluateArithmetic(IR::Block& block, const IR::Value& value, u32 count) {
    std::vector<IR::Inst*> insts;
    for (IR::Inst& inst : block) {
        const std::string_view name = IR::NameOf(inst.GetOpcode());
        // Instructions are picked by name prefix, since the evaluator is to run arithmetic and not
        // samples or user-data reads. A value that depends on an opcode outside these prefixes
        // can't be computed this way.
        if (name.starts_with("FP") || name.starts_with("CompositeConstructF") || name.starts_with("Convert")) {
            insts.push_back(&inst);
        }
    }
    WaveState state;
    ShaderTest::WaveEvaluator wave{state};
    wave.Run(insts);
    std::vector<f32> out;
    for (u32 i = 0; i < count; ++i) {
        // Takes lane 0 of the result; the components are stored as raw bits. The value must be an
        // instruction, not an immediate.
        out.push_back(std::bit_cast<f32>(wave.Result(value.InstRef())[0].c[i]));
    }
    return out;
}

TEST(ImagePatching, CubeFaceNineReadsLayerSeven) {
    ImageProgram p{{.type = ImageType::Cube}};
    // The guest leaves 8 layers per cube and the host 6: 9 = 1 * 8 + 1 becomes 1 * 6 + 1 = 7. The
    // face coordinates are shifted down by 1, from 1.5 to 0.5.
    p.Sample(0, {1.5f, 1.5f, 9.0f});
    p.Patch();
    const auto samples = p.All(Opcode::ImageSampleImplicitLod);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(EvaluateArithmetic(*p.entry, samples[0]->Arg(1), 3), (std::vector<f32>{0.5f, 0.5f, 7.0f}));
}

TEST(ImagePatching, ForcedUnnormalizedDividesByTheSize) {
    // Bit 15 of sampler dword 0 asks for unnormalised coordinates. The pass has to divide them by
    // the image size, which is why one size query appears.
    ImageProgram p{{}, 1u << 15};
    p.Sample(0, {32.0f, 8.0f});
    p.Patch();
    EXPECT_EQ(p.All(Opcode::ImageQueryDimensions).size(), 1u);
    const auto samples = p.All(Opcode::ImageSampleImplicitLod);
    ASSERT_EQ(samples.size(), 1u);
    // The size query itself cannot be evaluated: check the division's form.
    const IR::Inst* const coords = samples[0]->Arg(1).InstRef();
    ASSERT_EQ(coords->GetOpcode(), Opcode::CompositeConstructF32x2);
    EXPECT_EQ(coords->Arg(0).InstRef()->GetOpcode(), Opcode::FPDiv32);
    // The coordinate has to be the dividend; swapped operands would still show an FPDiv32.
    EXPECT_EQ(coords->Arg(0).InstRef()->Arg(0), IR::Value{32.0f});
}

TEST(ImagePatching, MultisampledImageIsFetchedWithoutSizeQuery) {
    // A global switch, set here so that the image is really treated as multisampled. The value
    // stays in place after the test.
    AmdGpu::no_msaa = false;
    // The sampler has the same bit 15 as the test above, but a fetch takes texel positions, so no
    // size query or division may be emitted.
    ImageProgram p{{.type = ImageType::Color2DMsaa}, 1u << 15};
    p.Sample(0, {3.0f, 4.0f});
    p.Patch();
    EXPECT_EQ(p.All(Opcode::ImageQueryDimensions).size(), 0u);
    const auto reads = p.All(Opcode::ImageRead);
    ASSERT_EQ(reads.size(), 1u);
    // The float coordinates 3.0 and 4.0 are converted to integers, and the sample becomes an
    // ImageRead.
    EXPECT_EQ(reads[0]->Arg(1).InstRef()->GetOpcode(), Opcode::CompositeConstructU32x2);
    EXPECT_EQ(reads[0]->Arg(3), IR::Value{u32{0}});
}

TEST(ImagePatching, StorageSelectsFollowTheDataFormat) {
    // Format5_6_5 holds its channels the other way round: (R, G, B, 1) reads
    // (B, G, R, 1.0).
    ImageProgram p{{.data = DataFormat::Format5_6_5, .selects = {4, 5, 6, 1}}};
    p.Read();
    p.Write(p.ir.CompositeConstruct(p.ir.Imm32(1.0f), p.ir.Imm32(2.0f), p.ir.Imm32(3.0f), p.ir.Imm32(4.0f)));
    p.Patch();
    const IR::Value exported = p.Exported(0);
    // From the export through the component extract to the value that now stands in for the read.
    const IR::Inst* const shuffle = exported.InstRef()->Arg(0).InstRef();
    ASSERT_EQ(shuffle->GetOpcode(), Opcode::CompositeShuffleF32x4);
    EXPECT_EQ(shuffle->Arg(1).InstRef()->GetOpcode(), Opcode::ImageRead);
    // The read is the shuffle's second vector, so 4 to 7 pick its channels and lower numbers pick
    // from the first. The T# selects 4, 5, 6 turn into 6, 5, 4 for the reversed format.
    EXPECT_EQ(shuffle->Arg(2), IR::Value{u32{6}});
    EXPECT_EQ(shuffle->Arg(3), IR::Value{u32{5}});
    EXPECT_EQ(shuffle->Arg(4), IR::Value{u32{4}});
    // The constant select is left as it is; only channel selects are remapped.
    EXPECT_EQ(shuffle->Arg(5), IR::Value{u32{1}});
    // The write stores B's value in R: the third component goes first.
    const IR::Inst* const stored = p.All(Opcode::ImageWrite)[0]->Arg(4).InstRef();
    ASSERT_EQ(stored->GetOpcode(), Opcode::CompositeConstructF32x4);
    EXPECT_EQ(stored->Arg(0).InstRef()->Arg(1), IR::Value{u32{2}});
    EXPECT_EQ(stored->Arg(1).InstRef()->Arg(1), IR::Value{u32{1}});
    EXPECT_EQ(stored->Arg(2).InstRef()->Arg(1), IR::Value{u32{0}});
    // The fourth select is a constant, so no component of the written value belongs to that
    // channel and 0.0 goes in.
    EXPECT_EQ(stored->Arg(3), IR::Value{0.0f});
}

TEST(ImagePatching, WriteWithAllSelectsRedStoresOnlyRed) {
    ImageProgram p{{.selects = {4, 4, 4, 4}}};
    p.Write(p.ir.CompositeConstruct(p.ir.Imm32(1.0f), p.ir.Imm32(2.0f), p.ir.Imm32(3.0f), p.ir.Imm32(4.0f)));
    p.Patch();
    const IR::Inst* const stored = p.All(Opcode::ImageWrite)[0]->Arg(4).InstRef();
    // All four components would land in red; the first one is taken, and the channels no select
    // names are filled with 0.0.
    EXPECT_EQ(stored->Arg(0).InstRef()->Arg(1), IR::Value{u32{0}});
    for (u32 c = 1; c < 4; ++c) {
        EXPECT_EQ(stored->Arg(c), IR::Value{0.0f});
    }
}

TEST(ImagePatching, FmaskIsTheIdentityMap) {
    // Format 44 makes the T# an fmask. No image is bound for it, and its accesses are replaced by
    // constants.
    ImageProgram p{{.raw_data = 44}};
    p.Sample(0);
    p.QueryDimensions();
    // The second query uses the same descriptor again, to show that its location is not recorded
    // twice.
    p.QueryDimensions();
    p.Patch();
    EXPECT_EQ(p.b.info.images.size(), 0u);
    const IR::Inst* const words = p.Exported(0).InstRef()->Arg(0).InstRef();
    ASSERT_EQ(words->GetOpcode(), Opcode::CompositeConstructF32x4);
    // Each hex digit equals its own position: digit 0 is 0, digit 7 is 7, and the second word goes
    // on from 8 to F.
    EXPECT_EQ(std::bit_cast<u32>(words->Arg(0).GetF32()), 0x76543210u);
    EXPECT_EQ(std::bit_cast<u32>(words->Arg(1).GetF32()), 0xFEDCBA98u);
    // The dimension query reads the width field; the location is added once.
    const IR::Inst* const size = p.Exported(1).InstRef()->Arg(0).InstRef()->Arg(0).InstRef();
    // Export 0 belongs to the sample, so the first query is export 1. Its path passes through the
    // bit cast and the extract.
    EXPECT_EQ(size->Arg(0), IR::Value{u32{63}});
    ASSERT_EQ(p.b.info.fmasks.size(), 1u);
    EXPECT_EQ(p.b.info.fmasks[0], TBase);
}

TEST(ImagePatching, FmaskWriteFailsTheCompile) {
    ImageProgram p{{.raw_data = 44}};
    p.Write(p.ir.CompositeConstruct(p.ir.Imm32(1.0f), p.ir.Imm32(2.0f), p.ir.Imm32(3.0f), p.ir.Imm32(4.0f)));
    const CompileFailure f = FailInCompile([&] { p.Patch(); });
    EXPECT_TRUE(f.thrown);
    EXPECT_EQ(f.what, "Assertion Failed!\nFMask storage instructions are not supported");
}

// A number conversion and a forced degamma both apply: the degamma reads
// the converted channels.
TEST(ImagePatching, DegammaFollowsTheConversion) {
    // Bit 20 of sampler dword 0 forces the degamma, and Uscaled needs an integer-to-float
    // conversion, so both steps apply to one sample.
    ImageProgram p{{.data = DataFormat::Format8_8_8_8, .number = NumberFormat::Uscaled}, 1u << 20};
    p.Sample(0);
    p.Patch();
    const IR::Inst* const result = p.Exported(0).InstRef()->Arg(0).InstRef();
    ASSERT_EQ(result->GetOpcode(), Opcode::CompositeConstructF32x4);
    const IR::Inst* const red = result->Arg(0).InstRef();
    // The degamma curve has two branches, chosen per channel by a compare, so a Select marks a
    // channel that went through it.
    ASSERT_EQ(red->GetOpcode(), Opcode::SelectF32);
    // Component c of the converted value, through its extract.
    const auto converted = [](const IR::Value& extract) {
        const IR::Inst* const inst = extract.InstRef();
        EXPECT_EQ(inst->GetOpcode(), Opcode::CompositeExtractF32x4);
        const IR::Inst* const composite = inst->Arg(0).InstRef();
        // The extract's index picks the matching operand of the composite, so the opcode returned
        // belongs to that very channel.
        return composite->Arg(inst->Arg(1).GetU32()).InstRef()->GetOpcode();
    };
    const IR::Inst* const compare = red->Arg(0).InstRef();
    // The compare must read the converted channel; reading the raw sample would mean that the two
    // steps ran in the wrong order.
    EXPECT_EQ(converted(compare->Arg(0)), Opcode::ConvertF32U32);
    // Alpha is converted, not degammaed.
    EXPECT_EQ(converted(result->Arg(3)), Opcode::ConvertF32U32);
}

TEST(ImagePatching, DegammaSkipsSrgbButNotBlockCompressedSrgb) {
    // Both images are Srgb and both samplers force the degamma, so the data format alone decides
    // the outcome.
    for (const auto& [data, converted] : {std::pair{DataFormat::Format8_8_8_8, false}, {DataFormat::FormatBc5, true}}) {
        ImageProgram p{{.data = data, .number = NumberFormat::Srgb}, 1u << 20};
        p.Sample(0);
        p.Patch();
        const IR::Inst* const first = p.Exported(0).InstRef()->Arg(0).InstRef();
        // The opcode is checked first: without a degamma the export may read the sample itself,
        // whose argument 0 is an immediate and has no instruction to follow.
        EXPECT_EQ(first->GetOpcode() == Opcode::CompositeConstructF32x4 &&
                      first->Arg(0).InstRef()->GetOpcode() == Opcode::SelectF32,
                  converted)
            << static_cast<u32>(data);
    }
}

} // namespace
} // namespace PassTest
