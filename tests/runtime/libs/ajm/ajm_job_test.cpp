// Job execution: MP3 through a job against FFmpeg directly, the gapless
// window, the room and input limits, and ATRAC9 over a test double of the
// layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstring>
#include <vector>

#include "ajm_fixture.h"
#include "ffmpeg_log.h"
#include "mp3_stream.h"
#include "process.h"

namespace {

using ajmtest::block_at;
using ajmtest::Context;
using ajmtest::sideband;

// Codec flags start at bit 32 and mean different things per codec: on an ATRAC9 instance the same
// bit turns on the RIFF header walk.
constexpr u64 kNoTags = 1ull << 32; // MP3 codec flag 0: frames are parsed without tags
constexpr u64 kPlanar = 1ull << 40; // ATRAC9 codec flag 8

using AjmJob = Context;

// Decodes the same stream twice, once directly and once through a job, and demands equal samples
// after cutting the direct result to the gapless window.
TEST_F(AjmJob, Mp3WithLameTagDecodesAsFFmpegDoesWithTheGaplessSkip) {
    const ajmtest::mp3_stream frames = ajmtest::encode_tone(20000);
    ASSERT_GT(frames.frame_sizes.size(), 10u);
    const u32 delay = 576, padding = 1152;
    const ajmtest::mp3_stream stream = ajmtest::with_lame_tag(frames, delay, padding);
    int channels = 0;
    const std::vector<float> direct = ajmtest::decode_directly(stream, &channels);
    ASSERT_EQ(channels, 2);
    // Counted per channel, 1152 to a frame, so every index into the interleaved samples multiplies
    // it by 2.
    const u32 total = static_cast<u32>(frames.frame_sizes.size() * 1152 - delay - padding);
    // The front to drop is the encoder delay, one whole frame and the customary MP3 decoder delay
    // of 529: 576 + 1152 + 529 = 2257 samples per channel.
    const u32 skip = delay + 1152 + 529;
    ASSERT_GE(direct.size(), std::size_t{skip + total} * 2);
    std::vector<float> want(direct.begin() + skip * 2, direct.begin() + (skip + total) * 2);
    // The job's float output stays within -1 to 1, while the direct decode may overshoot, so the
    // expected samples are clamped before the exact comparison.
    for (float& v : want) {
        v = std::clamp(v, -1.0f, 1.0f);
    }

    // Two inputs (gathered) and three outputs of odd sizes (the cursor).
    const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2 | ajmtest::kFloatOutput);
    // The cut takes no account of frame bounds, so a frame may lie across both inputs and has to
    // be joined before decoding.
    const std::size_t half = stream.bytes.size() / 2;
    // -7 lies outside the clamped range, so no decoded sample can equal it; the last check uses it
    // to show that nothing was written behind the window.
    std::vector<float> output(want.size() + 4096, -7.0f);
    const u64 out_bytes = output.size() * 4;
    const ajm_buffer_entry inputs[2] = {{reinterpret_cast<u64>(stream.bytes.data()), static_cast<u32>(half), 0},
                                        {reinterpret_cast<u64>(stream.bytes.data() + half),
                                         static_cast<u32>(stream.bytes.size() - half), 0}};
    const u8* out = reinterpret_cast<const u8*>(output.data());
    // 1001 floats is an odd count, so a left and right pair is split between the first two
    // buffers. The second takes 3 floats and the third starts at 1004.
    const ajm_buffer_entry outputs[3] = {{reinterpret_cast<u64>(out), 1001 * 4, 0},
                                         {reinterpret_cast<u64>(out + 1001 * 4), 3 * 4, 0},
                                         {reinterpret_cast<u64>(out + 1004 * 4), static_cast<u32>(out_bytes - 1004 * 4), 0}};
    sideband s;
    std::vector<u8> batch(512);
    // The flags also choose the sideband blocks, packed in a fixed order: stream (16 bytes) at 0,
    // gapless (8) at 16, frame count (8) at 24. A block not asked for takes no space, so offsets
    // change from test to test.
    const u64 flags = kAjmFlagSeveralFrames | kAjmFlagStream | kAjmFlagGapless;
    const u8* end = job_run_split(batch.data(), id, flags, inputs, 2, outputs, 3, &s, sizeof s, nullptr);
    ASSERT_EQ(submit(batch, end), 0);

