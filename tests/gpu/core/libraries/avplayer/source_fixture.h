// A source over a movie the test makes, its owner's side recorded, and the
// frames taken straight from its queues.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/libraries/avplayer/avplayer_source.h"
#include "fake_guest.h"
#include "movie.h"
#include "polling.h"
#include "process.h"

namespace Libraries::AvPlayer {

// The test's way into the source's queues and choices.
struct AvPlayerSourceProbe {
    // Takes the oldest frame and notifies video_frames_cv only if one came out, so a thread
    // waiting there for room in the queue wakes. Popping without the notify could leave it asleep.
    static std::optional<VideoFrame> TakeVideo(AvPlayerSource& s) {
        std::optional<VideoFrame> frame = s.video_frames.Pop();
        if (frame) {
            s.video_frames_cv.Notify();
        }
        return frame;
    }
    // Unlike TakeVideo this notifies nobody: the frame's buffer stays with the caller until Return
    // hands it back.
    static std::optional<Frame> TakeAudio(AvPlayerSource& s) { return s.audio_frames.Pop(); }
    static void PushVideo(AvPlayerSource& s, VideoFrame frame) { s.video_frames.Push(std::move(frame)); }
    // Gives an audio frame's buffer back, as the game's next request does.
    static void Return(AvPlayerSource& s, Frame frame) {
        // The buffer goes into the queue before the notify, so a woken thread finds it there. The
        // rest of the frame is dropped.
        s.audio_buffers.Push(std::move(frame.buffer));
        s.audio_buffers_cv.Notify();
    }
    static std::size_t VideoQueued(AvPlayerSource& s) { return s.video_frames.Size(); }
    // Demuxed packets that wait for their decoder.
    static std::size_t PacketsQueued(AvPlayerSource& s) { return s.video_packets.Size() + s.audio_packets.Size(); }
    static std::size_t AudioQueued(AvPlayerSource& s) { return s.audio_frames.Size(); }
    static std::optional<s32> VideoStream(AvPlayerSource& s) { return s.video_stream_index; }
    static std::optional<f64> Smoothed(AvPlayerSource& s) {
        std::lock_guard lock(s.clock_mutex);
        return s.smoothed_clock;
    }
    // Reads the timestamp in place; the frame stays queued for a later TakeAudio.
    static std::optional<u64> FrontAudioTimestamp(AvPlayerSource& s) {
        return s.audio_frames.Front([](const Frame& f) { return f.info.timestamp; });
    }
    static std::optional<u64> FrontVideoTimestamp(AvPlayerSource& s) {
        return s.video_frames.Front([](const VideoFrame& f) { return f.info.timestamp; });
    }
    static u32 VideoFrameSize(AvPlayerSource& s) { return s.video_frame_size; }
    static std::optional<s32> AudioStream(AvPlayerSource& s) { return s.audio_stream_index; }
};

} // namespace Libraries::AvPlayer

namespace AvPlayerTest {

using Libraries::AvPlayer::AvPlayerSourceProbe;

// Records what the source reports. The counters are atomic and the warnings sit behind a mutex, so
// a test can read them while the player's threads still run. sync_mode has neither, so set it
// before those threads can ask for it.
class FakeOwner : public Libraries::AvPlayer::AvPlayerStateCallback {
public:
    Libraries::AvPlayer::AvPlayerAvSyncMode GetSyncMode() override { return sync_mode; }
    void OnWarning(u32 id) override {
        std::lock_guard lock(mutex);
        warnings.push_back(id);
    }
    void OnError() override { errors++; }
    void OnEOF() override { eofs++; }

    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<u32> Warnings() {
        std::lock_guard lock(mutex);
        return warnings;
    }

    Libraries::AvPlayer::AvPlayerAvSyncMode sync_mode = Libraries::AvPlayer::AvPlayerAvSyncMode::Default;
    std::atomic<int> errors{0};
    std::atomic<int> eofs{0};

private:
    std::mutex mutex;
    std::vector<u32> warnings;
};

// The stream buffer iterators copy raw bytes without skipping whitespace, and {} is the end
// iterator. A file that cannot be opened yields an empty vector.
inline std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// FFmpeg's own decode of a movie's best stream of a type, frame by frame.
inline void DecodeDirectly(const std::string& path, AVMediaType type, const std::function<void(const AVFrame&)>& take) {
    AVFormatContext* format = nullptr;
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for fatal failures itself.
    ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    const int index = av_find_best_stream(format, type, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    // From the start, as the player seeks before it plays.
    avformat_seek_file(format, index, 0, 0, format->streams[index]->duration, 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
    ASSERT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Hands over frames until the decoder wants more input or has ended. The frame is unreferenced
    // right after take, so take must copy what it wants to keep.
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            take(*frame);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) == 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(decoder, packet);
            // Emptying the decoder after each packet leaves it ready to accept the next one.
            drain();
        }
        av_packet_unref(packet);
    }
    // A null packet starts the flush: frames the decoder still held back, for reordering for
    // example, come out in the last drain.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
}

// A movie written to a temporary folder and a source over it through the
// game's file callbacks.
struct Playback {
    explicit Playback(const kwh264::MovieLayout& layout, s32 buffers = 2, const std::string& name = "movie.mp4",
                      Libraries::AvPlayer::AvPlayerClock clock = {})
        : source(owner, std::move(clock)) {
        path = dir.file(name);
        kwh264::write_movie(path, layout);
        guest.file = ReadFile(path);
        // The init data carries the address of guest as the callbacks' object, so guest must stay
        // where it is while the source lives.
        init = guest.InitData(true);
        init.num_output_video_framebuffers = buffers;
    }

    // FakeGuest only records this path and serves guest.file whatever it says, so it need not
    // match the file in the temporary folder.
    bool Open() { return source.Init(init, "/app0/movie.mp4") && source.FindStreams(); }
    // Opens, enables every listed stream and starts.
    bool Play() {
        if (!Open()) {
            return false;
        }
        // The stream count is known only after Open has succeeded, and streams are enabled before
        // Start.
        for (u32 i = 0; i < source.GetStreamCount(); ++i) {
            source.EnableStream(i);
        }
        return source.Start();
    }

    // Every video frame until the file ended; audio frames are given back.
    std::vector<Libraries::AvPlayer::VideoFrame> TakeAllVideo() {
        std::vector<Libraries::AvPlayer::VideoFrame> frames;
        // Each round takes at most one video and one audio frame. The result of the wait is
        // ignored: after 20 s the caller gets the frames collected so far.
        Within20s([&] {
            if (auto f = AvPlayerSourceProbe::TakeVideo(source)) {
                frames.push_back(std::move(*f));
            }
            if (auto a = AvPlayerSourceProbe::TakeAudio(source)) {
                AvPlayerSourceProbe::Return(source, std::move(*a));
            }
            // The end of file alone is not enough, as decoded frames may still be queued when it
            // is reported.
            return owner.eofs > 0 && AvPlayerSourceProbe::VideoQueued(source) == 0;
        });
        return frames;
    }

    kwtest::TempDir dir;
    std::string path;
    AvPlayerTest::FakeGuest guest;
    FakeOwner owner;
    Libraries::AvPlayer::AvPlayerInitData init{};
    // Declared last, so it is destroyed first, while the owner and the guest it calls back still
    // exist.
    Libraries::AvPlayer::AvPlayerSource source;
};

} // namespace AvPlayerTest
