// The writers' packets through the command processor's interpreter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../../video_core/amdgpu/liverpool_support.h"
#include "../../../video_core/amdgpu/recording_rasterizer.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/shader_writers.h"
#include "gnm_support.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4Header;
using AmdGpu::PM4ItOpcode;
using GnmTest::InstalledDriver;

// Feeds the blocks and draw arguments below through the GnmDriver writers into a PM4 buffer, runs
// the buffer on a Liverpool instance, and compares what arrived with what was written: in the
// register file for shader setters, in a recording rasterizer for draws, dispatches and markers.
// This block is the register input the setter cases share. Its twelve values all differ, so a
// value that lands one register off shows up as a mismatch.
const std::vector<u32> kBlock = {0x12345, 0, 0x0C0000, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

// Checks every register packet of `dcb` against the register file it ran
// on, and that no value a NOP carries reached it. Returns the packets checked.
int ExpectLanded(const std::vector<u32>& dcb, const AmdGpu::Liverpool& lp) {
    // The comparison is against the state after the whole buffer has run, so it holds only if no
    // later packet in `dcb` writes a different value to the same register.
    const auto& regs = lp.regs.reg_array;
    // Compute registers are kept apart from `reg_array`, in the state of queue 0. Reading that
    // state as plain dwords relies on its layout following the register order from SH offset 0x200
    // on.
    const auto* cs = reinterpret_cast<const u32*>(&lp.QueueCsState(0));
    int checked = 0;
    for (std::size_t at = 0; at < dcb.size();) {
        const PM4Header header{dcb[at]};
        const u32 body = header.NumBodyDwords();
        const u32* p = &dcb[at + 1];
        // The first body dword holds the register offset in its low 16 bits; the values follow
        // from p[1], one for each consecutive register. A body of 4 dwords therefore sets 3
        // registers.
        const u32 offset = p[0] & 0xFFFF;
        switch (header.Opcode()) {
        case PM4ItOpcode::SetShReg:
            for (u32 i = 1; i < body; ++i) {
                // The packet's starting offset decides which bank it is compared with. Offset
                // 0x20C with i = 2 is compute and reads cs[0xD]; offset 0x8 with i = 2 is graphics
                // and reads regs[0x2C09].
                const bool compute = offset >= 0x200 && offset <= 0x250;
                EXPECT_EQ(compute ? cs[offset - 0x200 + i - 1] : regs[0x2C00 + offset + i - 1], p[i])
                    << "SH " << std::hex << offset + i - 1;
            }
            ++checked;
            break;
        case PM4ItOpcode::SetContextReg:
            for (u32 i = 1; i < body; ++i) {
                EXPECT_EQ(regs[0xA000 + offset + i - 1], p[i]) << "CTX " << std::hex << offset + i - 1;
            }
            ++checked;
            break;
        case PM4ItOpcode::SetUconfigReg:
            // Only the first value is compared here, unlike the SH and context cases, which walk
            // the whole body.
            EXPECT_EQ(regs[0xC000 + offset], p[1]) << "UCONFIG " << std::hex << offset;
            ++checked;
            break;
        case PM4ItOpcode::Nop:
            // Only NOPs with this upper half carry a register offset and values; other NOPs are
            // passed over and not counted. The zero expected below needs a fresh register file and
            // no real packet that sets the same registers.
            if ((p[0] & 0xFFFF0000) == 0xC01E0000) {
                for (u32 i = 1; i < body; ++i) {
                    EXPECT_EQ(regs[0xA000 + offset + i - 1], 0u) << "carried " << std::hex << offset + i - 1;
                }
                ++checked;
            }
            break;
        default:
            // The failure is not fatal, so the walk steps over the packet and still checks the
            // ones behind it.
            ADD_FAILURE() << "unexpected packet " << std::hex << dcb[at];
        }
        // One header dword plus the body leads to the next header, so a wrong body length in any
        // header would misread all that follows.
        at += 1 + body;
    }
    return checked;
}

TEST(GnmWritersOnLiverpool, SetterPacketsLandInTheRegisterFile) {
    InstalledDriver d;
    const struct {
        const char* what;
        // Size of the slot in dwords, used both for the buffer and as the size argument of the
        // writer.
        u32 slot;
        std::function<s32(u32*, u32)> writer;
        // Expected return of ExpectLanded, register-carrying NOPs included. It catches a writer
        // that leaves packets out, which the value checks alone would not notice: the Ps rows with
        // a block expect 8, the one with a null block 3.
        int packets;
    } cases[] = {
        {"Es", 20, [](u32* b, u32 s) { return sceGnmSetEsShader(b, s, kBlock.data(), 0x40); }, 2},
        {"Ls", 23, [](u32* b, u32 s) { return sceGnmSetLsShader(b, s, kBlock.data(), 0); }, 3},
        {"Gs", 29, [](u32* b, u32 s) { return sceGnmSetGsShader(b, s, kBlock.data()); }, 5},
        {"UpdateGs", 29, [](u32* b, u32 s) { return sceGnmUpdateGsShader(b, s, kBlock.data()); }, 5},
        {"Hs", 30, [](u32* b, u32 s) { return sceGnmSetHsShader(b, s, kBlock.data(), 0xCAFE); }, 5},
        {"UpdateHs", 30, [](u32* b, u32 s) { return sceGnmUpdateHsShader(b, s, kBlock.data(), 0xCAFE); }, 5},
        {"Vs", 29, [](u32* b, u32 s) { return sceGnmSetVsShader(b, s, kBlock.data(), 0); }, 5},
        {"UpdateVs", 29, [](u32* b, u32 s) { return sceGnmUpdateVsShader(b, s, kBlock.data(), 0); }, 5},
        {"Ps", 40, [](u32* b, u32 s) { return sceGnmSetPsShader(b, s, kBlock.data()); }, 8},
        {"Ps350", 40, [](u32* b, u32 s) { return sceGnmSetPsShader350(b, s, kBlock.data()); }, 8},
        {"UpdatePs", 40, [](u32* b, u32 s) { return sceGnmUpdatePsShader(b, s, kBlock.data()); }, 8},
        {"UpdatePs350, null", 40, [](u32* b, u32 s) { return sceGnmUpdatePsShader350(b, s, nullptr); }, 3},
        {"Cs", 25, [](u32* b, u32 s) { return sceGnmSetCsShader(b, s, kBlock.data()); }, 3},
        {"CsWithModifier", 25, [](u32* b, u32 s) { return sceGnmSetCsShaderWithModifier(b, s, kBlock.data(), 0x40); },
         3},
        {"EmbeddedVs", 29, [](u32* b, u32 s) { return sceGnmSetEmbeddedVsShader(b, s, 0, 0); }, 5},
        {"EmbeddedPs 1", 40, [](u32* b, u32 s) { return sceGnmSetEmbeddedPsShader(b, s, 1, 0); }, 8},
        {"VgtControl", 3, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 0x3F, 1, 0); }, 1},
    };
    for (const auto& c : cases) {
        // ExpectLanded does not know which writer it is checking, so the trace adds the case name
        // to its failures.
        SCOPED_TRACE(c.what);
        // A new instance for each case: registers left by an earlier writer could hide a missing
        // write or break the zero check on NOP-carried values.
        AmdGpu::Liverpool lp;
        std::vector<u32> dcb(c.slot, 0);
        ASSERT_EQ(c.writer(dcb.data(), c.slot), 0);
        lp.SubmitGfx(dcb, {});
        // The registers may be read only once the submission has been processed.
        ASSERT_TRUE(WaitIdle(lp));
        EXPECT_EQ(ExpectLanded(dcb, lp), c.packets);
    }
}

