// Data share through the evaluator; buffer and image instructions by the IR
// they emit (the resource passes interpret their descriptors and addresses).
#include <vector>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "translated_wave.h"

namespace {
namespace memory {

using namespace Shader;
using namespace GcnWords;
using IR::Opcode;
using ShaderTest::WaveState;

// Checks how data share, buffer and image instructions are translated. A test assembles
// instruction words and hands them to a TranslatedWave. With TranslateAndRun, registers and memory
// are filled in beforehand and the results are read back from the wave's state; with Translate,
// nothing is executed and the emitted IR is examined instead, through Find, VgprOf, AddressVgprs,
// the instruction flags and the printed register writes. Cases build their own wave, so no state
// carries over from one to the next.
u32 Lds32(const WaveState& w, u32 address) {
    u32 v;
    std::memcpy(&v, w.lds.data() + address, 4);
    return v;
}

// A compute wave with 4096 zeroed LDS bytes and lane 0 alone active, so just that lane's registers
// need values. The two data words differ, which shows a swap of DATA0 and DATA1.
struct LdsWave : TranslatedWave {
    LdsWave() {
        info.stage = HwStage::Compute;
        state.lds.assign(4096, 0);
        state.exec = 0x1;
        state.vgpr[0][0] = 0x100; // address
        state.vgpr[1][0] = 0x11111111;
        state.vgpr[2][0] = 0x22222222;
    }
};

TEST(DataShare, WritesAndReadsWithTheirOffsets) {
    {
        LdsWave w;
        // The paired form scales its offsets by the element size: 0x100 + 1 * 4 = 0x104 and 0x100
        // + 3 * 4 = 0x10C.
        w.TranslateAndRun(Assemble({ds(Gcn::Opcode::DS_WRITE2_B32, {.addr = 0, .data0 = 1, .data1 = 2, .offset0 = 1, .offset1 = 3})}));
        EXPECT_EQ(Lds32(w.state, 0x104), 0x11111111u);
        EXPECT_EQ(Lds32(w.state, 0x10C), 0x22222222u);
    }
    {
        LdsWave w;
        // ST64 scales by 64 elements of four bytes, so offsets 1 and 3 become 256 and 768 bytes.
        w.TranslateAndRun(
            Assemble({ds(Gcn::Opcode::DS_WRITE2ST64_B32, {.addr = 0, .data0 = 1, .data1 = 2, .offset0 = 1, .offset1 = 3})}));
        EXPECT_EQ(Lds32(w.state, 0x100 + 256), 0x11111111u);
        EXPECT_EQ(Lds32(w.state, 0x100 + 768), 0x22222222u);
    }
    {
        // The single form takes the two offset bytes as one 16-bit offset.
        LdsWave w;
        w.TranslateAndRun(Assemble({ds(Gcn::Opcode::DS_WRITE_B32, {.addr = 0, .data0 = 1, .offset0 = 2, .offset1 = 1})}));
        // The combined offset is in bytes and is not scaled: 2 + (1 << 8) = 258.
        EXPECT_EQ(Lds32(w.state, 0x100 + 258), 0x11111111u);
    }
    {
        LdsWave w;
        // Little-endian dwords 1, 2 and 3 at 0x104, 0x108 and 0x10C. The 2 lies between the two
        // addresses read, so a load of neighbouring dwords would put it in VGPR 5.
        std::memcpy(w.state.lds.data() + 0x104, "\x01\x00\x00\x00\x02\x00\x00\x00", 8);
        std::memcpy(w.state.lds.data() + 0x10C, "\x03\x00\x00\x00", 4);
        w.TranslateAndRun(Assemble({ds(Gcn::Opcode::DS_READ2_B32, {.vdst = 4, .addr = 0, .offset0 = 1, .offset1 = 3})}));
        EXPECT_EQ(w.state.vgpr[4][0], 1u);
        EXPECT_EQ(w.state.vgpr[5][0], 3u);
    }
    {
        // A fragment shader's LDS is a scratch VGPR per offset.
        TranslatedWave w;
        w.info.stage = HwStage::Fragment;
        w.runtime_info.num_allocated_vgprs = 8;
        // Scratch registers are handed out from here. Starting at the allocated count keeps them
        // clear of VGPRs 0 to 7, and the first one is the VGPR 8 checked at the end.
        w.translator.next_scratch_vgpr = 8;
        w.state.vgpr[1][0] = 42;
        w.state.vgpr[0][0] = 0xDEAD; // the address is not used
        w.state.exec = 0x1;
        // Both instructions use offset 1 << 8 = 256. The read finds the value because the same
        // offset maps to the same scratch VGPR.
        w.TranslateAndRun(Assemble({ds(Gcn::Opcode::DS_WRITE_B32, {.addr = 0, .data0 = 1, .offset1 = 1}),
                                    ds(Gcn::Opcode::DS_READ_B32, {.vdst = 3, .addr = 0, .offset1 = 1})}));
        EXPECT_EQ(w.state.vgpr[3][0], 42u);
        EXPECT_EQ(w.state.vgpr[8][0], 42u);
    }
}

TEST(DataShare, SwizzlePatterns) {
    // Lane l starts with 100 + l, so a result minus 100 names the lane it came from. The pattern
    // is split over the two offset bytes, low byte first.
    const auto run = [](u32 pattern) {
        TranslatedWave w;
        for (u32 l = 0; l < ShaderTest::WaveSize; ++l) {
            w.state.vgpr[0][l] = 100 + l;
        }
        w.TranslateAndRun(Assemble({ds(Gcn::Opcode::DS_SWIZZLE_B32, {.vdst = 1, .addr = 0, .offset0 = pattern & 0xFF,
                                                                      .offset1 = pattern >> 8})}));
        return w.state.vgpr[1];
    };
    // Quad permute: every lane of a quad takes lane 2; and a full pattern
    // (3, 2, 1, 0) that reverses each quad.
    const auto broadcast = run(0x8000 | 0xAA);
    // Bit 15 selects the quad form, with two bits per lane from the bottom up. 0x1B is 00 01 10 11
    // in binary: lane 0 takes 3, lane 1 takes 2, lane 2 takes 1 and lane 3 takes 0.
    const auto reverse = run(0x8000 | 0x1B);
    // Bit masks: and 31, or 0, xor 1 swaps neighbours; and 0x1C, or 1 picks
    // lane 1 of each group of four within the 32-lane half.
    const auto swap = run(0x041F);
    // The AND mask is in bits 4:0, the OR mask in bits 9:5 and the XOR mask in bits 14:10.
    const auto masked = run((1u << 5) | 0x1C);
    for (u32 l = 0; l < ShaderTest::WaveSize; ++l) {
        EXPECT_EQ(broadcast[l], 100 + ((l & ~3u) | 2)) << l;
        EXPECT_EQ(reverse[l], 100 + ((l & ~3u) | (3 - (l & 3)))) << l;
        EXPECT_EQ(swap[l], 100 + (l ^ 1)) << l;
        // The expected mask is 0x3C and not 0x1C because bit 5, which picks the 32-lane half,
        // passes through: lane 38 gives 36 | 1 = 37.
        EXPECT_EQ(masked[l], 100 + ((l & 0x3C) | 1)) << l;
    }
}

TEST(DataShare, AppendConsumeAtomicsAndLanes) {
    {
        // The GDS base in M0 bits 31:16 plus the offset, in dwords.
        TranslatedWave w;
        // The base is 0x10 = 16 bytes; with offset 8 that makes 24, which is dword 6.
        w.state.m0 = 0x00100000;
        w.state.exec = 0x7;
        w.state.gds[6] = 10;
        w.TranslateAndRun(Assemble({ds(Gcn::Opcode::DS_APPEND, {.vdst = 2, .offset0 = 8, .gds = true})}));
        // Three active lanes add three to the counter. Lane 0 receives the old value 10 and lane 2
        // receives 12, the old value plus the two active lanes below it.
        EXPECT_EQ(w.state.gds[6], 13u);
        EXPECT_EQ(w.state.vgpr[2][0], 10u);
        EXPECT_EQ(w.state.vgpr[2][2], 12u);
    }
    {
        TranslatedWave w;
        // Only translated: the checks are on the opcodes emitted and on the operand order of the
        // compare-and-swap.
        w.Translate(Assemble({ds(Gcn::Opcode::DS_ADD_RTN_U32, {.vdst = 3, .addr = 0, .data0 = 1, .offset0 = 4}),
                              ds(Gcn::Opcode::DS_CMPST_RTN_B32, {.vdst = 4, .addr = 0, .data0 = 1, .data1 = 2}),
                              ds(Gcn::Opcode::DS_INC_U32, {.addr = 0})}));
        std::vector<Opcode> ops;
        for (const IR::Inst* inst : w.Insts()) {
            ops.push_back(inst->GetOpcode());
            if (inst->GetOpcode() == Opcode::SharedAtomicCmpSwap32) {
                // The new value is DATA1, the compare value DATA0.
                EXPECT_EQ(inst->Arg(1).InstRef()->Arg(0).GetVectorReg(), static_cast<IR::VectorReg>(2));
                EXPECT_EQ(inst->Arg(2).InstRef()->Arg(0).GetVectorReg(), static_cast<IR::VectorReg>(1));
            }
        }
        EXPECT_NE(std::find(ops.begin(), ops.end(), Opcode::SharedAtomicIAdd32), ops.end());
        EXPECT_NE(std::find(ops.begin(), ops.end(), Opcode::SharedAtomicInc32), ops.end());
        EXPECT_FALSE(w.info.translation_failed);
    }
    {
        TranslatedWave w;
        for (u32 l = 0; l < ShaderTest::WaveSize; ++l) {
            w.state.vgpr[0][l] = l * 10;
        }
        w.state.sgpr[5] = 7;
        // The second instruction depends on the first: lane 7 of VGPR 0 holds 70, which goes to
        // SGPR 4 and from there into lane 3 of VGPR 1.
        w.TranslateAndRun(Assemble({vop3(Gcn::Opcode::V_READLANE_B32, {.vdst = 4, .src0 = V(0), .src1 = S(5)}),
                                    vop3(Gcn::Opcode::V_WRITELANE_B32, {.vdst = 1, .src0 = S(4), .src1 = Int(3)})}));
        EXPECT_EQ(w.state.sgpr[4], 70u);
        EXPECT_EQ(w.state.vgpr[1][3], 70u);
        EXPECT_EQ(w.state.vgpr[1][2], 0u);
    }
}

// The first instruction of `block` with opcode `op`.
const IR::Inst* Find(TranslatedWave& w, Opcode op) {
    for (const IR::Inst* inst : w.Insts()) {
        if (inst->GetOpcode() == op) {
            return inst;
        }
    }
    // Null means the translation emitted no such instruction, so a comparison with nullptr doubles
    // as a presence check.
    return nullptr;
}

// The VGPR a GetVectorRegister argument (or its float view) reads, or -1.
int VgprOf(const IR::Value& value) {
    if (value.IsImmediate()) {
        return -1;
    }
    const IR::Inst* inst = value.InstRef();
    // Address components used as floats are wrapped in a bit cast; looking through it lets one
    // helper serve integer and float operands.
    if (inst->GetOpcode() == Opcode::BitCastF32U32) {
        return VgprOf(inst->Arg(0));
    }
    return inst->GetOpcode() == Opcode::GetVectorRegister ? static_cast<int>(inst->Arg(0).GetVectorReg()) : -1;
}

TEST(BufferMemory, AddressesFlagsAndResults) {
    {
        TranslatedWave w;
        // With both idxen and offen, VADDR is a pair: the index in VGPR 2 and the offset in VGPR
        // 3.
        w.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_LOAD_DWORD, {.vdata = 8, .vaddr = 2, .srsrc = 4, .offset = 16,
                                                                     .offen = true, .idxen = true})}));
        const IR::Inst* load = Find(w, Opcode::LoadBufferU32);
        ASSERT_NE(load, nullptr);
        const IR::Inst* address = load->Arg(1).InstRef();
        EXPECT_EQ(VgprOf(address->Arg(0)), 2); // index
        EXPECT_EQ(VgprOf(address->Arg(1)), 3); // offset
        // Bits 0 and 1 carry the two address modes and the instruction's own offset starts at bit
        // 2: 3 | (16 << 2) = 0x43.
        EXPECT_EQ(load->Flags<u32>(), 0x1u | 0x2u | (16u << 2));
    }
    {
        TranslatedWave w;
        // With offen alone, the first VADDR register is the offset and the index becomes an
        // immediate.
        w.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_LOAD_DWORD, {.vdata = 8, .vaddr = 2, .srsrc = 4, .offen = true})}));
        const IR::Inst* address = Find(w, Opcode::LoadBufferU32)->Arg(1).InstRef();
        EXPECT_TRUE(address->Arg(0).IsImmediate());
        EXPECT_EQ(VgprOf(address->Arg(1)), 2);
    }
    // Bit 16 is set for both format loads. The typed one adds its data format from bit 17 and its
    // number format from bit 21, giving 0xFB0000 for 13 and 7; the other sets bits 14 and 15 for
    // glc and slc.
    for (const auto& [words, flags] : std::vector<std::pair<std::vector<u32>, u32>>{
             {Assemble({mtbuf(Gcn::Opcode::TBUFFER_LOAD_FORMAT_XY, {.vdata = 8, .srsrc = 4, .dfmt = 13, .nfmt = 7})}),
              (1u << 16) | (13u << 17) | (7u << 21)},
             {Assemble({mubuf(Gcn::Opcode::BUFFER_LOAD_FORMAT_XY, {.vdata = 8, .srsrc = 4, .glc = true, .slc = true})}),
              (1u << 16) | (1u << 15) | (1u << 14)}}) {
        TranslatedWave w;
        w.Translate(words);
        const IR::Inst* load = Find(w, Opcode::LoadBufferFormatF32);
        ASSERT_NE(load, nullptr);
        EXPECT_EQ(load->Flags<u32>(), flags);
        const auto writes = RegisterWrites(*w.block);
        ASSERT_EQ(writes.size(), 2u);
        // rfind with position 0 can match only at the start, so this is a prefix test. The load
        // yields four components, but the XY form writes just two registers.
        EXPECT_EQ(writes[1].rfind("v9=BitCastU32F32(CompositeExtractF32x4(LoadBufferFormatF32", 0), 0u) << writes[1];
    }
    {
        TranslatedWave w;
        w.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_STORE_FORMAT_XY, {.vdata = 8, .srsrc = 4})}));
        const IR::Inst* store = Find(w, Opcode::StoreBufferFormatF32);
        ASSERT_NE(store, nullptr);
        const IR::Inst* data = store->Arg(2).InstRef();
        EXPECT_EQ(data->GetOpcode(), Opcode::CompositeConstructF32x4);
        // The store takes a full four-component vector, so the two components that XY lacks are
        // filled with immediates instead of reading VGPRs 10 and 11.
        EXPECT_TRUE(data->Arg(2).IsImmediate());
        EXPECT_TRUE(data->Arg(3).IsImmediate());
    }
    {
        // A sign-extended byte load.
        TranslatedWave w;
        w.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_LOAD_SBYTE, {.vdata = 8, .srsrc = 4})}));
        EXPECT_NE(Find(w, Opcode::ConvertS32S8), nullptr);
    }
}

