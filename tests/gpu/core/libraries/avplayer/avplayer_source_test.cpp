// The source over movies made by the test: buffers and threads of a start,
// the streams it lists, the frames it decodes, the end of the file, and
// pictures, allocators and paths that go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "fake_runtime.h"
#include "source_fixture.h"

namespace {
namespace avplayer_source {

// Runs a player source over small movies generated for the test, and checks what it asks of the
// guest, decodes, reports and logs. A layout describes the movie, and Playback ties the resulting
// file to a source, a fake guest that supplies memory and file access, and an owner that counts
// end-of-file, error and warning reports. A start needs Open, EnableStream and Start in that
// order; Play stands in for the three. Frames are then taken from the source's queues and compared
// with FFmpeg's own decode of the same file. The initializer below runs before main, so the log
// level is in the environment before a test starts.
[[maybe_unused]] const int kInfoLog = setenv("KW_GPU_LOG", "info", 1);

using namespace Libraries::AvPlayer;
using AvPlayerTest::DecodeDirectly;
using AvPlayerTest::Playback;

// The frame rate stays at the layout's default, and the timestamp checks further down count on 30
// pictures a second. With b_frames above zero, decode order differs from display order, so the
// decoder has to hold pictures back.
kwh264::MovieLayout VideoOnly(int width, int height, int frames, int b_frames = 0) {
    kwh264::MovieLayout layout;
    kwh264::MovieVideo v;
    v.width = width;
    v.height = height;
    v.frames = frames;
    v.b_frames = b_frames;
    layout.video.push_back(v);
    return layout;
}

// The audio keeps the layout's defaults, which the tests below see as two channels at 48 kHz. With
// 1,024 samples to a frame, 90 audio frames last 1.92 s, while 90 pictures last 3 s.
kwh264::MovieLayout VideoAndAudio(int width, int height, int frames, int audio_frames) {
    kwh264::MovieLayout layout = VideoOnly(width, height, frames);
    kwh264::MovieAudio a;
    a.frames = audio_frames;
    layout.audio.push_back(a);
    return layout;
}

// GoogleTest allows one stderr capture at a time, so calls to this must not be nested. An ASSERT
// that fails inside the call leaves only that lambda; the capture still ends and the test goes on.
std::string Captured(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// --- Start: guest buffers and threads ---------------------------------------

TEST(AvPlayerSourceStart, VideoBufferCountIsClampedTo2Through16) {
    // Both ends of the range and the values just outside it: 1 goes up to 2 and 17 comes down to
    // 16, while 4 and 16 pass unchanged. The negative count shows that the value is clamped as a
    // signed number; taken as unsigned, -3 would end up at 16.
    const struct {
        s32 asked;
        std::size_t used;
    } cases[] = {{0, 2}, {1, 2}, {-3, 2}, {4, 4}, {16, 16}, {17, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        Playback p(VideoOnly(64, 64, 3), c.asked);
        ASSERT_TRUE(p.Play());
        // The movie has no audio, so the allocations are the video textures alone and their number
        // is the count in use.
        const auto allocations = p.guest.Allocations();
        EXPECT_EQ(allocations.size(), c.used);
        EXPECT_TRUE(std::all_of(allocations.begin(), allocations.end(), [](const auto& a) { return a.texture; }));
        p.source.Stop();
        EXPECT_EQ(p.guest.Live(), 0u);
    }
}

TEST(AvPlayerSourceStart, A1080pMovieWithAudioGetsItsBuffersThenItsThreads) {
    Playback p(VideoAndAudio(1920, 1080, 2, 4), 4);
    std::vector<std::string> started;
    // The hook has to be in place before Play, which starts the threads. It runs ahead of each
    // thread, so the count of 12 must already hold for the first one, the demuxer.
    p.source.before_thread_start = [&](const char* role) {
        started.push_back(role);
        // Nothing of the start's guest memory is still to come.
        EXPECT_EQ(p.guest.Allocations().size(), 12u);
    };
    ASSERT_TRUE(p.Play());
    const auto allocations = p.guest.Allocations();
    ASSERT_EQ(allocations.size(), 12u);
    // Textures come first, one for each of the 4 video buffers asked for. The height of 1080 is
    // rounded up to 1088, and luma plus half as much chroma gives 1920 * 1088 * 3 / 2 = 3,133,440
    // bytes.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(allocations[i].texture);
        EXPECT_EQ(allocations[i].alignment, 256u);
        EXPECT_EQ(allocations[i].size, 3'133'440u);
    }
    // Two audio buffers for each video buffer, so 4 bring 8 and the total is 12. They are plain
    // allocations, not textures, and their size does not depend on the picture.
    for (std::size_t i = 4; i < 12; ++i) {
        EXPECT_FALSE(allocations[i].texture);
        EXPECT_EQ(allocations[i].alignment, 16u);
        EXPECT_EQ(allocations[i].size, 32'768u);
    }
    EXPECT_EQ(started, (std::vector<std::string>{"demuxer", "video decoder", "audio decoder"}));
    p.source.Stop();
    EXPECT_EQ(p.guest.Live(), 0u);
}

TEST(AvPlayerSourceStart, WithoutAnEnabledStreamNothingStarts) {
    Playback p(VideoOnly(64, 64, 3));
    ASSERT_TRUE(p.Open());
    // Starts as true so that the check below fails if the call inside the capture does not set it.
    bool started = true;
    const std::string log = Captured([&] { started = p.source.Start(); });
    EXPECT_FALSE(started);
    EXPECT_TRUE(Has(log, "<Error> avplayer_source.cpp")) << log;
    EXPECT_TRUE(Has(log, "Could not start playback. No streams.")) << log;
    EXPECT_FALSE(p.source.HasRunningThreads());
    EXPECT_TRUE(p.guest.Allocations().empty());
}

// --- Streams ----------------------------------------------------------------

TEST(AvPlayerSourceStreams, NumbersSkipADataStreamBeforeTheMovie) {
    kwh264::MovieLayout layout = VideoAndAudio(64, 64, 10, 10);
    // The data stream takes index 0 in the container, which moves video to 1 and audio to 2. The
    // game still counts from 0 over the two streams it can play, so each number has to be mapped
    // back to the container's index before packets are routed.
    layout.data_stream_first = true;
    Playback p(layout);
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(p.source.GetStreamCount(), 2u);
    AvPlayerStreamInfo info{};
    ASSERT_TRUE(p.source.GetStreamInfo(0, info));
    EXPECT_EQ(info.type, AvPlayerStreamType::Video);
    ASSERT_TRUE(p.source.GetStreamInfo(1, info));
    EXPECT_EQ(info.type, AvPlayerStreamType::Audio);
    EXPECT_FALSE(p.source.GetStreamInfo(2, info));
    EXPECT_FALSE(p.source.EnableStream(2));

    ASSERT_TRUE(p.source.EnableStream(0));
    EXPECT_EQ(AvPlayerSourceProbe::VideoStream(p.source), 1); // the container's index
    ASSERT_TRUE(p.source.EnableStream(1));
    EXPECT_EQ(AvPlayerSourceProbe::AudioStream(p.source), 2);
    ASSERT_TRUE(p.source.Start());
    // The demuxer routes the container's stream 1 to the video decoder.
    EXPECT_EQ(p.TakeAllVideo().size(), 10u);
}

TEST(AvPlayerSourceStreams, UnsupportedCodecsListNoStream) {
    kwh264::MovieLayout layout;
    kwh264::MovieVideo v;
    v.codec = kwh264::VideoCodec::Mpeg4;
    layout.video.push_back(v);
    kwh264::MovieAudio a;
    a.codec = kwh264::AudioCodec::Mp2;
    layout.audio.push_back(a);
    Playback p(layout);
    // Init and FindStreams are called separately to show which one refuses: the container itself
    // opens, and the failure comes only when no stream has a usable codec.
    ASSERT_TRUE(p.source.Init(p.init, "/app0/movie.mp4"));
    EXPECT_FALSE(p.source.FindStreams());
    EXPECT_EQ(p.source.GetStreamCount(), 0u);
    AvPlayerStreamInfo info{};
    const std::string log = Captured([&] { EXPECT_FALSE(p.source.GetStreamInfo(0, info)); });
    EXPECT_TRUE(Has(log, "Could not get stream 0 info.")) << log;
    EXPECT_FALSE(p.source.EnableStream(0));
}

TEST(AvPlayerSourceStreams, LanguageCodesAndSizesRoundedTo16) {
    kwh264::MovieLayout layout;
    layout.format = "matroska"; // keeps a language tag as written
    kwh264::MovieVideo v;
    // 854 is not a multiple of 16, so the reported width goes up to 864 (54 * 16); 480 is one
    // already and stays.
    v.width = 854;
    v.height = 480;
    v.language = "eng";
    layout.video.push_back(v);
    kwh264::MovieAudio english;
    // Longer than the field, which holds three letters and a closing zero: "english" must come out
    // as "eng" and leave the fourth byte zero.
    english.language = "english";
    english.channels = 1;
    english.sample_rate = 44100;
    layout.audio.push_back(english);
    // An audio stream with no language set. Its code must be four zero bytes, not something left
    // over from the tagged stream before it.
    layout.audio.push_back({});
    Playback p(layout, 2, "movie.mkv");
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(p.source.GetStreamCount(), 3u);
    AvPlayerStreamInfo video{}, audio{}, untagged{};
    ASSERT_TRUE(p.source.GetStreamInfo(0, video));
    ASSERT_TRUE(p.source.GetStreamInfo(1, audio));
    ASSERT_TRUE(p.source.GetStreamInfo(2, untagged));
    const u8 eng[4] = {'e', 'n', 'g', 0};
    const u8 none[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(video.details.video.language_code, eng, 4), 0);
    EXPECT_EQ(std::memcmp(audio.details.audio.language_code, eng, 4), 0);
    EXPECT_EQ(std::memcmp(untagged.details.audio.language_code, none, 4), 0);
    EXPECT_EQ(video.details.video.width, 864u);
    EXPECT_EQ(video.details.video.height, 480u);
    // The ratio comes from the coded size before rounding: 854 / 480 is about 1.779, where the
    // rounded width would give 1.8.
    EXPECT_FLOAT_EQ(video.details.video.aspect_ratio, 854.0f / 480.0f);
    EXPECT_EQ(audio.details.audio.channel_count, 1);
    EXPECT_EQ(audio.details.audio.sample_rate, 44100u);
    EXPECT_EQ(untagged.details.audio.channel_count, 2);
    EXPECT_EQ(video.start_time, 0u);
    // 30 pictures at 30 a second; the container rounds to whole milliseconds.
    EXPECT_NEAR(static_cast<double>(p.source.DurationMillis()), 1000.0, 50.0);
}

// --- Frames -----------------------------------------------------------------

TEST(AvPlayerSourceFrames, A1080pPictureFillsItsPaddingRows) {
    Playback p(VideoOnly(1920, 1080, 1));
    ASSERT_TRUE(p.Play());
    std::vector<VideoFrame> frames = p.TakeAllVideo();
    ASSERT_EQ(frames.size(), 1u);
    const VideoFrame& f = frames[0];
    const AvPlayerVideoFrameEx& d = f.info.details.video;
    EXPECT_EQ(d.width, 1920u);
    EXPECT_EQ(d.height, 1088u);
    // The pitch equals the width here, so rows follow one another without a gap. The 8 rows
    // between 1080 and 1088 are reported as crop_bottom, which tells the game how much of the
    // height is padding.
    EXPECT_EQ(d.pitch, 1920u);
    EXPECT_EQ(d.crop_right, 0u);
    EXPECT_EQ(d.crop_bottom, 8u);
    EXPECT_EQ(d.luma_bit_depth, 8);
    EXPECT_EQ(d.chroma_bit_depth, 8);
    ASSERT_EQ(f.buffer.size(), 3'133'440u);
    const u8* luma = f.buffer.data();
    // Chroma begins after the padded luma plane, at row 1088 and not 1080. It has half the rows,
    // so the picture ends at row 539 and the padding is rows 540 to 543.
    const u8* chroma = luma + 1920 * 1088;
    // Each padding row repeats the last row of the picture. Zeros would be a different colour and
    // could bleed into the bottom edge when the texture is filtered.
    for (int row = 1080; row < 1088; ++row) {
        EXPECT_EQ(std::memcmp(luma + row * 1920, luma + 1079 * 1920, 1920), 0) << row;
    }
    for (int row = 540; row < 544; ++row) {
        EXPECT_EQ(std::memcmp(chroma + row * 1920, chroma + 539 * 1920, 1920), 0) << row;
    }
    // The picture itself is FFmpeg's decode, its chroma interleaved.
    int compared = 0;
    DecodeDirectly(p.path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& ref) {
        ASSERT_EQ(ref.format, AV_PIX_FMT_YUV420P);
        for (int y = 0; y < 1080; y += 97) {
            EXPECT_EQ(std::memcmp(luma + y * 1920, ref.data[0] + y * ref.linesize[0], 1920), 0) << y;
        }
        for (int y : {0, 300, 539}) {
            for (int x = 0; x < 960; x += 31) {
                // FFmpeg keeps U and V in separate planes with strides of their own; the guest
                // buffer holds them as UVUV in one row. Sample x therefore lands at bytes 2x and
                // 2x + 1: for x = 31, U is byte 62 and V is byte 63.
                EXPECT_EQ(chroma[y * 1920 + 2 * x], ref.data[1][y * ref.linesize[1] + x]);
                EXPECT_EQ(chroma[y * 1920 + 2 * x + 1], ref.data[2][y * ref.linesize[2] + x]);
            }
        }
        ++compared;
    });
    EXPECT_EQ(compared, 1);
}

TEST(AvPlayerSourceFrames, A854x480PictureIsCopiedRowByRow) {
    Playback p(VideoOnly(854, 480, 1));
    ASSERT_TRUE(p.Play());
    std::vector<VideoFrame> frames = p.TakeAllVideo();
    ASSERT_EQ(frames.size(), 1u);
    const VideoFrame& f = frames[0];
    const AvPlayerVideoFrameEx& d = f.info.details.video;
    // Three different widths meet here: 854 pixels of picture, a reported width of 864, and a
    // pitch of 896 (14 * 64). The right crop is counted from the pitch, 896 - 854 = 42, not from
    // the reported width.
    EXPECT_EQ(d.pitch, 896u);
    EXPECT_EQ(d.width, 864u);
    EXPECT_EQ(d.height, 480u);
    EXPECT_EQ(d.crop_right, 42u);
    EXPECT_EQ(d.crop_bottom, 0u);
    ASSERT_EQ(f.buffer.size(), 896u * 480 * 3 / 2);
    DecodeDirectly(p.path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& ref) {
        // Source and guest strides differ, so each row is compared at its own offset. The 42 bytes
        // after the picture must be zero, which shows that neither FFmpeg's row padding nor old
        // buffer contents reach the game.
        for (int y = 0; y < 480; ++y) {
            ASSERT_EQ(std::memcmp(f.buffer.data() + y * 896, ref.data[0] + y * ref.linesize[0], 854), 0) << y;
            const u8* tail = f.buffer.data() + y * 896 + 854;
            ASSERT_TRUE(std::all_of(tail, tail + 42, [](u8 b) { return b == 0; })) << y;
        }
    });
}

TEST(AvPlayerSourceFrames, TimestampsInMillisecondsAndTheDueTime) {
    const s64 none = AV_NOPTS_VALUE;
    // The best-effort time comes first, then pts, then dts, each used only when those before it
    // are unset. 3003 ticks of 1/90000 s are 33.3667 ms: the timestamp is the whole 33, while the
    // due time keeps the fraction. A negative time, no time at all, or a time base with a zero
    // denominator gives 0.
    const struct {
        s64 best_effort, pts, dts;
        AVRational time_base;
        u64 ms;
        double due;
    } cases[] = {
        {3003, 0, 0, {1, 90000}, 33, 33.3667},
        {none, 3003, 0, {1, 90000}, 33, 33.3667},
        {none, none, 1500, {1, 1000}, 1500, 1500.0},
        {-1, 0, 0, {1, 1000}, 0, 0.0},
        {none, none, none, {1, 1000}, 0, 0.0},
        {3003, 0, 0, {1, 0}, 0, 0.0},
        {512, 0, 0, {1, 15360}, 33, 33.3333},
    };
    for (const auto& c : cases) {
        AVFrame frame{};
        frame.best_effort_timestamp = c.best_effort;
        frame.pts = c.pts;
        frame.pkt_dts = c.dts;
        const FrameTime t = GetFrameTime(frame, c.time_base);
        EXPECT_EQ(t.timestamp_ms, c.ms) << c.best_effort << " " << c.pts << " " << c.dts;
        EXPECT_NEAR(t.due_ms, c.due, 1e-3);
    }
}

TEST(AvPlayerSourceFrames, AacBecomesInterleavedS16InGuestBuffers) {
    kwh264::MovieLayout layout;
    kwh264::MovieAudio a;
    a.frames = 8;
    layout.audio.push_back(a);
    Playback p(layout);
    ASSERT_TRUE(p.Play());
    std::vector<Frame> frames;
    ASSERT_TRUE(AvPlayerTest::Within20s([&] {
        // Frames are kept until three are in hand, so the source must have that many audio buffers
        // to spare. They hold guest memory and go back through Return at the end of the test.
        if (auto f = AvPlayerSourceProbe::TakeAudio(p.source)) {
            frames.push_back(std::move(*f));
        }
        return frames.size() == 3;
    }));
    std::vector<s16> reference;
    DecodeDirectly(p.path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame& ref) {
        ASSERT_EQ(ref.format, AV_SAMPLE_FMT_FLTP);
        for (int s = 0; s < ref.nb_samples; ++s) {
            for (int c = 0; c < 2; ++c) {
                const float v = reinterpret_cast<const float*>(ref.data[c])[s];
                // FFmpeg's AAC decoder gives planar floats, one plane per channel, so the loops
                // interleave them. The clamp comes before the cast because 1.0 * 32768 is one more
                // than an s16 can hold.
                reference.push_back(static_cast<s16>(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))));
            }
        }
    });
    // Runs on across the frames without a reset, so a lost, repeated or reordered frame shifts the
    // samples against the reference. The tolerance of 1 allows for a different rounding in the
    // conversion.
    std::size_t at = 0;
    for (const Frame& f : frames) {
        const AvPlayerAudioFrame& d = f.info.details.audio;
        EXPECT_EQ(d.channel_count, 2);
        EXPECT_EQ(d.sample_rate, 48000u);
        EXPECT_EQ(d.size, 4096u); // 1,024 samples of two channels
        EXPECT_EQ(f.buffer.Size(), 32'768u);
        EXPECT_EQ(f.info.data, f.buffer.Address());
        const s16* pcm = reinterpret_cast<const s16*>(f.buffer.Address());
        for (u32 i = 0; i < d.size / 2; ++i, ++at) {
            ASSERT_LT(at, reference.size());
            ASSERT_NEAR(pcm[i], reference[at], 1) << at;
        }
    }
    EXPECT_EQ(frames[1].info.timestamp, 21u); // 1,024 samples at 48 kHz
    for (Frame& f : frames) {
        AvPlayerSourceProbe::Return(p.source, std::move(f));
    }
}