// The slots one after another in one command buffer.
struct Dcb {
    std::vector<u32> dw;
    template <typename F>
    void Add(u32 size, F&& writer) {
        // The slot is remembered as an index because resize may move the storage; the pointer is
        // formed afterwards and is good only until the next Add.
        const std::size_t at = dw.size();
        dw.resize(at + size, 0);
        EXPECT_EQ(writer(dw.data() + at, size), 0);
    }
};

TEST(GnmWritersOnLiverpool, DrawAndDispatchFieldsReachTheRasterizer) {
    InstalledDriver d;
    AmdGpu::Liverpool lp;
    RecordingRasterizer raster{lp};
    // Bound before the submission, so that the first draw is already recorded.
    lp.BindRasterizer(&raster);
    Dcb b;
    b.Add(7, [](u32* p, u32 s) { return sceGnmDrawIndexAuto(p, s, 3, 0); });
    b.Add(10, [](u32* p, u32 s) { return sceGnmDrawIndex(p, s, 36, 0x10000, 0, 0); });
    b.Add(9, [](u32* p, u32 s) { return sceGnmDrawIndexOffset(p, s, 100, 6, 0); });
    b.Add(9, [](u32* p, u32 s) { return sceGnmDrawIndirect(p, s, 0x40, 2, 5, 6, 0); });
    b.Add(9, [](u32* p, u32 s) { return sceGnmDrawIndexIndirect(p, s, 0x80, 4, 1, 0, 0); });
    b.Add(11, [](u32* p, u32 s) { return sceGnmDrawIndirectMulti(p, s, 8, 4, 6, 2, 3, 0); });
    b.Add(11, [](u32* p, u32 s) { return sceGnmDrawIndexIndirectMulti(p, s, 12, 5, 2, 2, 0, 0); });
    b.Add(16, [](u32* p, u32 s) { return sceGnmDrawIndexIndirectCountMulti(p, s, 16, 6, 0x2'0000'1000, 6, 1, 2, 0); });
    b.Add(16, [](u32* p, u32 s) { return sceGnmDrawIndexIndirectCountMulti(p, s, 16, 6, 0, 2, 0, 0, 0); });
    b.Add(9, [](u32* p, u32 s) { return sceGnmDispatchDirect(p, s, 5, 6, 7, 0); });
    b.Add(7, [](u32* p, u32 s) { return sceGnmDispatchIndirect(p, s, 0x30, 0); });
    lp.SubmitGfx(b.dw, {});
    ASSERT_TRUE(WaitIdle(lp));

    const auto draws = raster.Calls("Draw");
    // Calls() picks out one kind of call, so the order is checked within a kind but not between
    // draws and dispatches. The fatal size check protects the indexing below.
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].args, (std::vector<u64>{0, 0}));
    EXPECT_EQ(draws[0].num_indices, 3u);
    EXPECT_EQ(draws[1].args, (std::vector<u64>{1, 0}));
    EXPECT_EQ(draws[1].num_indices, 36u);
    // The offset draw passes its start index 100 as the second argument and its count 6 through
    // num_indices.
    EXPECT_EQ(draws[2].args, (std::vector<u64>{1, 100}));
    EXPECT_EQ(draws[2].num_indices, 6u);
    // indexed, argument base, offset, stride, count, count address, vertex and instance user data
    const auto indirect = raster.Calls("DrawIndirect");
    ASSERT_EQ(indirect.size(), 6u);
    // The stage argument picks a register base, and the user register is added to it: stage 2
    // gives 0x4C, so 5 and 6 become 0x51 and 0x52. Stage 4 gives 0xCC and stage 6 gives 0x14C. The
    // stride is 16 bytes for the four argument dwords of a plain draw, 20 for the five of an
    // indexed one.
    EXPECT_EQ(indirect[0].args, (std::vector<u64>{0, 0, 0x40, 16, 1, 0, 0x51, 0x52}));
    EXPECT_EQ(indirect[1].args, (std::vector<u64>{1, 0, 0x80, 20, 1, 0, 0xCD, 0}));
    EXPECT_EQ(indirect[2].args, (std::vector<u64>{0, 0, 8, 16, 4, 0, 0x14E, 0x14F}));
    // A user register of 0 comes out as 0, not as the stage's base 0x4C.
    EXPECT_EQ(indirect[3].args, (std::vector<u64>{1, 0, 12, 20, 5, 0, 0x4E, 0}));
    // The count address lies above 4 GiB, so losing its upper half would show.
    EXPECT_EQ(indirect[4].args, (std::vector<u64>{1, 0, 16, 20, 6, 0x2'0000'1000, 0x14D, 0x14E}));
    EXPECT_EQ(indirect[5].args, (std::vector<u64>{1, 0, 16, 20, 6, 0, 0, 0}));
    const auto direct = raster.Calls("DispatchDirect");
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].cs_dim_x, 5u);
    // The recorded call has only the x dimension; y and z are read from the queue state, after the
    // indirect dispatch has run as well.
    const auto& cs = lp.QueueCsState(0);
    EXPECT_EQ(cs.dim[1], 6u);
    EXPECT_EQ(cs.dim[2], 7u);
    // at() throws when no call was recorded, which gtest reports as a failure. The 12 is the size
    // of three dword dimensions.
    EXPECT_EQ(raster.Calls("DispatchIndirect").at(0).args, (std::vector<u64>{0, 0x30, 12}));
}