    // The output has room to spare, so the job ends because the input runs out, which is reported
    // here even though everything decoded well.
    EXPECT_EQ(s.result, kAjmResultInput);
    EXPECT_EQ(s.internal, 0);
    EXPECT_EQ(block_at<u32>(s, 0), stream.bytes.size());
    EXPECT_EQ(block_at<u32>(s, 4), total * 2 * 4);
    EXPECT_EQ(block_at<u64>(s, 8), total);
    EXPECT_EQ(block_at<u32>(s, 16), 0u); // gapless remaining
    EXPECT_EQ(block_at<u16>(s, 20), 0u); // skip remaining
    // Counts the samples dropped at both ends. With one tag frame ahead of the encoded ones that
    // is 1152 + 576 + 1152 = 2880: 2257 at the front and 623 at the end.
    EXPECT_EQ(block_at<u16>(s, 22), static_cast<u16>(stream.frame_sizes.size() * 1152 - total));
    EXPECT_EQ(block_at<u64>(s, 24), stream.frame_sizes.size());
    ASSERT_TRUE(std::equal(want.begin(), want.end(), output.begin()));
    EXPECT_EQ(output[want.size()], -7.0f);
}

TEST_F(AjmJob, Mp3FillsTheRoomForThreeFramesAndStops) {
    const ajmtest::mp3_stream stream = ajmtest::encode_tone(12000);
    const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2 | ajmtest::kFloatOutput | kNoTags);
    // Exactly three stereo frames, 6912 floats, with more input than that, so the room is what
    // ends the job.
    std::vector<float> output(3 * 1152 * 2);
    const sideband s = run(id, kAjmFlagSeveralFrames | kAjmFlagCodecInfo, stream.bytes.data(), stream.bytes.size(),
                           output.data(), output.size() * 4);
    EXPECT_EQ(s.result, kAjmResultOutput);
    // Without the stream flag there is no stream block, and the frame count moves to offset 0 with
    // the codec information behind it at 8.
    EXPECT_EQ(block_at<u64>(s, 0), 3u);
    // The codec information of the last header.
    EXPECT_EQ(block_at<u32>(s, 8) >> 21, 0x7FFu);
    EXPECT_EQ(s.blocks[12], 0); // the protection bit is set: no CRC
}

TEST_F(AjmJob, S32OutputAndTheInputLimit) {
    const ajmtest::mp3_stream stream = ajmtest::encode_tone(4000);
    const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2 | ajmtest::kS32Output | kNoTags);
    std::vector<s32> output(1152 * 2);
    // Not the whole first frame: input is short.
    sideband s = run(id, kAjmFlagStream, stream.bytes.data(), stream.frame_sizes[0] - 1, output.data(),
                     output.size() * 4);
    EXPECT_EQ(s.result, kAjmResultInput);
    // An incomplete frame is not consumed, so the caller can offer the same bytes again with more
    // behind them, as the next job does from the start of the stream.
    EXPECT_EQ(block_at<u32>(s, 0), 0u);
    s = run(id, kAjmFlagStream, stream.bytes.data(), stream.bytes.size(), output.data(), output.size() * 4);
    // Without kAjmFlagSeveralFrames a job decodes one frame and ends with 0, although input is
    // left over and the output is full.
    EXPECT_EQ(s.result, 0u);
    EXPECT_EQ(block_at<u32>(s, 0), stream.frame_sizes[0]);
    EXPECT_EQ(block_at<u32>(s, 4), 1152u * 2 * 4);
}

TEST_F(AjmJob, GaplessTotalBelowWhatWasProducedIsRejected) {
    const ajmtest::mp3_stream stream = ajmtest::encode_tone(8000);
    const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2 | ajmtest::kFloatOutput | kNoTags);
    // The window is a pair: total samples per channel, then samples to skip.
    const u32 window[2] = {5000, 0};
    EXPECT_EQ(control(id, kAjmFlagGapless, window, sizeof window).result, 0u);
    std::vector<float> output(1152 * 2);
    std::size_t at = 0;
    for (int frame = 0; frame < 2; ++frame) {
        // With no flags there is no stream block to tell what was consumed, so the test steps
        // through the input by the encoder's frame sizes.
        const sideband s = run(id, 0, stream.bytes.data() + at, stream.bytes.size() - at, output.data(),
                               output.size() * 4);
        ASSERT_EQ(s.result, 0u);
        at += stream.frame_sizes[static_cast<std::size_t>(frame)];
    }
    // 2304 produced; a total of 1000 cannot hold them.
    const u32 shorter[2] = {1000, 0};
    const sideband s = control(id, kAjmFlagGapless, shorter, sizeof shorter);
    EXPECT_EQ(s.result, kAjmResultRejected);
    // The refused control leaves the old window in force: 5000 - 2 * 1152 = 2696 samples remain.
    EXPECT_EQ(block_at<u32>(s, 0), 5000u - 2304u);
    // Clearing the window once samples were produced is rejected too.
    const u32 clear[2] = {0, 0};
    EXPECT_EQ(control(id, kAjmFlagGapless, clear, sizeof clear).result, kAjmResultRejected);
}

