// Rendering: grain size, resampling, routing through mixers, the mastering
// limiter, streaming queues and block-end callbacks, ATRAC9 through a test
// double of the decoding layer. Expected buffers are computed here.
#include <cmath>

#include "ngs2_fixture.h"
#include "ngs2_state.h"

namespace {

using namespace ngs2test;

// The block holds 256 stereo frames, more than the render asks for, so the voice cannot run dry
// here. 512 bytes at 8 bytes per stereo float frame make 64 frames, or 128 floats. The -9 fill
// marks memory past the passed size: out[128] is the first float beyond it and must keep its
// value.
TEST_F(System, BufferSizeBoundsTheFramesOfARender) {
    const u64 m = master();
    std::vector<float> data(512, 0.25f);
    sampler(kNgs2Float, 2, 48000, data.data(), 512 * 4, m);
    std::vector<float> out(256, -9.0f); // 1024 bytes, of which 512 are handed over
    render(out.data(), 512, 2);
    for (int i = 0; i < 128; ++i) {
        ASSERT_FLOAT_EQ(out[i], i < 2 ? 0.0f : 0.25f) << i; // one frame of interpolation delay
    }
    EXPECT_EQ(out[128], -9.0f);
}

// A 24000 Hz voice in 48000 Hz output advances half a source frame per output frame. The samples
// form a ramp, so a wrong position or a wrong interpolation weight shows up as a wrong value.
TEST_F(System, HalfRateVoiceStepsHalfASourceFramePerFrame) {
    const u64 m = master();
    std::vector<s16> data(64);
    for (int i = 0; i < 64; ++i) {
        data[i] = static_cast<s16>(i * 256);
    }
    sampler(kNgs2S16, 1, 24000, data.data(), 128, m);
    std::vector<float> out(128);
    render(out.data(), out.size() * 4, 2);
    // Index -1 stands for the silence before the first sample, which the one-frame interpolation
    // delay makes audible.
    auto source = [&](int k) { return k < 0 ? 0.0f : data[k] / 32768.0f; };
    for (int f = 0; f < 64; ++f) {
        const int k = f / 2;
        // Even frames land on a source sample, odd frames midway between two. For f = 5, k is 2
        // and the value is (256 + 512) / 2 / 32768 = 0.01171875; for f = 0 and f = 1 it is zero,
        // because source(0) is zero too.
        const float want = f % 2 == 0 ? source(k - 1) : (source(k - 1) + source(k)) / 2;
        ASSERT_NEAR(out[2 * f], want, 1e-6) << f;
        ASSERT_NEAR(out[2 * f + 1], want, 1e-6) << f;
    }
}

// Source frame 0 peaks at 2.0 against a limit of 1.0, so the gain drops to 0.5 on that very frame.
// Source frame 10 (floats 20 and 21) then probes how far the gain has come back.
TEST_F(System, LimiterHalvesAPeakOfTwoAndRecovers) {
    const u64 m = master();
    ASSERT_EQ(control(m, Chain().add(0x30000003, u32{1}, 1.0f)), 0);
    std::vector<float> data(2 * 64);
    data[0] = data[1] = 2.0f;
    data[20] = data[21] = 0.5f;
    sampler(kNgs2Float, 2, 48000, data.data(), 64 * 8, m);
    std::vector<float> out(128);
    render(out.data(), out.size() * 4, 2);
    EXPECT_FLOAT_EQ(out[2], 1.0f); // frame 1 holds source frame 0
    float g = 0.5f;
    for (int f = 2; f < 12; ++f) { // the quiet frames and the one of 0.5
        // Each frame closes 0.0005 of the remaining distance to unity. The ten steps for output
        // frames 2 to 11 give about 0.5025, and the step for frame 11 is taken before its sample
        // is scaled, so the loop has to include it.
        g += (1.0f - g) * 0.0005f;
    }
    EXPECT_FLOAT_EQ(out[22], 0.5f * g);
}

TEST_F(System, SixChannelSubmixerSendsCentreAndSurroundsAtHalfPower) {
    const u64 m = master();
    const u64 mix = voice(rack(kNgs2Submixer));
    ASSERT_EQ(control(mix, Chain().add(0x20000000, u32{6}).add(kPortDestination, u32{0}, u32{0}, m)), 0);
    std::vector<float> data(6 * 64);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Each channel has its own magnitude, 0.01 to 0.06, and the sign flips from frame to
        // frame, so a swapped channel or a shift by one frame cannot pass.
        data[i] = 0.01f * static_cast<float>(i % 6 + 1) * (i / 6 % 2 ? 1.0f : -1.0f);
    }
    sampler(kNgs2Float, 6, 48000, data.data(), static_cast<u32>(data.size() * 4), mix);
    std::vector<float> out(128);
    render(out.data(), out.size() * 4, 2);
    for (int f = 1; f < 64; ++f) {
        const float* c = &data[6 * (f - 1)];
        // Channel 3 adds nothing to either side. For f = 1 the source frame is -0.01 to -0.06, so
        // the left side is -0.01 - 0.7071 * (0.03 + 0.05) = -0.0666. The total delay is still one
        // frame, so the submixer adds none of its own.
        ASSERT_NEAR(out[2 * f], c[0] + 0.7071f * c[2] + 0.7071f * c[4], 1e-6) << f;
        ASSERT_NEAR(out[2 * f + 1], c[1] + 0.7071f * c[2] + 0.7071f * c[5], 1e-6) << f;
    }
    // Into a reverb instead, nothing reaches the output.
    const u64 reverb = voice(rack(kNgs2Reverb));
    ASSERT_EQ(control(reverb, Chain().add(0x20010000, u32{2}).add(kPortDestination, u32{0}, u32{0}, m)), 0);
    // Setting port 0 again replaces its destination, so the submixer no longer feeds the mastering
    // voice directly. Source frame 63 is still due on output frame 0 of the next render, and it
    // must not be heard either.
    ASSERT_EQ(control(mix, Chain().add(kPortDestination, u32{0}, u32{0}, reverb)), 0);
    render(out.data(), out.size() * 4, 2);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }
}