// The command processor reads the text to its NUL and the colour where the
// writer puts it: byte L + 17.
TEST(GnmWritersOnLiverpool, MarkersBecomeLabelsWithTheirColour) {
    InstalledDriver d;
    const char* was = std::getenv("KW_VK_MARKERS");
    // Copied before setenv, which may invalidate the pointer getenv returned; `was` later serves
    // only to tell an unset variable from an empty one.
    const std::string saved = was ? was : "";
    setenv("KW_VK_MARKERS", "1", 1);
    AmdGpu::Liverpool lp;
    RecordingRasterizer raster{lp};
    lp.BindRasterizer(&raster);
    // Restored before the first fatal assertion, so an early return cannot leave the variable
    // changed. The test thus relies on it being read while the objects are built or bound, not
    // when the packets run.
    if (was) {
        setenv("KW_VK_MARKERS", saved.c_str(), 1);
    } else {
        unsetenv("KW_VK_MARKERS");
    }
    Dcb b;
    // The three texts move the colour: lengths 3, 0 and 8 put it at bytes 20, 17 and 25, of which
    // only the first is a multiple of 4.
    b.Add(9, [](u32* p, u32 s) { return sceGnmInsertPushColorMarker(p, s, "abc", 0x11223344); });
    b.Add(9, [](u32* p, u32 s) { return sceGnmInsertPushColorMarker(p, s, "", 0x55667788); });
    b.Add(13, [](u32* p, u32 s) { return sceGnmInsertPushColorMarker(p, s, "eight ch", 0x99AABBCC); });
    b.Add(9, [](u32* p, u32 s) { return sceGnmInsertPushMarker(p, s, "pass"); });
    b.Add(6, [](u32* p, u32 s) { return sceGnmInsertPopMarker(p, s); });
    b.Add(6, [](u32* p, u32 s) { return sceGnmInsertSetMarker(p, s, "set"); });
    lp.SubmitGfx(b.dw, {});
    ASSERT_TRUE(WaitIdle(lp));

    const auto coloured = raster.Calls("ColorMarker");
    ASSERT_EQ(coloured.size(), 3u);
    EXPECT_EQ(coloured[0].text, "abc");
    EXPECT_EQ(coloured[0].args, std::vector<u64>{0x11223344});
    EXPECT_EQ(coloured[1].text, "");
    EXPECT_EQ(coloured[1].args, std::vector<u64>{0x55667788});
    EXPECT_EQ(coloured[2].text, "eight ch");
    EXPECT_EQ(coloured[2].args, std::vector<u64>{0x99AABBCC});
    const auto pushed = raster.Calls("PushMarker");
    // Exactly one: neither the coloured pushes nor the set marker may arrive as a plain push.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].text, "pass");
    EXPECT_EQ(raster.Calls("PopMarker").size(), 1u);
}

} // namespace