TEST(BufferMemory, AtomicsWriteTheOldValueWithGlc) {
    for (const bool glc : {false, true}) {
        TranslatedWave w;
        w.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_ATOMIC_ADD, {.vdata = 8, .srsrc = 4, .glc = glc})}));
        EXPECT_NE(Find(w, Opcode::BufferAtomicIAdd32), nullptr);
        // The atomic is emitted either way; glc decides whether its old value reaches a register.
        EXPECT_EQ(RegisterWrites(*w.block).size(), glc ? 1u : 0u);
    }
    // 64-bit: the old value goes to VDATA and VDATA + 1.
    TranslatedWave w;
    w.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_ATOMIC_UMAX_X2, {.vdata = 8, .srsrc = 4, .glc = true})}));
    EXPECT_NE(Find(w, Opcode::BufferAtomicUMax64), nullptr);
    const auto writes = RegisterWrites(*w.block);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].rfind("v8=CompositeExtractU32x2(UnpackUint2x32(BufferAtomicUMax64", 0), 0u) << writes[0];
    EXPECT_EQ(writes[1].rfind("v9=CompositeExtractU32x2(UnpackUint2x32(BufferAtomicUMax64", 0), 0u) << writes[1];
    // CMPSWAP: the value from VDATA, the compare value from VDATA + 1.
    TranslatedWave cmp;
    cmp.Translate(Assemble({mubuf(Gcn::Opcode::BUFFER_ATOMIC_CMPSWAP, {.vdata = 8, .srsrc = 4})}));
    const IR::Inst* swap = Find(cmp, Opcode::BufferAtomicCmpSwap32);
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(VgprOf(swap->Arg(2)), 8);
    EXPECT_EQ(VgprOf(swap->Arg(3)), 9);
}

