// Context loads and stores and the data-movement emitters, run on the
// device: buffer offsets, user data, the fragment coordinate, packing,
// shared memory and subgroup operations.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "emit_context_fixture.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "spirv_test_support.h"

namespace {

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using SpirvTest::FinishModule;

// The tests here assemble small SPIR-V modules from the emitters, run them on the device and
// compare the resulting buffer words or pixels with values worked out by hand. A compute test
// fills in the stage's info, profile and bindings first, then passes a body to Run, which builds
// the context from those fields, validates the module and dispatches it. Results leave through the
// buffer pushed last, since Store writes there. The fragment test skips that helper and pairs its
// own module with the covering triangle. The zeroed array below is the user data shared by the
// Info objects.
std::array<u32, 16> no_user_data{};

BufferResource GuestBuffer(IR::Type used, bool written) {
    BufferResource buffer{};
    buffer.used_types = used;
    buffer.is_written = written;
    buffer.inline_sharp = {0x1000, 0, 64, 0};
    buffer.sharp_dw = {0, 0, 0, 0};
    return buffer;
}

// Addresses the output as ctx.buffers.back(), so a test must push its output buffer after its
// inputs. The index is a plain dword position: no buffer offset is added here. The leading zero in
// the chain selects the block's array member, the second index its element.
void Store(EmitContext& ctx, u32 index, Id value) {
    const BufferDefinition::View& out = ctx.buffers.back()[BufferAlias::U32];
    ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, ctx.ConstU32(index)), value);
}

// A compute stage whose last buffer is the U32 output.
struct ComputeStage {
    ComputeStage() : info(HwStage::Compute, SwStage::Compute, 0x42, 0, no_user_data) {}

    // The context is created inside this call, so changes to info, runtime_info, profile or
    // bindings count only if made beforehand. `buffers` holds the initial words in the order of
    // info.buffers. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value; callers therefore assert the buffer count before indexing.
    SpirvTest::ComputeRun Run(const std::function<void(EmitContext&)>& body, std::vector<std::vector<u32>> buffers,
                              const std::vector<u32>& push = {}, u32 local_size = 1) {
        EmitContext ctx(profile, runtime_info, info, bindings);
        const std::vector<u32> words = FinishModule(ctx, spv::ExecutionModel::GLCompute, body, local_size);
        EXPECT_EQ(SpirvTest::Validate(words), "") << SpirvTest::Disassemble(words);
        SpirvTest::ComputeRun run = SpirvTest::RunCompute(words, 1, buffers, push);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        return run;
    }

    Info info;
    RuntimeInfo runtime_info{HwStage::Compute};
    Profile profile{};
    Backend::Bindings bindings{};
};

TEST(SpirvDataMovementTest, VectorLoadsAddTheBuffersDwordOffset) {
    ComputeStage stage;
    stage.profile.needs_buffer_offsets = true;
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32, false));
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32, true));
    std::vector<u32> push(32, 0);
    // The word is 0x0C08, one byte per buffer with buffer 0 lowest. The offsets are in bytes while
    // the emitters index dwords, so they count as 2 and 3.
    push[20] = 8 | (12u << 8); // buffer 0: 8 bytes (2 dwords); buffer 1: 12 bytes
    const SpirvTest::ComputeRun run = stage.Run(
        [](EmitContext& ctx) {
            // Must come before the load and store in the body, as they use the offsets set up
            // here.
            ctx.DefineBufferProperties();
            const Id loaded = EmitLoadBufferU32x4(ctx, nullptr, 0, ctx.ConstU32(1));
            EmitStoreBufferU32x4(ctx, nullptr, 1, ctx.ConstU32(0), loaded);
        },
        {{10, 11, 12, 13, 14, 15, 16, 17}, std::vector<u32>(8, 0)}, push);
    ASSERT_EQ(run.buffers.size(), 2u);
    // Read at 1 + 2 .. 1 + 5, written at 0 + 3 .. 0 + 6.
    EXPECT_EQ(run.buffers[1], (std::vector<u32>{0, 0, 0, 13, 14, 15, 16, 0}));
}

TEST(SpirvDataMovementTest, UserDataSlotsFollowTheEarlierStages) {
    ComputeStage stage;
    // Bits 0, 2, 3 and 5 are set. Registers are packed without gaps, so a register's slot is the
    // number of set bits below it plus the slots used by earlier stages.
    stage.info.ud_mask = 0b101101;
    stage.bindings.user_data = 3;
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32, true));
    std::vector<u32> push(32, 0);
    for (u32 slot = 0; slot < 16; ++slot) {
        // Each slot holds a distinct value, so a wrong slot is recognisable: using the register
        // number directly would read 0x105, and leaving out the stage base would read 0x103.
        push[4 + slot] = 0x100 + slot;
    }
    const SpirvTest::ComputeRun run =
        stage.Run([](EmitContext& ctx) { Store(ctx, 0, EmitGetUserData(ctx, IR::ScalarReg{5})); }, {{0}}, push);
    // Registers 0, 2 and 3 come first: register 5 is slot 3 + 3, ud_regs1[2].
    ASSERT_EQ(run.buffers.size(), 1u);
    EXPECT_EQ(run.buffers[0][0], 0x106u);
}