// --- The end of the file ----------------------------------------------------

TEST(AvPlayerSourceEnd, AMovieWithBFramesYieldsEveryPicture) {
    Playback p(VideoOnly(64, 64, 30, 2));
    ASSERT_TRUE(p.Play());
    const std::vector<VideoFrame> frames = p.TakeAllVideo();
    ASSERT_EQ(frames.size(), 30u);
    // Display order, though the file stores the pictures in decode order. Adding 15 before
    // dividing by 30 rounds to the nearest millisecond: picture 1 is 1015 / 30 = 33 and picture 2
    // is 2015 / 30 = 67. All 30 arriving means that the decoder was drained at the end of the
    // file.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].info.timestamp, (i * 1000 + 15) / 30) << i;
    }
    EXPECT_EQ(p.owner.eofs.load(), 1);
    EXPECT_EQ(p.owner.errors.load(), 0);
    EXPECT_TRUE(AvPlayerTest::Within20s([&] { return !p.source.HasRunningThreads(); }));
    // The threads ended by themselves: nothing is left to stop.
    EXPECT_FALSE(p.source.Stop());
}

TEST(AvPlayerSourceEnd, LoopingRewindsAndTimestampsStartAgain) {
    Playback p(VideoOnly(64, 64, 10));
    ASSERT_TRUE(p.Open());
    // Set before Start, so that the first end of the file already rewinds; this is why the steps
    // of Play are written out here.
    p.source.SetLooping(true);
    ASSERT_TRUE(p.source.EnableStream(0));
    ASSERT_TRUE(p.source.Start());
    std::vector<u64> timestamps;
    ASSERT_TRUE(AvPlayerTest::Within20s([&] {
        if (auto f = AvPlayerSourceProbe::TakeVideo(p.source)) {
            timestamps.push_back(f->info.timestamp);
        }
        // 25 pictures are two full passes of 10 and half of a third, so the file was rewound at
        // least twice. The demuxer reads ahead and may have rewound again by now, hence "at least
        // 2" warnings below.
        return timestamps.size() == 25;
    }));
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        EXPECT_EQ(timestamps[i], (i % 10 * 1000 + 15) / 30) << i;
    }
    const std::vector<u32> warnings = p.owner.Warnings();
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_TRUE(std::all_of(warnings.begin(), warnings.end(), [](u32 w) { return w == 0x806A00A1; }));
    EXPECT_EQ(p.owner.eofs.load(), 0);
    EXPECT_TRUE(p.source.Stop());
}