TEST_F(AjmJob, BlocksThatDoNotFitAreLeftOut) {
    const ajmtest::mp3_stream stream = ajmtest::encode_tone(4000);
    const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2 | ajmtest::kFloatOutput | kNoTags);
    std::vector<float> output(1152 * 2);
    sideband s;
    std::vector<u8> batch(256);
    // The sideband is given 12 bytes: 8 for result and internal code, 4 for blocks. The gapless
    // block needs 8, so it is left out whole, not cut, and the 0xEE fill survives.
    const u8* end = job_run(batch.data(), id, kAjmFlagSeveralFrames | kAjmFlagGapless, stream.bytes.data(),
                            stream.bytes.size(), output.data(), output.size() * 4, &s, 8 + 4, nullptr);
    ASSERT_EQ(submit(batch, end), 0);
    EXPECT_EQ(s.result, kAjmResultOutput);
    EXPECT_EQ(s.blocks[0], 0xEE);
}

TEST_F(AjmJob, JobWithoutInputDecodesNothing) {
    const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2);
    const sideband s = run(id, kAjmFlagSeveralFrames | kAjmFlagStream, nullptr, 0, nullptr, 0);
    // No input at all counts as success, unlike a started frame that is cut short, which gives
    // kAjmResultInput.
    EXPECT_EQ(s.result, 0u);
    EXPECT_EQ(block_at<u32>(s, 0), 0u);
}

// An ATRAC9 decoder of 2 channels, 4 samples per frame and 2 frames in a
// superframe of 376 bytes, whose frames use 185 bytes each; its samples
// count the calls.
struct fake_atrac9 {
    // Static because the layer is a table of plain functions without state of their own. All
    // decoders share the count, and the fixture's SetUp has to reset it for each test.
    static inline int calls = 0;
    // The opaque handle is really a heap int; release casts it back to the same type before
    // deleting it.
    static atrac9_decoder* get_handle() { return reinterpret_cast<atrac9_decoder*>(new int(0)); }
    static int init(atrac9_decoder* h, u32 word) {
        *reinterpret_cast<int*>(h) = 1;
        // Only the low byte of the configuration word counts: 0xFE is accepted, so 0x12 serves as
        // a bad configuration.
        return (word & 0xFF) == 0xFE ? 0 : atrac9_bad_config;
    }
    static int codec_info(atrac9_decoder*, atrac9_codec_info* info) {
        *info = {2, 2, 48000, 376, 2, 4, {0xFE, 0, 0, 0}};
        return 0;
    }
    static int decode(atrac9_decoder*, const u8* input, std::size_t size, s16* samples, u32* used) {
        // A frame starting with 0xBD fails on demand. A failed call is not counted, so the next
        // good frame still gets the next number.
        if (size < 185 || input[0] == 0xBD) {
            return atrac9_bad_frame;
        }
        ++calls;
        for (int f = 0; f < 4; ++f) {
            // The first call gives 1010 to 1013 on the left and the negated values on the right,
            // the second starts at 1020. A sample thus tells its frame, position and channel.
            samples[f * 2] = static_cast<s16>(1000 + 10 * calls + f);
            samples[f * 2 + 1] = static_cast<s16>(-1000 - 10 * calls - f);
        }
        *used = 185;
        return 0;
    }
    static void release(atrac9_decoder* h) { delete reinterpret_cast<int*>(h); }
    static inline const atrac9_layer layer{get_handle, init, codec_info, decode, release};
};