// The two stereo source frames fold into one channel by averaging: (0.2 + 0.4) / 2 = 0.3 becomes
// 9830. The second frame averages 3.0 and must stop at 32767 instead of wrapping. They arrive at
// out[1] and out[2] because of the frame of delay.
TEST_F(System, MonoS16BufferAveragesAndSaturates) {
    const u64 m = master();
    std::vector<float> data = {0.2f, 0.4f, 3.0f, 3.0f};
    sampler(kNgs2Float, 2, 48000, data.data(), 16, m);
    s16 out[64] = {};
    render(out, sizeof out, 1, kNgs2BufferS16);
    EXPECT_EQ(out[1], static_cast<s16>(std::lround(0.3 * 32767)));
    EXPECT_EQ(out[2], 32767);
}

TEST_F(System, S16BufferRoundsHalvesAwayFromZero) {
    // Samples whose product with 32767 is a half exactly, or the float just
    // below or above one, on both sides of zero; the interpolation and a
    // unity port and matrix pass them on unchanged.
    std::vector<float> data;
    std::vector<float> product;
    for (int k = 0; k < 32767 && data.size() < 2 * 96; k += 347) {
        float x = (static_cast<float>(k) + 0.5f) / 32767.0f;
        // Dividing by 32767 rounds, so multiplying back may miss k + 0.5 by a little. Stepping to
        // the neighbouring float, at most eight times, looks for an x whose float product is
        // exactly the half; a k without one still supplies values near it.
        for (int tries = 0; tries < 8 && x * 32767.0f != static_cast<float>(k) + 0.5f; ++tries) {
            x = std::nextafter(x, x * 32767.0f < static_cast<float>(k) + 0.5f ? 1.0f : 0.0f);
        }
        // Every value is followed by its negative, so each stereo frame has the positive on the
        // left and the negative on the right. Six floats per k reach the 192 limit after 32 values
        // of k.
        for (float y : {x, std::nextafter(x, 0.0f), std::nextafter(x, 1.0f)}) {
            if (y < 1.0f) {
                data.push_back(y);
                data.push_back(-y);
            }
        }
    }
    ASSERT_GE(data.size(), 2u * 64);
    data.resize(2 * 64);
    const u64 m = master();
    sampler(kNgs2Float, 2, 48000, data.data(), static_cast<u32>(data.size() * 4), m);
    std::vector<s16> out(2 * 64);
    render(out.data(), out.size() * 2, 2, kNgs2BufferS16);
    int halves = 0;
    // Output frame 0 is the delay, so out[i] belongs to data[i - 2], the same channel one frame
    // earlier.
    for (std::size_t i = 2; i < out.size(); ++i) {
        // The product is kept in float, like the search above; in double, the remainder that float
        // rounding hides would turn many halves into near misses. lround takes 347.5 to 348 and
        // -347.5 to -348.
        const float y = data[i - 2] * 32767.0f;
        // trunc(y) + 0.5 matches only halves above zero, so the count covers the left channel
        // alone. It shows that enough exact halves were really tested.
        halves += y == std::trunc(y) + 0.5f;
        ASSERT_EQ(out[i], static_cast<s16>(std::lround(y))) << i << ": " << y;
    }
    EXPECT_GT(halves, 16);
}

