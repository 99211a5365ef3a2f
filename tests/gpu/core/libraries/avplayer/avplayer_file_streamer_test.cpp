// The file streamer: FFmpeg's reads and seeks over the game's file callbacks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "fake_guest.h"
#include "movie.h"
#include "process.h"

namespace {

using namespace Libraries::AvPlayer;
using AvPlayerTest::FakeGuest;

// The whence values as the C library numbers them on common platforms, passed straight to the seek
// callback.
constexpr int kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;

// The order of the members matters: guest has to exist before Files fills it for the streamer's
// constructor, and it is destroyed after the streamer, whose destructor still calls the guest's
// close callback.
struct Served {
    FakeGuest guest;
    AvPlayerFileStreamer streamer;
    explicit Served(std::vector<u8> bytes) : streamer(Files(guest, std::move(bytes))) {}

    static AvPlayerFileReplacement Files(FakeGuest& g, std::vector<u8> bytes) {
        g.file = std::move(bytes);
        return g.InitData(true).file_replacement;
    }
    // Calls the context's read callback directly instead of avio_read, so FFmpeg's own buffering
    // does not change the size or number of the requests.
    int Read(u8* buffer, int size) {
        AVIOContext* c = streamer.GetContext();
        return c->read_packet(c->opaque, buffer, size);
    }
    s64 Seek(s64 offset, int whence) {
        AVIOContext* c = streamer.GetContext();
        return c->seek(c->opaque, offset, whence);
    }
    // Where the next read starts, as the game is asked for it.
    u64 Position() {
        // Finds the position by reading one byte and looking at the offset the guest was asked
        // for, so the position moves on by one. If the guest was not asked, as at the end of the
        // file, the result is all ones.
        u8 byte;
        const std::size_t before = guest.read_positions.size();
        Read(&byte, 1);
        const u64 at = guest.read_positions.size() > before ? guest.read_positions.back() : ~u64{0};
        return at;
    }
};

// Byte i is i * 7 modulo 256. Since 7 is odd, the pattern repeats only after 256 bytes, so a read
// from a slightly wrong offset gives other values.
std::vector<u8> Counting(std::size_t n) {
    std::vector<u8> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<u8>(i * 7);
    }
    return bytes;
}