TEST(SpirvDataMovementTest, PackingTable) {
    ComputeStage stage;
    // The type and the size below give the module the shared memory that the last steps of the
    // body write and read.
    stage.info.shared_types = IR::Type::U32;
    stage.runtime_info.cs_info.shared_memory_size = 64;
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32, true));
    const SpirvTest::ComputeRun run = stage.Run(
        [](EmitContext& ctx) {
            const auto vec4 = [&](f32 a, f32 b, f32 c, f32 d) {
                return ctx.ConstantComposite(ctx.F32[4], ctx.ConstF32(a), ctx.ConstF32(b), ctx.ConstF32(c),
                                             ctx.ConstF32(d));
            };
            // The pack emitter takes a float vector even for integer formats, so the integers
            // travel as raw bits through a bitcast, not a conversion.
            const auto bits4 = [&](u32 a, u32 b, u32 c, u32 d) {
                return ctx.OpBitcast(ctx.F32[4], ctx.ConstantComposite(ctx.U32[4], ctx.ConstU32(a), ctx.ConstU32(b),
                                                                       ctx.ConstU32(c), ctx.ConstU32(d)));
            };
            // 1.0 becomes 0x3FF, 0.5 * 1023 = 511.5 rounds to 0x200 and lands at bit 10, and the
            // two-bit w becomes 3 at bit 30: 0xC00803FF.
            Store(ctx, 0, EmitPackUnorm2_10_10_10(ctx, vec4(1.0f, 0.5f, 0.0f, 1.0f)));
            // -1.0 scales to -511, which is 0x201 in ten bits, and w scales to -1, which is 3 in
            // two bits: 0xC0000201.
            Store(ctx, 1, EmitPackSnorm2_10_10_10(ctx, vec4(-1.0f, 0.0f, 0.0f, -1.0f)));
            // 0x1FF does not fit a byte; it must come out as 0xFF without disturbing the 2 in the
            // next byte.
            Store(ctx, 2, EmitPackUint4x8(ctx, bits4(0x1FF, 2, 3, 4)));
            // The low ten bits, 0x200, are -512 and the top two bits are -2. Divided by 511 and 1
            // they give about -1.002 and -2.0, so the expected values show no clamp to -1.
            const Id unpacked = ctx.OpBitcast(ctx.U32[4], EmitUnpackSnorm2_10_10_10(ctx, ctx.ConstU32(0x80000200)));
            for (u32 k = 0; k < 4; ++k) {
                Store(ctx, 3 + k, ctx.OpCompositeExtract(ctx.U32[1], unpacked, k));
            }
            // Byte 1 is 0x80, which sign-extends to -128, or 0xFFFFFF80.
            const Id signed_bytes = ctx.OpBitcast(ctx.U32[4], EmitUnpackSint4x8(ctx, ctx.ConstU32(0x000080FF)));
            Store(ctx, 7, ctx.OpCompositeExtract(ctx.U32[1], signed_bytes, 1));
            EmitWriteSharedU32(ctx, &SpirvTest::kLdsAccess, ctx.ConstU32(0), ctx.ConstU32(11));
            EmitWriteSharedU32(ctx, &SpirvTest::kLdsAccess, ctx.ConstU32(4), ctx.ConstU32(22));
            // Shared addresses are in bytes and round down to the element: 6 / 4 = 1, the element
            // that was written at byte 4.
            Store(ctx, 8, EmitLoadSharedU32(ctx, &SpirvTest::kLdsAccess, ctx.ConstU32(6)));
        },
        {std::vector<u32>(9, 0xDEAD)});
    ASSERT_EQ(run.buffers.size(), 1u);
    const std::vector<u32>& out = run.buffers[0];
    EXPECT_EQ(out[0], 0xC00803FFu);
    EXPECT_EQ(out[1], 0xC0000201u);
    EXPECT_EQ(out[2], 0x040302FFu);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(out[3]), -512.0f / 511.0f);
    EXPECT_EQ(std::bit_cast<f32>(out[4]), 0.0f);
    EXPECT_EQ(std::bit_cast<f32>(out[5]), 0.0f);
    EXPECT_EQ(std::bit_cast<f32>(out[6]), -2.0f);
    EXPECT_EQ(out[7], 0xFFFFFF80u);
    EXPECT_EQ(out[8], 22u);
}

