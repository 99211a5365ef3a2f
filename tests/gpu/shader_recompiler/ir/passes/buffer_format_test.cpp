// Typed buffer accesses lowered to raw ones: what the lowered program reads
// and writes, evaluated over a buffer, for the formats, number conversions
// and selects of the descriptor or the instruction.
#include <bit>
#include <cstring>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/resources/lower_buffer_format_pass.h"
#include "video_core/amdgpu/resource.h"

namespace PassTest {
namespace {

using IR::Opcode;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Selects 4 to 7 pick the format's channels R, G, B and A, while 0 and 1 stand for those
// constants. The default therefore passes the channels through in order.
struct VSharp {
    DataFormat data;
    NumberFormat number;
    std::array<u32, 4> selects{4, 5, 6, 7};
};

// Builds a descriptor from the case's formats and selects and stores its four dwords inside the
// resource. Address and record count are the same for all cases, so only formats and selects can
// change the outcome.
Shader::BufferResource BufferOf(const VSharp& v) {
    AmdGpu::Buffer buffer{};
    buffer.base_address = 0x1000;
    buffer.num_records = 64;
    buffer.data_format = static_cast<u32>(v.data);
    buffer.num_format = static_cast<u32>(v.number);
    buffer.dst_sel_x = v.selects[0];
    buffer.dst_sel_y = v.selects[1];
    buffer.dst_sel_z = v.selects[2];
    buffer.dst_sel_w = v.selects[3];
    Shader::BufferResource resource{};
    resource.inline_sharp = std::bit_cast<std::array<u32, 4>>(buffer);
    resource.is_formatted = true;
    return resource;
}

// Flags of a typed-buffer instruction carrying its own formats.
u64 OwnFormat(DataFormat data, NumberFormat number) {
    // The data format starts at bit 17 and the number format at bit 21, so a data format has to
    // fit in four bits. The cases that pass zero flags get the formats of the descriptor.
    return (u64{static_cast<u32>(data)} << 17) | (u64{static_cast<u32>(number)} << 21);
}

// One block with one buffer. Call Load or Store first to add accesses, then Run once, since Run
// closes the program, lowers it in place and evaluates it.
struct FormatProgram {
    explicit FormatProgram(const VSharp& v) {
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
        // The first resource gets index 0, which is the handle that Load and Store pass.
        b.info.buffers.push_back(BufferOf(v));
    }
    // Loads element 1 and exports its four components.
    void Load(u64 flags = 0) {
        const IR::Value value = ir.LoadBufferFormat(ir.Imm32(0u), ir.Imm32(1u), IR::BufferInstInfo{.raw = flags});
        // Component c goes to attribute Param0 + c, where Loaded picks it up again after the run.
        for (u32 c = 0; c < 4; ++c) {
            ir.SetAttribute(IR::Attribute::Param0 + static_cast<int>(c), IR::F32{ir.CompositeExtract(value, c)}, 0);
        }
    }
    void Store(std::array<f32, 4> v, u64 flags = 0) {
        const IR::Value value =
            ir.CompositeConstruct(ir.Imm32(v[0]), ir.Imm32(v[1]), ir.Imm32(v[2]), ir.Imm32(v[3]));
        ir.StoreBufferFormat(ir.Imm32(0u), ir.Imm32(1u), value, IR::BufferInstInfo{.raw = flags});
    }
    // Lowers, then runs over a buffer whose dwords are `memory`.
    WaveState Run(const std::vector<u32>& memory) {
        b.Code(entry);
        b.Return();
        b.Seal();
        Shader::Optimization::LowerBufferFormatToRaw(b.program);
        // An empty string means the lowered program is still well formed. The counts after it make
        // sure no typed access is left, so the result comes from the raw accesses alone.
        EXPECT_EQ(IR::FindProgramFault(b.program), "");
        EXPECT_EQ(CountOpcode(b.program, Opcode::LoadBufferFormatF32), 0u);
        EXPECT_EQ(CountOpcode(b.program, Opcode::StoreBufferFormatF32), 0u);
        WaveState state;
        state.element_addresses = true;
        auto& bytes = state.buffers[0];
        // The buffer is kept as bytes, four for each dword of memory. Index 0 matches the only
        // resource of the program.
        bytes.resize(memory.size() * 4);
        std::memcpy(bytes.data(), memory.data(), bytes.size());
        return Evaluate(b.program, state);
    }
    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
};

std::array<f32, 4> Loaded(const WaveState& state) {
    return {Exported(state, 0, 0), Exported(state, 1, 0), Exported(state, 2, 0), Exported(state, 3, 0)};
}

u32 DwordAt(const WaveState& state, u32 index) {
    u32 value;
    // Copies the bytes because the storage is not made of u32 objects. Index 1 reads bytes 4 to 7,
    // and the index must lie inside the memory given to Run.
    std::memcpy(&value, state.buffers.at(0).data() + 4 * index, 4);
    return value;
}

TEST(BufferFormatLowering, Loads) {
    const f32 x = 2.5f;
    const u32 bits = std::bit_cast<u32>(x);
    struct Case {
        const char* name;
        VSharp sharp;
        u64 flags;
        u32 element; // dword 1 of memory
        std::array<f32, 4> expected;
    };
    // In the first row the bytes from the lowest up are R 0x10, G 0x20, B 0x30, A 0x40, and
    // selects 6, 5, 4, 7 return B first. In the uint row the exports carry integer bits, so the
    // missing W is the integer 1 and not 1.0f.
    const Case cases[] = {
        {"8_8_8_8 unorm (B, G, R, A)", {DataFormat::Format8_8_8_8, NumberFormat::Unorm, {6, 5, 4, 7}}, 0,
         0x40302010u, {0x30 / 255.0f, 0x20 / 255.0f, 0x10 / 255.0f, 0x40 / 255.0f}},
        {"32 float (R, 0, 0, 1)", {DataFormat::Format32, NumberFormat::Float, {4, 0, 0, 1}}, 0, bits,
         {x, 0.0f, 0.0f, 1.0f}},
        {"32 float of the instruction", {DataFormat::Format8_8, NumberFormat::Unorm, {4, 0, 0, 1}},
         OwnFormat(DataFormat::Format32, NumberFormat::Float), bits, {x, 0.0f, 0.0f, x}},
        // The channels a format lacks read 0 and, for W, 1.
        {"16_16 uscaled", {DataFormat::Format16_16, NumberFormat::Uscaled}, 0, 0x00070005u,
         {5.0f, 7.0f, 0.0f, 1.0f}},
        {"16_16 uint", {DataFormat::Format16_16, NumberFormat::Uint}, 0, 0x00070005u,
         {std::bit_cast<f32>(5u), std::bit_cast<f32>(7u), 0.0f, std::bit_cast<f32>(1u)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormatProgram p{c.sharp};
        p.Load(c.flags);
        EXPECT_EQ(Loaded(p.Run({0, c.element, 0, 0})), c.expected);
    }
}

TEST(BufferFormatLowering, Stores) {
    struct Case {
        const char* name;
        VSharp sharp;
        std::array<f32, 4> value;
        u32 expected;
    };
    // The first component fills the lowest bits: 3.7 and 2.2 become 3 and 2, giving 0x00020003. In
    // the row with four R selects no select names G, B or A, so their bytes are written as 0 and
    // only the 1.0 shows, as 0xFF.
    const Case cases[] = {
        // The conversion to unsigned truncates.
        {"16_16 uscaled", {DataFormat::Format16_16, NumberFormat::Uscaled}, {3.7f, 2.2f, 9.0f, 9.0f}, 0x00020003u},
        {"8_8_8_8 unorm (R, R, R, R)", {DataFormat::Format8_8_8_8, NumberFormat::Unorm, {4, 4, 4, 4}},
         {1.0f, 0.5f, 0.25f, 0.75f}, 0x000000FFu},
        {"32 float", {DataFormat::Format32, NumberFormat::Float}, {6.5f, 1.0f, 1.0f, 1.0f},
         std::bit_cast<u32>(6.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormatProgram p{c.sharp};
        p.Store(c.value);
        // The fill pattern is nonzero, so a channel written as 0 differs from one left untouched.
        // Dword 2 must keep it, which shows that the store does not run past its element.
        const WaveState state = p.Run({0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu});
        EXPECT_EQ(DwordAt(state, 1), c.expected);
        EXPECT_EQ(DwordAt(state, 2), 0xAAAAAAAAu);
    }
}

TEST(BufferFormatLowering, ElevenElevenTenSwapsXAndZ) {
    FormatProgram p{{DataFormat::Format11_11_10, NumberFormat::Float}};
    p.Load();
    p.b.Code(p.entry);
    p.b.Return();
    Shader::Optimization::LowerBufferFormatToRaw(p.b.program);
    ASSERT_EQ(CountOpcode(p.b.program, Opcode::UnpackUfloat10_11_11), 1u);
    for (const IR::Inst& inst : *p.entry) {
        if (inst.GetOpcode() == Opcode::CompositeShuffleF32x4) {
            // Arguments 2 and 4 are the first and third selects of the shuffle, after its two
            // vectors. Selects in plain order would give 4 and 6 here, so finding 6 and 4 shows
            // the swap.
            EXPECT_EQ(inst.Arg(2), IR::Value{u32{6}});
            EXPECT_EQ(inst.Arg(4), IR::Value{u32{4}});
        }
    }
}

TEST(BufferFormatLowering, NullDescriptorReadsZerosAndDropsTheStore) {
    FormatProgram p{{DataFormat::FormatInvalid, NumberFormat::Unorm}};
    p.Load();
    p.Store({1.0f, 2.0f, 3.0f, 4.0f});
    // The message is written while Run lowers the program, so capturing has to start before that
    // call.
    testing::internal::CaptureStderr();
    const WaveState state = p.Run({1, 2, 3, 4});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skipping lowering for null buffer sharp"), std::string::npos) << log;
    // W is 0 here as well, whereas a valid format without a W channel reads 1.
    EXPECT_EQ(Loaded(state), (std::array<f32, 4>{0.0f, 0.0f, 0.0f, 0.0f}));
    // Dword 1 is the element the store aimed at; it keeps its starting value 2.
    EXPECT_EQ(DwordAt(state, 1), 2u);
    EXPECT_EQ(CountOpcode(p.b.program, Opcode::StoreBufferU32), 0u);
}

} // namespace
} // namespace PassTest