TEST(AvPlayerFileStreamer, ReadsStopAtTheEndOfTheFile) {
    Served s(Counting(10'000));
    ASSERT_TRUE(s.streamer.Init("/app0/movie.mp4"));
    ASSERT_NE(s.streamer.GetContext(), nullptr);
    EXPECT_EQ(s.guest.opened_path, "/app0/movie.mp4");

    u8 buffer[4096];
    EXPECT_EQ(s.Read(buffer, 4096), 4096);
    EXPECT_EQ(buffer[100], static_cast<u8>(700));
    EXPECT_EQ(s.Seek(9'990, kSeekSet), 9'990);
    EXPECT_EQ(s.Read(buffer, 4096), 10); // shortened to the end
    // The tenth byte read from 9990 is byte 9999: 69993 modulo 256 is 105.
    EXPECT_EQ(buffer[9], static_cast<u8>(9'999 * 7));
    const int reads = s.guest.reads;
    EXPECT_EQ(static_cast<u32>(s.Read(buffer, 4096)), 0xDFB9B0BBu); // AVERROR_EOF
    EXPECT_EQ(s.guest.reads.load(), reads); // the game is not asked at the end
}

TEST(AvPlayerFileStreamer, SeeksAreClampedToTheFile) {
    Served s(Counting(10'000));
    ASSERT_TRUE(s.streamer.Init("/app0/movie.mp4"));
    // The rows run in order on one streamer, so a relative seek starts where the row before ended:
    // 1234 + 100 gives 1334, then 1334 - 2000 is below zero and stops at 0. Do not reorder them.
    // An unknown whence gives -1.
    const struct {
        s64 offset;
        int whence;
        s64 result;
    } cases[] = {
        {-5, kSeekSet, 0},
        {20'000, kSeekSet, 10'000},
        {1'234, kSeekSet, 1'234},
        {100, kSeekCur, 1'334},
        {-2'000, kSeekCur, 0},
        {INT64_MAX, kSeekCur, 10'000},
        {INT64_MIN, kSeekCur, 0},
        {-10, kSeekEnd, 9'990},
        {10, kSeekEnd, 10'000},
        {-20'000, kSeekEnd, 0},
        {5, 7, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.Seek(c.offset, c.whence), c.result) << c.offset << " " << c.whence;
    }
    EXPECT_EQ(s.Seek(4'000, kSeekSet), 4'000);
    EXPECT_EQ(s.Seek(0, AVSEEK_SIZE), 10'000); // 0x10000: the size, nothing moves
    EXPECT_EQ(s.Position(), 4'000u);
    // Position has just read a byte at 4000, so the 0 below can only come from the reset.
    s.streamer.Reset();
    EXPECT_EQ(s.Position(), 0u);
}

TEST(AvPlayerFileStreamer, FailedReadLeavesThePosition) {
    Served s(Counting(10'000));
    ASSERT_TRUE(s.streamer.Init("/app0/movie.mp4"));
    EXPECT_EQ(s.Seek(500, kSeekSet), 500);
    s.guest.fail_reads = true;
    u8 buffer[64];
    // A failing guest read has to reach FFmpeg as an I/O error, not as the end of the file, and
    // the next read must start at 500 again.
    EXPECT_EQ(s.Read(buffer, sizeof buffer), AVERROR(EIO));
    s.guest.fail_reads = false;
    EXPECT_EQ(s.Position(), 500u);
}

// Destruction closes what Init opened, and only that.
TEST(AvPlayerFileStreamer, ClosedOnceWhenOpened) {
    FakeGuest guest;
    guest.file = Counting(10);
    {
        AvPlayerFileStreamer streamer(guest.InitData(true).file_replacement);
        ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
    }
    EXPECT_EQ(guest.closes.load(), 1);
    // A negative result from the guest's open callback makes Init fail.
    guest.open_result = -2;
    {
        AvPlayerFileStreamer streamer(guest.InitData(true).file_replacement);
        EXPECT_FALSE(streamer.Init("/app0/a.mp4"));
    }
    EXPECT_EQ(guest.closes.load(), 1); // never opened: not closed
}

TEST(AvPlayerFileStreamer, FfmpegOpensAMovieThroughIt) {
    kwtest::TempDir dir;
    const std::string path = dir.file("movie.mp4");
    kwh264::MovieLayout layout;
    // One video and one audio stream, both with the default settings; the stream checks below
    // expect them in this order.
    layout.video.push_back({});
    layout.audio.push_back({});
    kwh264::write_movie(path, layout);
    std::ifstream in(path, std::ios::binary);
    // The movie is served from memory; the path given to Init is only passed on to the fake guest.
    Served s(std::vector<u8>(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(s.streamer.Init("/app0/movie.mp4"));

    AVFormatContext* context = avformat_alloc_context();
    // The context must be attached before the open, which then needs no file name. The custom I/O
    // flag tells FFmpeg that the caller owns it, so avformat_close_input leaves it to the
    // streamer.
    context->pb = s.streamer.GetContext();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    ASSERT_EQ(avformat_open_input(&context, nullptr, nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
    ASSERT_EQ(context->nb_streams, 2u);
    EXPECT_EQ(context->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(context->streams[1]->codecpar->codec_id, AV_CODEC_ID_AAC);
    AVPacket* packet = av_packet_alloc();
    int packets = 0;
    // Reading to the end drives the streamer through the whole movie, including any seeks the
    // demuxer makes between the two streams.
    while (av_read_frame(context, packet) == 0) {
        ++packets;
        av_packet_unref(packet);
    }
    EXPECT_GT(packets, 30);
    av_packet_free(&packet);
    avformat_close_input(&context);
}

} // namespace
