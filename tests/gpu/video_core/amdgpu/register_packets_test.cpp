/*
 * Checks register packets on three levels: the hash of one packet, one packet applied to a
 * register file, and a run of packets applied in one call. Packet builds the streams, and Fixture
 * keeps a register file beside its starting copy, a running hash and the dirty groups, so a test
 * sees both what changed and what stayed. The run is compared with a packet-by-packet walk over
 * the same stream. The extent tests place a NOP behind a target setup and expect its body dword as
 * the hint. Tests that need the exit status or error output use a separate process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "amdgpu_probe.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/register_run.h"

namespace {

using namespace AmdGpu;

using Op = PM4ItOpcode;

// The header's length comes from the body, so a test that wants a mismatch has to edit the result,
// as the truncation test does.
std::vector<u32> Packet(Op op, std::vector<u32> body) {
    std::vector<u32> p{MakeType3Header(op, static_cast<u32>(body.size()))};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// A register file on the heap (832 KiB is too big for a test's stack).
struct Fixture {
    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    std::unique_ptr<Regs> before = std::make_unique<Regs>();
    // Not zero, so a hash that was reset can be told from one that was left alone.
    u64 hash = 0x1234;
    RegDirty dirty;
    Fixture() {
        for (u32 i = 0; i < kNumRegs; ++i) {
            // Gives each register its own value and never 0, so a write of 0 or a value landing in
            // the wrong register shows up in Changed.
            regs->reg_array[i] = i * 7 + 1;
        }
        *before = *regs;
    }
    // The hash and dirty groups carry over from one call to the next, so repeated calls act like
    // one stream.
    RegisterPacketResult Apply(const std::vector<u32>& p) { return ApplyGraphicsRegisterPacket(*regs, p, hash, &dirty); }
    // Registers that differ from the starting file.
    std::vector<u32> Changed() const {
        // A write that stores the value already there stays invisible here. The result is in
        // ascending order, which callers rely on when they compare lists.
        std::vector<u32> out;
        for (u32 i = 0; i < kNumRegs; ++i) {
            if (regs->reg_array[i] != before->reg_array[i]) {
                out.push_back(i);
            }
        }
        return out;
    }
    std::vector<u32> DirtyGroups() const {
        // A group is 32 registers, so group g stands for registers g * 32 to g * 32 + 31.
        std::vector<u32> out;
        for (u32 g = 0; g < RegDirty::kNumGroups; ++g) {
            if (dirty.IsMarked(g)) {
                out.push_back(g);
            }
        }
        return out;
    }
};

TEST(RegisterHash, FoldsEachPacketAsOneUnit) {
    const u32 packet[] = {1, 2, 3};
    // An empty packet must return the running hash as it was.
    EXPECT_EQ(HashRegisterPacket(77, packet, 0), 77u);
    // The running hash follows the order of packets and their boundaries.
    const u64 ab = HashRegisterPacket(HashRegisterPacket(0, packet, 1), packet + 1, 2);
    // The same three dwords in three arrangements: ab folds {1} and then {2, 3}, this one {2, 3}
    // and then {1}, and the next a single packet {1, 2, 3}.
    EXPECT_NE(ab, HashRegisterPacket(HashRegisterPacket(0, packet + 1, 2), packet, 1));
    EXPECT_NE(ab, HashRegisterPacket(0, packet, 3));
    EXPECT_NE(HashRegisterPacket(0, packet, 2), HashRegisterPacket(1, packet, 2));
    // Every dword of packets of every length, short and long, reaches the
    // hash, and a zero dword is not the same as no dword.
    std::vector<u32> dwords(41);
    for (u32 i = 0; i < dwords.size(); ++i) {
        // An odd multiplier keeps the 41 values distinct modulo 2^32. With two equal values, the
        // swap check below would compare a packet with itself and fail.
        dwords[i] = 0x01000193u * (i + 1);
    }
    // Stops at 40 so that one spare dword remains for the appended zero at index count.
    for (std::size_t count = 1; count < dwords.size(); ++count) {
        // An allocation of exactly the packet: the sanitizer builds catch a
        // read past it.
        const std::vector<u32> exact(dwords.begin(), dwords.begin() + static_cast<std::ptrdiff_t>(count));
        const u64 base = HashRegisterPacket(5, exact.data(), count);
        for (std::size_t d = 0; d < count; ++d) {
            // The lowest and highest bit of a dword, the likeliest to get lost in shifts or
            // multiplications.
            for (u32 bit : {0u, 31u}) {
                auto changed = dwords;
                changed[d] ^= 1u << bit;
                EXPECT_NE(HashRegisterPacket(5, changed.data(), count), base) << count << " dwords, dword " << d;
            }
            // Two values trading places (two registers swapping contents).
            for (std::size_t e = d + 1; e < count; ++e) {
                auto swapped = dwords;
                std::swap(swapped[d], swapped[e]);
                EXPECT_NE(HashRegisterPacket(5, swapped.data(), count), base) << count << " dwords, " << d << " and " << e;
            }
        }
        auto longer = dwords;
        longer[count] = 0;
        EXPECT_NE(HashRegisterPacket(5, longer.data(), count + 1), base) << count;
    }
}

// Changes each dword of the stream in turn, headers included, and expects another final hash; then
// mixes in packets without register state and expects the same hash.
TEST(RegisterHash, FollowsEveryDwordOfRegisterPacketsOnly) {
    const std::vector<std::vector<u32>> stream = {
        Packet(Op::SetContextReg, {0x100, 5, 6}),
        Packet(Op::SetShReg, {0x10, 9}),
        Packet(Op::NumInstances, {3}),
    };
    const auto run = [](const std::vector<std::vector<u32>>& packets) {
        auto regs = std::make_unique<Regs>();
        u64 hash = 0;
        for (const auto& p : packets) {
            // The dirty groups are optional: with a null pointer the registers and the hash are
            // still updated.
            ApplyGraphicsRegisterPacket(*regs, p, hash, nullptr);
        }
        return hash;
    };
    const u64 base = run(stream);
    for (std::size_t p = 0; p < stream.size(); ++p) {
        for (std::size_t d = 0; d < stream[p].size(); ++d) {
            auto changed = stream;
            // In a header this bit lies below the opcode byte. The offsets also stay in range:
            // 0x100 becomes 0x110 and 0x10 becomes 0.
            changed[p][d] ^= 0x10; // keeps the opcode a register packet
            EXPECT_NE(run(changed), base) << "packet " << p << " dword " << d;
        }
    }
    // Packets that carry no register state leave it alone.
    auto with_others = stream;
    with_others.insert(with_others.begin() + 1, Packet(Op::Nop, {0x68750001, 0}));
    // The event must not be 0x1F: that one sets a register bit and is hashed, as the next test
    // shows.
    with_others.insert(with_others.begin() + 2, Packet(Op::EventWrite, {0x39 | 1 << 8, 0, 0}));
    with_others.insert(with_others.begin() + 2, Packet(Op::DispatchDirect, {1, 1, 1, 1}));
    with_others.push_back({0x80000000}); // type 2 filler
    EXPECT_EQ(run(with_others), base);
}

TEST(RegisterPackets, WriteRegistersDirtyGroupsAndHash) {
    struct Case {
        const char* what;
        std::vector<u32> packet;
        std::vector<std::pair<u32, u32>> writes; // register, value
        // One register is enough for each group expected to be dirty. 0xA1F9 also stands for
        // 0xA1FA, which lies in the same 32.
        std::vector<u32> dirty_regs;
        bool hashed;
    };
    // Offsets count from each space's base: 0x2000 for config, 0x2C00 for sh, 0xA000 for context
    // and 0xC000 for uconfig, so context offset 0x1F is 0xA01F. Sh offsets 0x210 and 0x250 write
    // nothing here yet still count as applied and are hashed; 0x251 is written again. The high
    // index base replaces only the low 8 bits of 0xA1F9: 0x46DD0 with 0xABCDEF12 gives 0x46D12.
    // The stream-out flush sets bit 0 of 0xC03F, which starts out clear.
    const Case cases[] = {
        {"config", Packet(Op::SetConfigReg, {0x10, 0xA, 0xB}), {{0x2010, 0xA}, {0x2011, 0xB}}, {0x2010}, true},
        {"sh", Packet(Op::SetShReg, {0x8, 0xC}), {{0x2C08, 0xC}}, {0x2C08}, true},
        {"sh past the compute window", Packet(Op::SetShReg, {0x251, 0xD}), {{0x2E51, 0xD}}, {0x2E51}, true},
        {"sh compute window", Packet(Op::SetShReg, {0x210, 1, 2}), {}, {}, true},
        {"sh compute window end", Packet(Op::SetShReg, {0x250, 1}), {}, {}, true},
        {"context across groups", Packet(Op::SetContextReg, {0x1F, 1, 2}), {{0xA01F, 1}, {0xA020, 2}},
         {0xA01F, 0xA020}, true},
        {"uconfig", Packet(Op::SetUconfigReg, {0x24C, 40}), {{0xC24C, 40}}, {0xC24C}, true},
        {"uconfig last register", Packet(Op::SetUconfigReg, {0xFFF, 5}), {{0xCFFF, 5}}, {0xCFFF}, true},
        {"offset only", Packet(Op::SetContextReg, {0x10}), {}, {}, true},
        {"index buffer size", Packet(Op::IndexBufferSize, {99}), {{0xC24C, 99}}, {0xC24C}, true},
        {"index base", Packet(Op::IndexBase, {0x1000, 0xABCDEF12}), {{0xA1FA, 0x1000}, {0xA1F9, ((0xA1F9 * 7 + 1) & ~0xFFu) | 0x12}},
         {0xA1F9}, true},
        {"draw index 2", Packet(Op::DrawIndex2, {64, 0x2000, 0x34, 12, 0}),
         {{0xA29E, 64}, {0xA1FA, 0x2000}, {0xA1F9, ((0xA1F9 * 7 + 1) & ~0xFFu) | 0x34}, {0xC24C, 12}, {0xA1FC, 0}},
         {0xC24C, 0xA1F9, 0xA29E}, true},
        {"index type", Packet(Op::IndexType, {1}), {{0xA29F, 1}}, {0xA29F}, true},
        {"draw index auto", Packet(Op::DrawIndexAuto, {30, 2}), {{0xC24C, 30}, {0xA1FC, 2}}, {0xC24C, 0xA1FC}, true},
        {"num instances", Packet(Op::NumInstances, {4}), {{0xC24D, 4}}, {0xC24D}, true},
        {"draw index offset 2", Packet(Op::DrawIndexOffset2, {16, 5, 6, 2}), {{0xA29E, 16}, {0xC24C, 6}, {0xA1FC, 2}},
         {0xC24C, 0xA1FC, 0xA29E}, true},
        {"stream-out flush", Packet(Op::EventWrite, {0x1F}), {{0xC03F, (0xC03F * 7 + 1) | 1}}, {0xC03F}, true},
        {"other event", Packet(Op::EventWrite, {0x16}), {}, {}, false},
        {"not a register packet", Packet(Op::WriteData, {0x500, 0, 0, 1}), {}, {}, false},
        {"type 0", {0x00002000, 1}, {}, {}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        const u64 hash_before = f.hash;
        const auto result = f.Apply(c.packet);
        EXPECT_EQ(result, c.hashed ? RegisterPacketResult::Applied : RegisterPacketResult::Ignored) << c.what;
        std::vector<u32> expect_changed;
        for (const auto& [reg, value] : c.writes) {
            EXPECT_EQ(f.regs->reg_array[reg], value) << c.what << " reg " << std::hex << reg;
            // Changed cannot see a write of the value already present, so such a write must not be
            // expected from it either.
            if (value != f.before->reg_array[reg]) {
                expect_changed.push_back(reg);
            }
        }
        // The writes are listed in packet order, while Changed returns them ascending.
        std::sort(expect_changed.begin(), expect_changed.end());
        EXPECT_EQ(f.Changed(), expect_changed) << c.what;
        std::vector<u32> groups;
        for (u32 reg : c.dirty_regs) {
            // Registers 0xA01F and 0xA020 are neighbours but fall into groups 0x500 and 0x501, so
            // that packet must mark two groups.
            groups.push_back(reg / 32);
        }
        std::sort(groups.begin(), groups.end());
        // Duplicates are dropped because two listed registers may share a group; unique needs the
        // sorted order for that.
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        EXPECT_EQ(f.DirtyGroups(), groups) << c.what;
        // The whole packet counts, header included, even when it wrote no register.
        EXPECT_EQ(f.hash, c.hashed ? HashRegisterPacket(hash_before, c.packet.data(), c.packet.size()) : hash_before)
            << c.what;
    }
}

TEST(RegisterPackets, ClearStateResetsAndMarksCleared) {
    Fixture f;
    // Marked beforehand to show that a clear drops earlier marks and leaves only the cleared flag.
    f.dirty.Mark(0x2C08);
    const auto p = Packet(Op::ClearState, {0});
    EXPECT_EQ(f.Apply(p), RegisterPacketResult::Applied);
    EXPECT_TRUE(f.dirty.cleared);
    EXPECT_TRUE(f.DirtyGroups().empty());
    // The clear is folded in like other register packets; it does not restart the hash.
    EXPECT_EQ(f.hash, HashRegisterPacket(0x1234, p.data(), p.size()));
    auto defaults = std::make_unique<Regs>();
    defaults->SetDefaults();
    EXPECT_EQ(f.regs->reg_array, defaults->reg_array);
}

TEST(RegisterPackets, RangesPastTheFileAndShortBodiesAreRefusedWhole) {
    // In the first packet 0xCFFF would still fit and only 0xD000 lies outside, yet neither may be
    // written. The last two are too short for their opcode: DrawIndex2 needs five body dwords and
    // IndexBase two.
    const std::vector<u32> refused[] = {
        Packet(Op::SetContextReg, {0x2FFF, 1, 2}),  // 0xCFFF, 0xD000
        Packet(Op::SetContextReg, {0xFFFF, 1}),     // far past the end
        Packet(Op::SetUconfigReg, {0x1000, 1}),     // 0xD000
        Packet(Op::SetConfigReg, {0xFFFF, 1, 2, 3}),
        Packet(Op::DrawIndex2, {1, 2, 3}),          // reads dwords 1..5
        Packet(Op::IndexBase, {1}),
    };
    for (const auto& p : refused) {
        Fixture f;
        EXPECT_EQ(f.Apply(p), RegisterPacketResult::Refused) << std::hex << p[0] << " " << p[1];
        EXPECT_TRUE(f.Changed().empty());
        EXPECT_TRUE(f.DirtyGroups().empty());
        // A refused packet must leave no trace in the hash, or the hash would stand for state that
        // was never applied.
        EXPECT_EQ(f.hash, 0x1234u);
    }
    // A packet longer than what the caller holds is not read past its end.
    Fixture f;
    // The header announces four body dwords but only three remain after the pop. That has a result
    // of its own, Truncated, even though the register range is valid.
    auto p = Packet(Op::SetContextReg, {0x10, 1, 2, 3});
    p.pop_back();
    EXPECT_EQ(f.Apply(p), RegisterPacketResult::Truncated);
    EXPECT_TRUE(f.Changed().empty());
    EXPECT_EQ(f.hash, 0x1234u);
}

TEST(RegisterPackets, RefusalIsLogged) {
    // A child process is used so that its error output can be captured; its exit status tells
    // whether the packet was refused.
    const auto r = kwtest::run_in_child([] {
        auto regs = std::make_unique<Regs>();
        u64 hash = 0;
        // Context offset 0x2FFE is register 0xCFFE, so the first two values fit and the third
        // would land on 0xD000.
        const auto p = Packet(Op::SetContextReg, {0x2FFE, 1, 2, 3});
        return ApplyGraphicsRegisterPacket(*regs, p, hash, nullptr) == RegisterPacketResult::Refused ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("GPU [Render] <Error> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SetContextReg at offset 0x2ffe with 3 values writes registers 0xcffe..0xd000, past the "
                         "register file's end 0xcfff; packet ignored"),
              std::string::npos)
        << r.err;
}

// The run road against the packet-by-packet road on the same stream: the
// same registers, dirty groups, hash and extents, and it stops where the
// packet-by-packet road must take over.
TEST(RegisterRun, MatchesThePacketByPacketRoad) {
    // A type 3 NOP whose count field of 0 means one body dword, which is the hint that follows it.
    constexpr u32 kNop = 0xC0001000;
    const auto cat = [](std::initializer_list<std::vector<u32>> parts) {
        std::vector<u32> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // Colour targets lie 15 registers apart, so this sets up colour 1. The length 12 is the offset
    // plus the 11 values added next.
    std::vector<u32> colour_setup{MakeType3Header(Op::SetContextReg, 12), 0x318 + 15};
    colour_setup.resize(colour_setup.size() + 11, 3);
    colour_setup.insert(colour_setup.end(), {kNop, 0x00400200});
    const auto regs_packets = cat({Packet(Op::SetContextReg, {0x1F, 1, 2}), Packet(Op::SetShReg, {0x8, 0xC}),
                                   Packet(Op::SetConfigReg, {0x10, 5}), Packet(Op::SetUconfigReg, {0x242, 4}),
                                   Packet(Op::SetShReg, {0x251, 6}), Packet(Op::SetContextReg, {0x10})});
    // Every value count from 0 to 40 (the short and long digests, the
    // copies of each size, one and two dirty groups), at offsets that move
    // across group boundaries.
    std::vector<u32> every_count;
    // Gives 41 packets, the count expected below. The offsets rise by 7 and the sh packets end at
    // 0x177, short of the 0x210 window where the run would stop.
    for (u32 values = 0; values <= 40; ++values) {
        std::vector<u32> body{0x40 + values * 7};
        for (u32 v = 0; v < values; ++v) {
            // At most 40 values per packet against a step of 64 means no index repeats, so each
            // value in the stream is different.
            body.push_back(0x9E3779B9u * (values * 64 + v + 1));
        }
        const auto packet = Packet(values % 2 ? Op::SetShReg : Op::SetContextReg, body);
        every_count.insert(every_count.end(), packet.begin(), packet.end());
    }
    struct Case {
        const char* what;
        std::vector<u32> stream;
        std::size_t max_packets;
        // Also the number of packets the comparison walk applies, so it has to be right for both
        // roads to end at the same place.
        std::size_t expect_packets; // applied by the run
    };
    // The compute window stops the run although ApplyGraphicsRegisterPacket accepts such a packet:
    // the run leaves it to the caller. Refused and truncated packets likewise stay unconsumed, and
    // the packet before them remains applied.
    const Case cases[] = {
        {"register packets to the end", regs_packets, 64, 6},
        {"capped", regs_packets, 4, 4},
        {"every value count", every_count, 64, 41},
        {"colour setup with its hint, then a stop at the NOP",
         cat({colour_setup, Packet(Op::SetContextReg, {0x200, 9})}), 64, 1},
        {"stops at a draw", cat({Packet(Op::SetContextReg, {0x100, 1}), Packet(Op::DrawIndexAuto, {3, 2}),
                                 Packet(Op::SetContextReg, {0x101, 1})}),
         64, 1},
        {"stops at the compute window", cat({Packet(Op::SetShReg, {0x8, 1}), Packet(Op::SetShReg, {0x210, 2})}), 64,
         1},
        {"stops before a refusal", cat({Packet(Op::SetShReg, {0x8, 1}), Packet(Op::SetUconfigReg, {0x1000, 1})}), 64,
         1},
        {"stops before a truncated packet", cat({Packet(Op::SetShReg, {0x8, 1}), {MakeType3Header(Op::SetShReg, 3), 9}}),
         64, 1},
        {"nothing at a type 2 filler", {0x80000000, 0}, 64, 0},
    };
    for (const auto& c : cases) {
        Fixture run;
        RenderTargetExtents run_extents{};
        std::span<const u32> rest{c.stream};
        // The call moves rest forward past what it applied, leaving it on the first packet the
        // caller must handle.
        EXPECT_EQ(ApplyRegisterRun(*run.regs, rest, run.hash, run.dirty, run_extents, c.max_packets),
                  c.expect_packets)
            << c.what;

        Fixture each;
        RenderTargetExtents each_extents{};
        std::span<const u32> walked{c.stream};
        for (std::size_t i = 0; i < c.expect_packets; ++i) {
            // Hands over everything up to the end of the stream; the packet's own header decides
            // how much of it is read.
            ASSERT_EQ(each.Apply({walked.begin(), walked.end()}), RegisterPacketResult::Applied) << c.what;
            // Must come before the step forward: the hint is in the NOP behind the packet, so the
            // span has to start at the packet and reach beyond it.
            UpdateExtentHints(walked, each_extents);
            // One more than the body for the header dword.
            walked = walked.subspan(PM4Header{walked[0]}.NumBodyDwords() + 1);
        }
        // Compares addresses, so both roads must have stopped at the same dword of the same
        // stream.
        EXPECT_EQ(rest.data(), walked.data()) << c.what;
        EXPECT_EQ(run.regs->reg_array, each.regs->reg_array) << c.what;
        EXPECT_EQ(run.dirty.words, each.dirty.words) << c.what;
        EXPECT_EQ(run.hash, each.hash) << c.what;
        for (u32 i = 0; i < 8; ++i) {
            EXPECT_EQ(run_extents.color[i].raw, each_extents.color[i].raw) << c.what << " colour " << i;
        }
        EXPECT_EQ(run_extents.depth.raw, each_extents.depth.raw) << c.what;
    }
}

// A context packet of `count` + 1 body dwords at `offset`, then `tail`.
std::vector<u32> TargetSetup(u32 offset, u32 count, std::vector<u32> tail) {
    // The offset takes one body dword, hence count + 1. The values are zero, so a nonzero hint can
    // only come from the tail.
    std::vector<u32> cb{MakeType3Header(Op::SetContextReg, count + 1), offset};
    cb.resize(cb.size() + count, 0);
    cb.insert(cb.end(), tail.begin(), tail.end());
    return cb;
}

TEST(ExtentHints, ReadTheNopAfterTargetSetup) {
    constexpr u32 kNop = 0xC0001000;
    struct Case {
        const char* what;
        std::vector<u32> cb;
        int target; // colour 0..7, 8 depth
        u32 expect;
    };
    // The depth hint does not follow its packet directly: twelve more dwords lie between them.
    std::vector<u32> depth_tail(12, 0); // payload[8..19], then the NOP
    depth_tail.insert(depth_tail.end(), {kNop, 0x04380780});
    // Three outcomes are told apart: the hint itself, 0 where the setup has a length without a
    // hint, and 0xEEEE where the packet does not touch the extent. Colour n starts at 0x318 + 15 *
    // n, so 0x318 + 45 is colour 3, and its cmask lies 7 registers further on. Offset 0x318 + 1
    // starts no target and changes nothing.
    const Case cases[] = {
        {"colour 0, count 11", TargetSetup(0x318, 11, {kNop, 0x00800100}), 0, 0x00800100},
        {"colour 3, count 13", TargetSetup(0x318 + 45, 13, {kNop, 7}), 3, 7},
        {"colour 7, count 14", TargetSetup(0x318 + 105, 14, {kNop, 9}), 7, 9},
        {"colour 2, count 12: no hint", TargetSetup(0x318 + 30, 12, {}), 2, 0},
        {"cmask of colour 1", TargetSetup(0x31F + 15, 4, {kNop, 0x55}), 1, 0x55},
        {"cmask of colour 1, count 3: unchanged", TargetSetup(0x31F + 15, 3, {}), 1, 0xEEEE},
        {"depth, count 8", TargetSetup(0x10, 8, depth_tail), 8, 0x04380780},
        {"depth, count 7: no hint", TargetSetup(0x10, 7, {}), 8, 0},
        {"elsewhere", TargetSetup(0x318 + 1, 11, {}), 0, 0xEEEE},
    };
    for (const auto& c : cases) {
        RenderTargetExtents extents;
        for (auto& e : extents.color) {
            // A marker that no case uses as a hint, so an extent reset to 0 differs from one never
            // written.
            e.raw = 0xEEEE;
        }
        extents.depth.raw = 0xEEEE;
        UpdateExtentHints(c.cb, extents);
        // Target 8 has to be caught first, since the colour array ends at index 7.
        const u32 got = c.target == 8 ? extents.depth.raw : extents.color[c.target].raw;
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

// A setup whose length calls for a hint ends the process when the NOP is not there, so each case
// runs through AmdGpuProbe.
TEST(ExtentHints, MissingOrCutHintStops) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"hint", "0x318", "11"}, "Assertion Failed!\nNOP hint is missing in CB setup sequence"},
        {{"hint", "0x31F", "4"}, "Assertion Failed!\nNOP hint is missing in CB setup sequence"},
        {{"hint", "0x10", "8"}, "Assertion Failed!\nNOP hint is missing in DB setup sequence"},
        {{"hint-cut"}, "Assertion Failed!\nNOP hint is missing in CB setup sequence"},
    };
    for (const auto& c : cases) {
        const auto r = AmdGpuProbe(c.args);
        EXPECT_EQ(r.status, 23) << c.args[0];
        // Searching backwards from position 0 can match only at the very start, so the log prefix
        // must open the error output.
        EXPECT_EQ(r.err.rfind("GPU [Debug] <Critical> ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(StopText(c.message))) << r.err;
    }
}

} // namespace