// The callback is a plain function pointer and cannot capture test state, so it copies each record
// here. A test that uses it has to clear the vector first.
std::vector<ngs2_block_end> ends;
void on_block_end(const ngs2_block_end* e) { ends.push_back(*e); }

TEST_F(System, RepeatedBlockPlaysThreeTimesWithACallbackAfterEach) {
    ends.clear();
    const u64 m = master();
    std::vector<float> data(8, 0.5f);
    const u64 v = voice(rack(kNgs2Sampler));
    const ngs2_waveform_format f{kNgs2Float, 1, 48000, 0, {0, 0}};
    // 32 bytes are 8 mono frames, and a repeat count of 2 means two passes after the first: 24
    // source frames in all.
    const ngs2_waveform_block b{0, 32, 2, 0, 0, 0, 0x77};
    ASSERT_EQ(control(v, set_up(f, data.data(), 0, m, b)
                             .add(kCallback, reinterpret_cast<u64>(&on_block_end), u64{5}, u32{1})
                             .add(kEvent, u32{0})),
              0);
    std::vector<float> out(128);
    render(out.data(), out.size() * 4, 2);
    ASSERT_EQ(ends.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        // The record counts the passes already repeated, so the three callbacks carry 0, 1 and 2
        // while the block address stays the same.
        EXPECT_EQ(ends[i].repeats, i);
        EXPECT_EQ(ends[i].user_data, 5u);
        EXPECT_EQ(ends[i].block_user_data, 0x77u);
        EXPECT_EQ(ends[i].data_address, reinterpret_cast<u64>(data.data()));
    }
    // With the delay, output frame 24 holds source frame 23, the last one. The voice then ends by
    // itself and its flags drop to zero.
    EXPECT_FLOAT_EQ(out[2 * 24], 0.5f);
    EXPECT_EQ(out[2 * 26], 0.0f);
    EXPECT_EQ(flags(v), 0u);
}