TEST(AvPlayerSourceEnd, StopEndsTheThreadsInOrderAndGivesEveryBufferBack) {
    Playback p(VideoAndAudio(64, 64, 90, 90), 3);
    ASSERT_TRUE(p.Play());
    std::optional<Frame> held;
    ASSERT_TRUE(AvPlayerTest::Within20s([&] {
        if (!held) {
            held = AvPlayerSourceProbe::TakeAudio(p.source);
        }
        // Waits until all three video buffers sit in the queue, with most of the movie still
        // undecoded. Stop then has to end a video decoder that has no free buffer to write to, not
        // one that is already done.
        return held && AvPlayerSourceProbe::VideoQueued(p.source) == 3;
    }));
    AvPlayerSourceProbe::Return(p.source, std::move(*held));
    bool stopped = false;
    const std::string log = Captured([&] { stopped = p.source.Stop(); });
    EXPECT_TRUE(stopped);
    const std::size_t video = log.find("Video Decoder Thread exited normally");
    const std::size_t audio = log.find("Audio Decoder Thread exited normally");
    const std::size_t demuxer = log.find("Demuxer Thread exited normally");
    // A missing line gives npos, the largest value, and could satisfy the order checks by
    // accident, so each line must be found first.
    ASSERT_NE(video, std::string::npos) << log;
    ASSERT_NE(audio, std::string::npos) << log;
    ASSERT_NE(demuxer, std::string::npos) << log;
    EXPECT_LT(video, audio);
    EXPECT_LT(audio, demuxer);
    EXPECT_EQ(p.owner.eofs.load(), 1); // reported on a stop too
    EXPECT_EQ(p.guest.Live(), 0u);
    // Three textures and two audio buffers for each of them. The list keeps allocations that were
    // since freed, while Live counts what is still held.
    EXPECT_EQ(p.guest.Allocations().size(), 3u + 6u);
    EXPECT_FALSE(p.source.HasRunningThreads());

    const std::string again = Captured([&] { stopped = p.source.Stop(); });
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(Has(again, "<Warning>")) << again;
    EXPECT_TRUE(Has(again, "Could not stop playback: already stopped.")) << again;
}