TEST(SpirvDataMovementTest, BallotsRoundTripAndLaneWritesChangeOneLane) {
    ComputeStage stage;
    // Declares the input that the body loads as ctx.local_invocation_index.
    stage.info.loads[static_cast<std::size_t>(IR::Attribute::LocalInvocationIndex)] = 1;
    stage.info.uses_lane_id = true;
    stage.info.buffers.push_back(GuestBuffer(IR::Type::U32, true));
    const SpirvTest::ComputeRun run = stage.Run(
        [](EmitContext& ctx) {
            ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
            const Id lane = EmitLaneId(ctx);
            const Id index = ctx.OpLoad(ctx.U32[1], ctx.local_invocation_index);
            // Only lane 5 votes true, so all lanes receive the same mask with bit 5 set, and the
            // inverse ballot later holds on lane 5 alone.
            const Id mask = EmitBallot(ctx, ctx.OpIEqual(ctx.U1[1], lane, ctx.ConstU32(5)));
            // Each invocation owns a row of four words, so eight invocations fill the 32-word
            // buffer. The checks use the row number as the lane, which needs all eight in one
            // subgroup with lanes in invocation order.
            const Id base = ctx.OpIMul(ctx.U32[1], index, ctx.ConstU32(4));
            const BufferDefinition::View& out = ctx.buffers.back()[BufferAlias::U32];
            const auto store = [&](u32 k, Id value) {
                const Id at = ctx.OpIAdd(ctx.U32[1], base, ctx.ConstU32(k));
                ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, at), value);
            };
            store(0, ctx.OpUConvert(ctx.U32[1], mask));
            store(1, EmitBallotFindLsb(ctx, mask));
            store(2, ctx.OpSelect(ctx.U32[1], EmitInverseBallot(ctx, mask), ctx.u32_one_value, ctx.u32_zero_value));
            // The lane comes from an instruction, not an immediate.
            const Id target = EmitReadFirstLane(ctx, ctx.ConstU32(3));
            // A different old value per lane shows that lanes other than 3 keep their own value
            // and not a neighbour's.
            const Id previous = ctx.OpIAdd(ctx.U32[1], lane, ctx.ConstU32(100));
            store(3, EmitWriteLane(ctx, previous, ctx.ConstU32(777), target));
        },
        {std::vector<u32>(32, 0xDEAD)}, {}, 8);
    ASSERT_EQ(run.buffers.size(), 1u);
    for (u32 lane = 0; lane < 8; ++lane) {
        const u32* row = run.buffers[0].data() + lane * 4;
        EXPECT_EQ(row[0], 1u << 5) << lane;
        EXPECT_EQ(row[1], 5u) << lane;
        EXPECT_EQ(row[2], lane == 5 ? 1u : 0u) << lane;
        EXPECT_EQ(row[3], lane == 3 ? 777u : 100u + lane) << lane;
    }
}

TEST(SpirvDataMovementTest, FragCoordIsScaledToTheNativeExtent) {
    const std::vector<u32> vertex = SpirvTest::CoveringTriangle(0.5f);
    Info info(HwStage::Fragment, SwStage::Fragment, 0x33, 0, no_user_data);
    info.loads[static_cast<std::size_t>(IR::Attribute::FragCoord)] = 0xF;
    info.stores[static_cast<std::size_t>(IR::Attribute::RenderTarget0)] = 0xF;
    const RuntimeInfo runtime_info(HwStage::Fragment);
    const Profile profile{};
    Backend::Bindings bindings{};
    EmitContext ctx(profile, runtime_info, info, bindings);
    const std::vector<u32> fragment = FinishModule(ctx, spv::ExecutionModel::Fragment, [](EmitContext& c) {
        for (u32 k = 0; k < 4; ++k) {
            EmitSetAttribute(c, IR::Attribute::RenderTarget0, EmitGetAttribute(c, IR::Attribute::FragCoord, k, 0), k);
        }
    });
    ASSERT_EQ(SpirvTest::Validate(fragment), "");
    struct Row {
        u32 scene_size;
        f32 x_scale;
        f32 y_scale;
    };
    // The scene size packs width in the low half and height in the high half. 3840 * 0.5 = 1920
    // and 540 * 2 = 1080, the native extent; a size of 0 leaves the coordinate unscaled. Only the
    // push constants change between rows, so one module serves both.
    for (const Row row : {Row{0, 1.0f, 1.0f}, Row{3840 | (540u << 16), 0.5f, 2.0f}}) {
        std::vector<u32> push(32, 0);
        push[31] = row.scene_size;
        const SpirvTest::FragmentRun run = SpirvTest::RunFragment(vertex, fragment, 4, 2, push);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        ASSERT_EQ(run.pixels.size(), 8u);
        for (u32 y = 0; y < 2; ++y) {
            for (u32 x = 0; x < 4; ++x) {
                const std::array<u32, 4>& pixel = run.pixels[y * 4 + x];
                // Pixel centres lie at half coordinates: in the second row, pixel (3, 1) reads 3.5
                // * 0.5 = 1.75 here and 1.5 * 2 = 3 for y. Depth and w stay as the triangle set
                // them.
                EXPECT_FLOAT_EQ(std::bit_cast<f32>(pixel[0]), (x + 0.5f) * row.x_scale) << x << "," << y;
                EXPECT_FLOAT_EQ(std::bit_cast<f32>(pixel[1]), (y + 0.5f) * row.y_scale) << x << "," << y;
                EXPECT_FLOAT_EQ(std::bit_cast<f32>(pixel[2]), 0.5f);
                EXPECT_FLOAT_EQ(std::bit_cast<f32>(pixel[3]), 1.0f);
            }
        }
    }
}

} // namespace