TEST_F(System, EndOfLoopLetsAnEndlessBlockFinishItsPassAndMoveOn) {
    const u64 m = master();
    std::vector<float> data(48, 0.5f);
    std::fill(data.begin() + 32, data.end(), 0.25f);
    const u64 v = voice(rack(kNgs2Sampler));
    const ngs2_waveform_format f{kNgs2Float, 1, 48000, 0, {0, 0}};
    const ngs2_waveform_block b[2] = {{0, 32 * 4, kNgs2Endless, 0, 0, 0, 0}, {32 * 4, 16 * 4, 0, 0, 0, 0, 0}};
    ASSERT_EQ(control(v, set_up(f, data.data(), 0, m, b[0], b[1]).add(kEvent, u32{0})), 0);
    std::vector<float> out(2 * 80);
    // Three renders of 80 frames are 240 source frames, or 7 * 32 + 16, which leaves the voice
    // halfway through its eighth pass. Block 1 must not be heard before the loop is released.
    for (int i = 0; i < 3; ++i) {
        render(out.data(), out.size() * 4, 2);
        ASSERT_EQ(flags(v), 0x3u);
        ASSERT_FLOAT_EQ(out[2 * 79], 0.5f);
    }
    // 240 source frames fetched, 239 shown: the pass ends on output frame
    // 16, then the last block's 16 frames follow and the voice ends.
    ASSERT_EQ(control(v, Chain().add(kEndLoop)), 0);
    render(out.data(), out.size() * 4, 2);
    EXPECT_FLOAT_EQ(out[2 * 16], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * 17], 0.25f);
    EXPECT_FLOAT_EQ(out[2 * 32], 0.25f);
    EXPECT_EQ(out[2 * 33], 0.0f);
    EXPECT_EQ(flags(v), 0u);
}

TEST_F(System, EnvelopeRampsHoldsAndEndsTheVoiceAfterItsRelease) {
    const u64 m = master();
    std::vector<float> data(1024, 1.0f);
    const u64 v = sampler(kNgs2Float, 1, 48000, data.data(), 1024 * 4, m);
    // Each point gives a length in frames and the level reached at its end. The first is the ramp
    // up over 8 frames, the second the release to zero over 4; the two ones in the parameter below
    // count them in that order.
    const ngs2_envelope_point points[2] = {{0, 8, 1.0f}, {0, 4, 0.0f}};
    ASSERT_EQ(control(v, Chain()
                             .add(0x10000006, u32{1}, u32{1}, reinterpret_cast<u64>(points))
                             .add(kEvent, u32{0})),
              0);
    std::vector<float> out(2 * 32);
    render(out.data(), out.size() * 4, 2);
    for (int f = 1; f < 32; ++f) {
        // The envelope already advances on output frame 0, where the delay still gives silence, so
        // frame 1 is at 2/8 and frame 7 reaches full level.
        const float level = f < 8 ? (f + 1) / 8.0f : 1.0f;
        ASSERT_FLOAT_EQ(out[2 * f], level) << f;
    }
    // Without an envelope this event stops a voice at once. Here the voice keeps its playing flags
    // until the release has run out, and the 1024 source frames are far from used up, so it is the
    // release that ends it.
    ASSERT_EQ(control(v, Chain().add(kEvent, u32{1})), 0);
    EXPECT_EQ(flags(v), 0x3u); // releasing, still playing
    render(out.data(), out.size() * 4, 2);
    const float want[] = {0.75f, 0.5f, 0.25f, 0.0f, 0.0f};
    for (int f = 0; f < 5; ++f) {
        EXPECT_FLOAT_EQ(out[2 * f], want[f]) << f;
    }
    EXPECT_EQ(flags(v), 0u);
}