// --- What goes wrong --------------------------------------------------------

// Each start runs three library threads; each gives its runtime record back
// when it ends, so that a game that plays movie after movie does not pile
// records and TLS blocks up.
TEST(AvPlayerSourceRobustness, AHundredStartsLeaveNoThreadRecords) {
    Playback p(VideoAndAudio(64, 64, 3, 3));
    ASSERT_TRUE(p.Open());
    ASSERT_TRUE(p.source.EnableStream(0));
    ASSERT_TRUE(p.source.EnableStream(1));
    // The runtime's lists are shared by the tests in this process, so the counts are taken as
    // differences from here.
    const std::size_t attached = FakeRuntime::HostAttaches().size();
    const std::size_t detached = FakeRuntime::HostDetaches().size();
    for (int start = 0; start < 100; ++start) {
        ASSERT_TRUE(p.source.Start()) << start;
        p.source.Stop();
    }
    EXPECT_EQ(FakeRuntime::HostAttaches().size() - attached, 300u);
    // The demuxer lets its own thread go: its record comes back as it ends.
    EXPECT_TRUE(AvPlayerTest::Within20s([&] { return FakeRuntime::HostDetaches().size() - detached == 300; }))
        << FakeRuntime::HostDetaches().size() - detached;
}

// Without a video stream the video packet queue never drains: it gives the
// demuxer no room, and the audio queue alone bounds what is read ahead. A
// game that takes no audio for a while holds a few packets, not the file.
TEST(AvPlayerSourceRobustness, AnAudioOnlyMovieIsReadAheadNoFurtherThanItsQueue) {
    kwh264::MovieLayout layout;
    kwh264::MovieAudio audio;
    audio.frames = 3000; // 64 s at 48 kHz
    layout.audio.push_back(audio);
    Playback p(layout);
    ASSERT_TRUE(p.Play());
    // Half a second of looks while the game takes nothing. The upper bound shows that the demuxer
    // waits, and the lower one that it read something at all.
    std::size_t most = 0;
    for (int look = 0; look < 50; ++look) {
        most = std::max(most, AvPlayerSourceProbe::PacketsQueued(p.source));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(most, 9u) << "packets read ahead";
    EXPECT_GT(most, 0u);
    // Taken and given back, the frames keep coming, and the queue stays short.
    std::size_t frames = 0;
    ASSERT_TRUE(AvPlayerTest::Within20s([&] {
        if (auto a = AvPlayerSourceProbe::TakeAudio(p.source)) {
            AvPlayerSourceProbe::Return(p.source, std::move(*a));
            ++frames;
        }
        most = std::max(most, AvPlayerSourceProbe::PacketsQueued(p.source));
        // 500 frames are about 10.7 s of the 64 s movie, so the demuxer is still at work and the
        // Stop below has threads to end.
        return frames == 500;
    }));
    EXPECT_LE(most, 9u);
    EXPECT_TRUE(p.source.Stop());
}

// A packet that the codec refuses in the middle of a movie is skipped with a
// line; the pictures up to the next key frame are dropped, and the movie
// plays on to its end without an error.
TEST(AvPlayerSourceRobustness, ADamagedPacketIsSkippedToTheNextKeyFrame) {
    Playback p(VideoOnly(64, 64, 90)); // key frames at 0, 30 and 60
    // The NAL length of picture 40, in decode order, made one no packet holds.
    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, p.path.c_str(), nullptr, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    s64 damaged_at = -1;
    // Without B-frames decode order is display order, so packet 40 is picture 40, in the group
    // that starts with key frame 30. The position is read before the packet is released.
    for (int i = 0; av_read_frame(format, packet) == 0; ++i) {
        if (i == 40) {
            damaged_at = packet->pos;
            EXPECT_FALSE(packet->flags & AV_PKT_FLAG_KEY);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    ASSERT_GT(damaged_at, 0);
    // The four length bytes become 0x7F7F7F7F, over two billion, far more than the packet holds.
    // Only the guest's copy in memory changes, and it must change before Play, because the source
    // reads the movie through it.
    std::fill_n(p.guest.file.begin() + damaged_at, 4, u8{0x7F});

    ASSERT_TRUE(p.Play());
    std::vector<VideoFrame> frames;
    const std::string log = Captured([&] { frames = p.TakeAllVideo(); });
    EXPECT_TRUE(Has(log, "A damaged video packet is skipped; decoding goes on from the next key frame")) << log;
    EXPECT_EQ(p.owner.errors.load(), 0) << log;
    EXPECT_EQ(p.owner.eofs.load(), 1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().info.timestamp, (89u * 1000 + 15) / 30) << "to its end";
    std::vector<u64> timestamps;
    for (const VideoFrame& f : frames) {
        timestamps.push_back(f.info.timestamp);
    }
    // Picture 39 (1300 ms) is the last before the damage and picture 60 (2000 ms) is the next key
    // frame. Picture 45 (1500 ms) stands for the gap between them: it refers back to pictures that
    // were lost and could only come out broken.
    EXPECT_TRUE(std::find(timestamps.begin(), timestamps.end(), (39u * 1000 + 15) / 30) != timestamps.end());
    EXPECT_TRUE(std::find(timestamps.begin(), timestamps.end(), (60u * 1000 + 15) / 30) != timestamps.end());
    EXPECT_TRUE(std::find(timestamps.begin(), timestamps.end(), (45u * 1000 + 15) / 30) == timestamps.end())
        << "no picture between the damage and the next key frame";
}

TEST(AvPlayerSourceRobustness, PicturesThatOutgrowTheBuffersAreDropped) {
    kwh264::MovieLayout layout = VideoOnly(64, 64, 20);
    // From picture 10 on a picture needs 128 * 96 * 3 / 2 = 18,432 bytes, but the buffers were
    // sized at the start for 64 * 64 * 3 / 2 = 6,144. The first 10 arrive, the other 10 are
    // dropped, and playback still reaches a normal end of file.
    layout.video[0].grow_at = 10;
    layout.video[0].grown_width = 128;
    layout.video[0].grown_height = 96;
    Playback p(layout);
    ASSERT_TRUE(p.Play());
    std::vector<VideoFrame> frames;
    const std::string log = Captured([&] { frames = p.TakeAllVideo(); });
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames.back().info.details.video.pitch, 64u);
    EXPECT_TRUE(Has(log, "Dropping a 128x96 picture: the video buffers hold 6144 bytes")) << log;
    EXPECT_EQ(p.owner.eofs.load(), 1);
    EXPECT_EQ(p.owner.errors.load(), 0);
}

TEST(AvPlayerSourceRobustness, AllocatorThatFailsLeavesNothingAllocated) {
    // With 0 and 1 a texture allocation fails, with 2 and 3 an audio one. The later failures
    // matter most: buffers that were already granted have to be given back before Start returns
    // false.
    for (const int fail_from : {0, 1, 2, 3}) {
        SCOPED_TRACE(fail_from);
        Playback p(VideoAndAudio(64, 64, 3, 3));
        p.guest.fail_from = fail_from; // after 2 textures the audio buffers come
        ASSERT_TRUE(p.Open());
        p.source.EnableStream(0);
        p.source.EnableStream(1);
        bool started = true;
        const std::string log = Captured([&] { started = p.source.Start(); });
        EXPECT_FALSE(started);
        EXPECT_TRUE(Has(log, "<Error>")) << log;
        EXPECT_TRUE(Has(log, "Could not allocate frame buffer.")) << log;
        EXPECT_EQ(p.guest.Live(), 0u);
        EXPECT_FALSE(p.source.HasRunningThreads());
    }
}

TEST(AvPlayerSourceOpen, WithoutFileCallbacksTheHostPathIsRead) {
    Playback p(VideoOnly(64, 64, 5));
    AvPlayerInitData init = p.guest.InitData(false);
    // Maps the guest path to the movie on the host. Without the game's file callbacks the source
    // has to go through this translation, and the guest's open counter must stay at 0.
    FakeRuntime::file_translations["/app0/movie/host.mp4"] = p.path;
    std::string log = Captured([&] { EXPECT_TRUE(p.source.Init(init, "/app0/movie/host.mp4")); });
    EXPECT_TRUE(Has(log, "Opening /app0/movie/host.mp4 from host path " + p.path)) << log;
    EXPECT_TRUE(p.source.FindStreams());
    EXPECT_EQ(p.guest.opens.load(), 0);

    // A path without a mapping must fail in Init itself. It gets a source of its own because the
    // first one already holds an open movie.
    AvPlayerSource other(p.owner);
    log = Captured([&] { EXPECT_FALSE(other.Init(init, "/app0/missing.mp4")); });
    EXPECT_TRUE(Has(log, "<Error>")) << log;
    EXPECT_TRUE(Has(log, "Cannot translate guest path /app0/missing.mp4")) << log;
}

TEST(AvPlayerSourceOpen, AFileTheGameCannotOpenFailsInit) {
    Playback p(VideoOnly(64, 64, 5));
    // Two failures at different depths. First the game's open callback fails, so there is nothing
    // to close; then the open succeeds, but FFmpeg rejects the 100 zero bytes. Only the second
    // file needs a close, hence exactly one.
    p.guest.open_result = -1;
    EXPECT_FALSE(p.source.Init(p.init, "/app0/movie.mp4"));
    p.guest.open_result = 3;
    p.guest.file.assign(100, 0); // not a movie: FFmpeg cannot open it
    AvPlayerSource other(p.owner);
    EXPECT_FALSE(other.Init(p.init, "/app0/movie.mp4"));
    EXPECT_EQ(p.guest.closes.load(), 1); // the file FFmpeg refused is closed
}

} // namespace avplayer_source
} // namespace