// Runs the ATRAC9 tests over the fake layer. The inherited TearDown finalizes the context first
// and only then takes the layer away.
class AjmAtrac9 : public Context {
protected:
    void SetUp() override {
        // The base call makes the context and registers the codecs; an override without it would
        // leave context at 0.
        Context::SetUp();
        ajm_use_atrac9_layer(&fake_atrac9::layer);
        fake_atrac9::calls = 0;
    }
    u32 initialised(u64 flags) {
        const u32 id = create(kAjmCodecAtrac9, flags);
        const u32 init[2] = {0x000000FE, 0};
        EXPECT_EQ(control(id, kAjmFlagInitialise, init, sizeof init).result, 0u);
        return id;
    }
};

TEST_F(AjmAtrac9, NeverInitialisedReportsNotReady) {
    const u32 id = create(kAjmCodecAtrac9, ajmtest::kChannels2);
    std::vector<u8> input(376, 1);
    std::vector<s16> output(64, 0x5555);
    const sideband s = run(id, kAjmFlagStream, input.data(), input.size(), output.data(), output.size() * 2);
    EXPECT_EQ(s.result, kAjmResultNotReady);
    EXPECT_EQ(block_at<u32>(s, 4), 0u);
    EXPECT_EQ(output[0], 0x5555);
    // A failed initialisation leaves it not ready.
    const u32 bad[2] = {0x12, 0};
    // The control job itself reports 0 although the layer refuses the word; the failure shows only
    // when the next run job finds the instance not ready.
    EXPECT_EQ(control(id, kAjmFlagInitialise, bad, sizeof bad).result, 0u);
    EXPECT_EQ(run(id, 0, input.data(), input.size(), output.data(), output.size() * 2).result, kAjmResultNotReady);
}

TEST_F(AjmAtrac9, SuperframePaddingIsSkippedAfterItsLastFrame) {
    const u32 id = initialised(ajmtest::kChannels2);
    std::vector<u8> input(376 * 2, 1);
    std::vector<s16> output(64);
    const sideband s = run(id, kAjmFlagSeveralFrames | kAjmFlagStream | kAjmFlagCodecInfo, input.data(),
                           input.size(), output.data(), output.size() * 2);
    EXPECT_EQ(s.result, kAjmResultInput);
    // Two frames use 2 * 185 = 370 bytes, and the 6 left of each 376-byte superframe are consumed
    // as well; otherwise the third frame would start inside the padding.
    EXPECT_EQ(block_at<u32>(s, 0), 376u * 2);
    // 4 frames of 4 samples, 2 channels and 2 bytes make 64 bytes, half of the room, so the input
    // ends this job.
    EXPECT_EQ(block_at<u32>(s, 4), 4u * 4 * 2 * 2);
    EXPECT_EQ(block_at<u64>(s, 16), 4u);
    // Codec information: superframe, frames, bytes left in it, frame samples.
    EXPECT_EQ(block_at<u32>(s, 24), 376u);
    EXPECT_EQ(block_at<u32>(s, 28), 2u);
    // A full 376 again: the last superframe is finished and the count stands at the start of the
    // next.
    EXPECT_EQ(block_at<u32>(s, 32), 376u);
    EXPECT_EQ(block_at<u32>(s, 36), 4u);
    EXPECT_EQ(output[0], 1010);
    EXPECT_EQ(output[1], -1010);
    // A frame fills 8 interleaved values, so index 24 is the first sample of the fourth frame,
    // 1000 + 10 * 4.
    EXPECT_EQ(output[3 * 8], 1040);

    // One frame per job: the second is where the 6 padding bytes go.
    const u32 one = initialised(ajmtest::kChannels2);
    sideband first = run(one, kAjmFlagStream, input.data(), input.size(), output.data(), output.size() * 2);
    EXPECT_EQ(block_at<u32>(first, 0), 185u);
    sideband second = run(one, kAjmFlagStream, input.data() + 185, input.size() - 185, output.data(),
                          output.size() * 2);
    // 185 bytes of frame and 6 of padding. The input pointer was advanced by 185, what the first
    // job reported as consumed.
    EXPECT_EQ(block_at<u32>(second, 0), 191u);
}