// The number of address components of a sample that are VGPRs.
int AddressVgprs(const IR::Inst* sample) {
    // Arguments 2 to 4 are groups of four components and argument 5 stands alone. Unused
    // components are immediates, for which VgprOf gives -1, so they add nothing.
    int count = 0;
    for (std::size_t arg = 2; arg <= 4; ++arg) {
        const IR::Inst* group = sample->Arg(arg).InstRef();
        for (std::size_t k = 0; k < 4; ++k) {
            count += VgprOf(group->Arg(k)) >= 0;
        }
    }
    return count + (VgprOf(sample->Arg(5)) >= 0);
}

TEST(ImageMemory, SamplesGathersLoadsAndR128) {
    {
        TranslatedWave w;
        w.Translate(Assemble({mimg(Gcn::Opcode::IMAGE_SAMPLE, {.vdata = 4, .vaddr = 0, .srsrc = 8, .ssamp = 16, .dmask = 0b1010})}));
        const auto writes = RegisterWrites(*w.block);
        // The set bits of dmask 0b1010 choose components 1 and 3, which are packed into
        // consecutive registers: VGPR 4 gets 1 and VGPR 5 gets 3. The closing digits of the
        // printed writes show the component.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_NE(writes[0].find("v4=BitCastU32F32(CompositeExtractF32x4(ImageSampleRaw"), std::string::npos);
        EXPECT_EQ(writes[0].substr(writes[0].size() - 5), ", 1))");
        EXPECT_EQ(writes[1].substr(0, 3), "v5=");
        EXPECT_EQ(writes[1].substr(writes[1].size() - 5), ", 3))");
    }
    {
        TranslatedWave w;
        w.Translate(Assemble({mimg(Gcn::Opcode::IMAGE_SAMPLE_C, {.vdata = 4, .srsrc = 8, .ssamp = 16, .dmask = 0xF})}));
        const auto writes = RegisterWrites(*w.block);
        ASSERT_EQ(writes.size(), 4u);
        std::string second = writes[1];
        // Renaming the target register lets the two strings be compared whole: a depth compare
        // repeats one result, and the fourth component is the constant 1.
        second[1] = '4';
        EXPECT_EQ(writes[0], second);
        EXPECT_EQ(writes[3], "v7=BitCastU32F32(1f)");
        EXPECT_EQ(AddressVgprs(Find(w, Opcode::ImageSampleRaw)), 5);
        EXPECT_EQ(Find(w, Opcode::ImageSampleRaw)->Flags<u32>() & 0xFFFF, 0x1u);
    }
    // Without extras four address VGPRs are read, level of detail included. Offset and bias bring
    // that to 6, and six derivatives bring it to 10.
    for (const auto& [op, count, flags] : std::vector<std::tuple<Gcn::Opcode, int, u32>>{
             {Gcn::Opcode::IMAGE_SAMPLE_B_O, 6, 0x22}, {Gcn::Opcode::IMAGE_SAMPLE_D, 10, 0x100},
             {Gcn::Opcode::IMAGE_SAMPLE_CD, 10, 0x100}, {Gcn::Opcode::IMAGE_SAMPLE_L, 4, 0x10}}) {
        TranslatedWave w;
        w.Translate(Assemble({mimg(op, {.vdata = 4, .srsrc = 8, .ssamp = 16, .dmask = 0x1})}), 0x40);
        const IR::Inst* sample = Find(w, Opcode::ImageSampleRaw);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(AddressVgprs(sample), count) << Gcn::GetOpcodeName(op);
        // The upper half holds the position after the instruction: translation starts at 0x40 and
        // a MIMG instruction is 8 bytes, giving 0x48.
        EXPECT_EQ(sample->Flags<u32>(), flags | (0x48u << 16)) << Gcn::GetOpcodeName(op);
    }
    {
        TranslatedWave w;
        w.Translate(Assemble({mimg(Gcn::Opcode::IMAGE_GATHER4, {.vdata = 4, .srsrc = 8, .ssamp = 16, .dmask = 0b0100})}));
        // For a gather, dmask names the component to fetch and is no write mask: bit 2 becomes 2
        // in the field at bit 6, and four registers are written all the same.
        EXPECT_EQ(Find(w, Opcode::ImageSampleRaw)->Flags<u32>() & 0xFFFF, (2u << 6) | (1u << 11));
        EXPECT_EQ(RegisterWrites(*w.block).size(), 4u);
    }
    for (const bool mip : {false, true}) {
        TranslatedWave w;
        w.Translate(Assemble({mimg(mip ? Gcn::Opcode::IMAGE_LOAD_MIP : Gcn::Opcode::IMAGE_LOAD,
                                   {.vdata = 4, .srsrc = 8, .dmask = 0x3, .r128 = true})}));
        const IR::Inst* read = Find(w, Opcode::ImageRead);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->Flags<u32>(), (1u << 12) | (mip ? 1u << 4 : 0u));
        EXPECT_TRUE(read->Arg(2).IsEmpty());
        const IR::Inst* handle = read->Arg(0).InstRef();
        // With r128 the descriptor is just 128 bits, so the handle's second half stays empty.
        EXPECT_TRUE(handle->Arg(1).IsEmpty());
        EXPECT_EQ(RegisterWrites(*w.block).size(), 2u);
    }
    {
        TranslatedWave w;
        // Two dmask bits name no single component to gather, and the failure is reported through
        // translation_failed. The capture keeps the message out of the test output and must be
        // ended to restore stderr.
        testing::internal::CaptureStderr();
        w.Translate(Assemble({mimg(Gcn::Opcode::IMAGE_GATHER4, {.vdata = 4, .srsrc = 8, .ssamp = 16, .dmask = 0x3})}));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(w.info.translation_failed);
    }
    for (const bool glc : {false, true}) {
        TranslatedWave w;
        w.Translate(Assemble({mimg(Gcn::Opcode::IMAGE_ATOMIC_ADD, {.vdata = 4, .srsrc = 8, .glc = glc})}));
        EXPECT_NE(Find(w, Opcode::ImageAtomicIAdd32), nullptr);
        EXPECT_EQ(RegisterWrites(*w.block).size(), glc ? 1u : 0u);
    }
}

} // namespace memory
} // namespace