TEST_F(System, StarvingStreamWaitsAndResumesFromTheAppendedBlock) {
    const u64 m = master();
    std::vector<float> data(256, 0.25f);
    std::fill(data.begin() + 128, data.end(), 0.75f);
    // The last argument makes the queue a streaming one: running out of blocks sets flag 0x20 and
    // the voice waits instead of ending.
    const u64 v = sampler(kNgs2Float, 1, 48000, data.data(), 16 * 4, m, 1);
    std::vector<float> out(128);
    render(out.data(), out.size() * 4, 2);
    EXPECT_EQ(flags(v) & 0x20u, 0x20u);
    // Frame 16 would need source frame 16 to interpolate towards.
    EXPECT_FLOAT_EQ(out[2 * 15], 0.25f);
    EXPECT_EQ(out[2 * 16], 0.0f);
    render(out.data(), out.size() * 4, 2);
    EXPECT_EQ(out[0], 0.0f);
    // The new block lies 128 samples on, at its own address.
    const ngs2_waveform_block more{0, 64 * 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(control(v, Chain().add(kBlocks, blocks_data{reinterpret_cast<u64>(data.data() + 128), 3, 1, 0}, more)),
              0);
    // Appending clears the waiting flag at once, before any render.
    EXPECT_EQ(flags(v), 0x3u);
    render(out.data(), out.size() * 4, 2);
    // Source frame 15 was held back while the voice starved, so it comes out first and the new
    // block follows on frame 1; no sample is lost.
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[2], 0.75f);
    // A block that would lie before the data base is dropped and counted.
    const std::size_t errors = ngs2_lib().decode_errors;
    ASSERT_EQ(control(v, Chain().add(kBlocks, blocks_data{reinterpret_cast<u64>(data.data()) - 64, 3, 1, 0}, more)),
              0);
    EXPECT_EQ(ngs2_lib().decode_errors, errors + 1);
}

// An ATRAC9 double: 8-byte superframes of two 4-byte frames, each frame
// four mono samples whose value is the frame's first byte.
atrac9_decoder* fake_handle() { return reinterpret_cast<atrac9_decoder*>(new int(0)); }
int fake_init(atrac9_decoder*, u32 word) { return word == 0xC0FFEE ? 0 : atrac9_bad_config; }
int fake_info(atrac9_decoder*, atrac9_codec_info* info) {
    *info = {1, 0, 48000, 8, 2, 4, {}};
    return 0;
}
// Reporting 4 used bytes lets the caller step to the second frame of a superframe. The first byte
// must stay below 128 for the product to fit in s16; the test uses 1 to 6.
int fake_decode(atrac9_decoder*, const u8* in, std::size_t size, s16* out, u32* used) {
    if (size < 4) {
        return atrac9_short_input;
    }
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<s16>(in[0] * 256);
    }
    *used = 4;
    return 0;
}
void fake_release(atrac9_decoder* d) { delete reinterpret_cast<int*>(d); }
const atrac9_layer kFake{fake_handle, fake_init, fake_info, fake_decode, fake_release};

TEST_F(System, StreamingAtrac9SuperframeSplitOverTwoBlocksIsAssembled) {
    ngs2::use_atrac9_layer(&kFake);
    const u64 m = master();
    // Block 0: superframe A and half of B; block 1: the rest of B and C.
    const u8 data[24] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0};
    const u64 v = voice(rack(kNgs2Sampler));
    const ngs2_waveform_format f{kNgs2Atrac9, 1, 48000, 0xC0FFEE, {0, 0}};
    // The cut at byte 12 falls between the two frames of superframe B, so B can be decoded only
    // once the bytes of both blocks are joined.
    const ngs2_waveform_block b[2] = {{0, 12, 0, 0, 0, 0, 0}, {12, 12, 0, 0, 0, 0, 0}};
    ASSERT_EQ(control(v, set_up(f, data, 1, m, b[0], b[1]).add(kEvent, u32{0})), 0);
    std::vector<float> out(128);
    render(out.data(), out.size() * 4, 2);
    for (int frame = 0; frame < 6; ++frame) {
        for (int i = 0; i < 4; ++i) {
            const int at = 1 + frame * 4 + i;
            if (at == 24) {
                break; // would need a source frame that has not arrived
            }
            // Frame 0 gives 256 / 32768 = 0.0078125 on output frames 1 to 4. A lost or doubled
            // half of B would shift every later step.
            ASSERT_FLOAT_EQ(out[2 * at], (frame + 1) * 256 / 32768.0f) << at;
        }
    }
    EXPECT_EQ(flags(v) & 0x20u, 0x20u); // not final: waits for more
    EXPECT_EQ(ngs2_lib().decode_errors, 0u);
}

} // namespace