// One frame of 4 samples in 2 channels fills the 8 values: the whole left channel comes first,
// then the right, where interleaved output would alternate 1010 and -1010.
TEST_F(AjmAtrac9, PlanarOutputWritesEachChannelInTurn) {
    const u32 id = initialised(ajmtest::kChannels2 | kPlanar);
    std::vector<u8> input(376, 1);
    std::vector<s16> output(8);
    const sideband s = run(id, 0, input.data(), input.size(), output.data(), output.size() * 2);
    ASSERT_EQ(s.result, 0u);
    const std::vector<s16> want = {1010, 1011, 1012, 1013, -1010, -1011, -1012, -1013};
    EXPECT_EQ(output, want);
}

TEST_F(AjmAtrac9, FloatOutputAndFailingFrames) {
    const u32 id = initialised(ajmtest::kChannels2 | ajmtest::kFloatOutput);
    std::vector<u8> input(376, 0xBD);
    std::vector<float> output(8);
    const sideband s = run(id, 0, input.data(), input.size(), output.data(), output.size() * 4);
    EXPECT_EQ(s.result, kAjmResultFrameFailed);
    // The layer's own error code is passed on in the internal field, beside the general result.
    EXPECT_EQ(s.internal, atrac9_bad_frame);
    input.assign(376, 1);
    // A failed frame does not spoil the instance: good input decodes without a new initialisation,
    // and gives 1010 since the failure was not counted.
    EXPECT_EQ(run(id, 0, input.data(), input.size(), output.data(), output.size() * 4).result, 0u);
    EXPECT_FLOAT_EQ(output[0], 1010.0f / 32768.0f);
}

