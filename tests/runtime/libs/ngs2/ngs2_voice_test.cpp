// Handles, racks and the parameter-chain interpreter.
#include "ngs2_fixture.h"
#include "ngs2_state.h"

namespace {

using namespace ngs2test;

// The racks are created in an order other than the expected one, so the list order must come from
// insertion by kind: sampler, submixer, mastering.
TEST_F(System, RacksAreOrderedByKindWhateverTheOrderOfCreation) {
    const u64 mastering = rack(kNgs2Mastering);
    const u64 sampler_rack = rack(kNgs2Sampler);
    const u64 submixer = rack(kNgs2Submixer);
    ngs2_state& s = ngs2_lib();
    std::vector<u64> order;
    for (const ngs2_rack* r = ngs2_find_system(s, system)->racks; r != nullptr; r = r->next) {
        order.push_back(r->handle);
    }
    EXPECT_EQ(order, (std::vector<u64>{sampler_rack, submixer, mastering}));
    // The top byte of a handle tells its kind: 1 for a system, 2 for a rack, 3 for a voice.
    EXPECT_EQ(system >> 56, 1u);
    EXPECT_EQ(mastering >> 56, 2u);
    const u64 v = voice(submixer, 0);
    // A voice handle carries the low 40 bits of its rack's handle shifted up by 16. For example,
    // rack 0x0200000000000005 and voice 0 give 0x0300000000050000.
    EXPECT_EQ(v, (0x03ull << 56) | ((submixer & 0xFFFFFFFFFFull) << 16));
}

TEST_F(System, BadPortInTheMiddleBlockStillAppliesTheOthers) {
    const u64 v = voice(rack(kNgs2Sampler, 1, 4));
    const ngs2_waveform_format f{kNgs2S16, 1, 48000, 0, {0, 0}};
    // The rack has four ports, so port 20 fails. The chain goes on after the failing block and
    // still returns that block's error at the end.
    const s32 r = control(v, Chain().add(kFormat, f).add(kPortVolume, u32{20}, 0.5f).add(kEvent, u32{0}));
    EXPECT_EQ(r, static_cast<s32>(0x804A0304));
    // Format set up, play asked for, no blocks: waiting.
    EXPECT_EQ(flags(v), 0x23u);
    EXPECT_EQ(control(v, Chain().add(kEvent, u32{9})), static_cast<s32>(0x804A0303));
    EXPECT_EQ(control(v, Chain().add(1, u32{1}, u32{0}, u64{0})), static_cast<s32>(0x804A0700));
}

// Nothing is rendered here, so each change of the flags must come from the control call itself.
// Event 4 adds 0x4 to a playing voice, event 5 takes it away, and event 1 clears everything at
// once because no release envelope is set.
TEST_F(System, ReplacingBlocksStartsAVoiceThatWaitedForThem) {
    const u64 v = voice(rack(kNgs2Sampler));
    const ngs2_waveform_format f{kNgs2S16, 1, 48000, 0, {0, 0}};
    ASSERT_EQ(control(v, Chain().add(kFormat, f).add(kEvent, u32{0})), 0);
    ASSERT_EQ(flags(v), 0x23u);
    s16 data[64] = {};
    const ngs2_waveform_block b{0, sizeof data, 0, 0, 0, 0, 0};
    ASSERT_EQ(control(v, Chain().add(kBlocks, blocks_data{reinterpret_cast<u64>(data), 0, 1, 0}, b)), 0);
    EXPECT_EQ(flags(v), 0x3u);
    ASSERT_EQ(control(v, Chain().add(kEvent, u32{4})), 0);
    EXPECT_EQ(flags(v), 0x7u);
    ASSERT_EQ(control(v, Chain().add(kEvent, u32{5})), 0);
    EXPECT_EQ(flags(v), 0x3u);
    ASSERT_EQ(control(v, Chain().add(kEvent, u32{1})), 0);
    EXPECT_EQ(flags(v), 0u);
}

TEST_F(System, UnsupportedFormatIsRefusedAndSamplerDestinationsAreNone) {
    const u64 v = voice(rack(kNgs2Sampler));
    const u64 other = voice(rack(kNgs2Sampler));
    const ngs2_waveform_format twelve{0x15, 1, 48000, 0, {0, 0}};
    EXPECT_EQ(control(v, Chain().add(kFormat, twelve)), static_cast<s32>(0x804A0400));
    // Routing into another sampler is accepted with result 0 but leaves the port without a
    // destination. A voice handle that matches nothing is an error instead.
    EXPECT_EQ(control(v, Chain().add(kPortDestination, u32{0}, u32{0}, other)), 0);
    EXPECT_EQ(ngs2_find_voice(ngs2_lib(), v)->ports[0].destination, nullptr);
    EXPECT_EQ(control(v, Chain().add(kPortDestination, u32{0}, u32{0}, u64{0x0300FFFF00000000ull})),
              static_cast<s32>(0x804A0300));
}

TEST_F(System, RecordsAndLookupsCheckTheirArguments) {
    const u64 r = rack(kNgs2Sampler, 3, 2);
    u8 info[168] = {};
    // The record needs all 168 bytes, so a size one byte short is refused.
    EXPECT_EQ(ngs2::rack_info(r, info, 167), static_cast<s32>(0x804A0053));
    ASSERT_EQ(ngs2::rack_info(r, info, sizeof info), 0);
    u32 voices = 0, ports = 0;
    // The record is a raw byte array, so its fields are copied out by offset: the voice count at
    // 116, the port count at 132.
    std::memcpy(&voices, info + 116, 4);
    std::memcpy(&ports, info + 132, 4);
    EXPECT_EQ(voices, 3u);
    EXPECT_EQ(ports, 2u);
    u64 h = 0;
    // A rack of three voices has indices 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(ngs2::rack_voice(r, 3, &h), static_cast<s32>(0x804A0302));
    EXPECT_EQ(ngs2::rack_create(system, 0x1234, nullptr, record, &h), static_cast<s32>(0x804A0260));
    // The top byte marks this as a system handle, but no such system exists; the kind is valid, so
    // the error can only come from the lookup.
    EXPECT_EQ(ngs2::rack_create(0x0100000000000999ull, kNgs2Sampler, nullptr, record, &h),
              static_cast<s32>(0x804A0230));
    // A 40-byte option gives one of each, even to a sampler rack.
    u8 option[48] = {40};
    ASSERT_EQ(ngs2::rack_create(system, kNgs2Sampler, option, record, &h), 0);
    ASSERT_EQ(ngs2::rack_info(h, info, sizeof info), 0);
    std::memcpy(&voices, info + 116, 4);
    EXPECT_EQ(voices, 1u);
    u8 size_record[16] = {};
    ASSERT_EQ(ngs2::rack_query_size(kNgs2Sampler, nullptr, size_record), 0);
    u64 size = 0;
    std::memcpy(&size, size_record + 8, 8);
    // Without options the size is 272 KiB, or 278528 bytes, stored as 64 bits at offset 8 of the
    // record.
    EXPECT_EQ(size, (256u + 16u) * 1024u);
    // A destroyed rack leaves no port pointing into it.
    const u64 mixer = rack(kNgs2Submixer);
    const u64 v = voice(r);
    // The port must be connected before the rack goes away, since the point is that destroying the
    // rack clears references held by voices of other racks.
    ASSERT_EQ(control(v, Chain().add(kPortDestination, u32{0}, u32{0}, voice(mixer))), 0);
    ASSERT_EQ(ngs2::rack_destroy(mixer, nullptr), 0);
    EXPECT_EQ(ngs2_find_voice(ngs2_lib(), v)->ports[0].destination, nullptr);
    // The handle is looked up again on every call, so destroying the rack a second time gives an
    // error code.
    EXPECT_EQ(ngs2::rack_destroy(mixer, nullptr), static_cast<s32>(0x804A0261));
    EXPECT_EQ(ngs2::voice_state(voice(r), nullptr, 8), static_cast<s32>(0x804A0053));
}

// The port belongs to the fixture's system and its destination to a second one, so clearing only
// the ports inside the destroyed system would leave a dangling pointer here.
TEST_F(System, DestroyedSystemLeavesNoPortOfAnotherSystemPointingIntoIt) {
    u64 other = 0;
    ASSERT_EQ(ngs2::system_create(nullptr, record, &other), 0);
    u64 mixer_rack = 0;
    ASSERT_EQ(ngs2::rack_create(other, kNgs2Submixer, nullptr, record, &mixer_rack), 0);
    const u64 v = voice(rack(kNgs2Sampler));
    ASSERT_EQ(control(v, Chain().add(kPortDestination, u32{0}, u32{0}, voice(mixer_rack))), 0);
    ASSERT_EQ(ngs2::system_destroy(other, nullptr), 0);
    EXPECT_EQ(ngs2_find_voice(ngs2_lib(), v)->ports[0].destination, nullptr);
}

TEST_F(System, SameSilentParameterIsReportedOnce) {
    const u64 v = voice(rack(kNgs2Submixer));
    testing::internal::CaptureStdout();
    // Both blocks sit in one chain with the same id. Comparing the whole captured output means
    // that a second line, or any other message, fails the test.
    control(v, Chain().add(0x20000077, u32{1}).add(0x20000077, u32{1}));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Runtime: Ngs2 submixer parameter 0x20000077 has no effect here\n";
    EXPECT_EQ(out, line);
}

} // namespace