// The instance gets no initialise control job: the configuration word comes from the fmt chunk and
// the gapless window from the fact chunk.
TEST_F(AjmAtrac9, RiffHeaderConfiguresAndSetsTheWindow) {
    const u32 id = create(kAjmCodecAtrac9, ajmtest::kChannels2 | 1ull << 32);
    std::vector<u8> file;
    // Writes the low byte first, as RIFF requires, whatever the byte order of the host.
    const auto put32 = [&](u32 v) {
        for (int i = 0; i < 4; ++i) {
            file.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    const auto tag = [&](const char* t) { file.insert(file.end(), t, t + 4); };
    tag("RIFF");
    // The RIFF size is left at 0, so the walk must get by without it.
    put32(0);
    tag("WAVE");
    tag("fmt ");
    // 11 zero words, the configuration word and one more word: 13 * 4 = 52 bytes.
    put32(52);
    for (int i = 0; i < 11; ++i) {
        put32(0);
    }
    put32(0x000000FE); // the configuration word at data offset 44
    put32(0);
    tag("fact");
    put32(12);
    put32(6);        // samples
    put32(2);        // skip
    put32(0);
    tag("data");
    put32(376);
    const std::size_t header = file.size();
    file.resize(header + 376, 1);
    std::vector<s16> output(64, 0x5555);
    const sideband s = run(id, kAjmFlagSeveralFrames | kAjmFlagStream | kAjmFlagGapless, file.data(), file.size(),
                           output.data(), output.size() * 2);
    // The headers count as consumed: 100 bytes of them and the 376-byte superframe.
    EXPECT_EQ(block_at<u32>(s, 0), file.size());
    // The two frames hold 8 samples per channel; 2 are skipped, which leaves the 6 of the window,
    // or 24 bytes.
    EXPECT_EQ(block_at<u32>(s, 4), 6u * 2 * 2);
    EXPECT_EQ(block_at<u32>(s, 16), 0u); // the window is used up
    EXPECT_EQ(output[0], 1012);          // two samples skipped
    // 6 samples in 2 channels fill indices 0 to 11, so 12 is the first value that must stay
    // untouched.
    EXPECT_EQ(output[12], 0x5555);
}

// A damaged asset: FFmpeg's complaint about each bad frame reaches standard
// error once per text, at most 32 texts in all; the exit report counts the
// rest. A clean stream prints nothing.
TEST_F(AjmJob, FfmpegComplaintsAreShownOncePerTextAndCounted) {
    const ajmtest::mp3_stream tone = ajmtest::encode_tone(100 * 1152);
    ajmtest::mp3_stream damaged;
    // Goes round the tone's frames until there are 2000 damaged ones. at is the start of frame i
    // in the tone and returns to 0 with each new round.
    for (std::size_t frame = 0, at = 0; damaged.frame_sizes.size() < 2000; ++frame) {
        const std::size_t i = frame % tone.frame_sizes.size();
        at = i == 0 ? 0 : at;
        const std::size_t size = tone.frame_sizes[i];
        std::vector<u8> bytes(tone.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              tone.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        // The header stays, so the frame reaches the decoder; its side
        // information and data do not.
        for (std::size_t b = 4; b < bytes.size(); ++b) {
            // The frame number goes into the pattern so that neighbouring frames are damaged
            // differently.
            bytes[b] = static_cast<u8>(b * 37 + frame * 11);
        }
        damaged.bytes.insert(damaged.bytes.end(), bytes.begin(), bytes.end());
        damaged.frame_sizes.push_back(size);
        at += size;
    }
    const struct {
        const char* what;
        const ajmtest::mp3_stream& stream;
        bool complaints;
    } rows[] = {{"clean", tone, false}, {"2000 damaged frames", damaged, true}};
    for (const auto& row : rows) {
        // Each row gets its own process, so that its error output is captured apart and messages
        // already shown for one row cannot hide those of the other.
        const kwtest::Result r = kwtest::run_in_child([&] {
            const std::size_t before = ffmpeg_log_unshown();
            const u32 id = create(kAjmCodecMp3, ajmtest::kChannels2 | ajmtest::kFloatOutput);
            // Room for every frame and some more, so a job ends only at a failing frame or at the
            // end of the input.
            std::vector<float> output(row.stream.frame_sizes.size() * 1152 * 2 + 4096);
            // A job ends at a frame that fails: the next takes up behind it.
            for (std::size_t at = 0; at < row.stream.bytes.size();) {
                const sideband s = run(id, kAjmFlagSeveralFrames | kAjmFlagStream, row.stream.bytes.data() + at,
                                       row.stream.bytes.size() - at, output.data(), output.size() * 4);
                const u32 consumed = block_at<u32>(s, 0);
                // A job that consumes nothing would be repeated with the same input for ever.
                if (consumed == 0) {
                    break;
                }
                at += consumed;
            }
            // Printed because the parent sees only the child's output and exit status. Taking the
            // difference leaves out messages counted before this row.
            std::printf("unshown: %zu\n", ffmpeg_log_unshown() - before);
            ffmpeg_log_report();
            return 0;
        });
        ASSERT_EQ(r.status, 0) << row.what << "\n" << r.err;
        const std::vector<std::string> errors = kwtest::lines_of(r.err);
        const auto shown = std::count_if(errors.begin(), errors.end(),
                                         [](const std::string& line) { return line.rfind("FFmpeg: ", 0) == 0; });
        // If the line is missing, find gives npos and substr throws, which fails the test.
        std::size_t unshown = 0;
        ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("unshown: ")).c_str(), "unshown: %zu", &unshown), 1);
        if (row.complaints) {
            EXPECT_GE(shown, 1);
            EXPECT_LE(shown, 32);
            // At most 32 lines are shown while 2000 frames are damaged, so the bulk of the
            // complaints has to turn up in this count.
            EXPECT_GT(unshown, 1000u) << r.err;
            EXPECT_NE(r.out.find("Runtime: FFmpeg messages not shown: "), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(shown, 0) << r.err;
            EXPECT_EQ(unshown, 0u);
        }
    }
}

// Both inputs end before any configuration is found. The walk must stop at the bytes it was given
// and consume them all, and the instance stays not ready.
TEST_F(AjmAtrac9, RiffHeadersCutShortEndAtTheInput) {
    const u32 id = create(kAjmCodecAtrac9, ajmtest::kChannels2 | 1ull << 32);
    std::vector<s16> output(64);
    // Shorter than the RIFF header itself.
    std::vector<u8> tiny = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    sideband s = run(id, kAjmFlagStream, tiny.data(), tiny.size(), output.data(), output.size() * 2);
    EXPECT_EQ(block_at<u32>(s, 0), tiny.size());
    EXPECT_EQ(s.result, kAjmResultNotReady);
    // A chunk that claims more bytes than there are.
    std::vector<u8> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF,
                            0x7F, 1, 2, 3, 4};
    s = run(id, kAjmFlagStream, file.data(), file.size(), output.data(), output.size() * 2);
    // The JUNK chunk claims 0x7FFFFFFF bytes but only 4 follow; the count consumed is held to the
    // 24 bytes of the input.
    EXPECT_EQ(block_at<u32>(s, 0), file.size());
    EXPECT_EQ(s.result, kAjmResultNotReady);
}

} // namespace
