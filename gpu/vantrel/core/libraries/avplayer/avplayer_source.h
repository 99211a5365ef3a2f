// The one media source of a player: the movie opened with FFmpeg, its
// streams for the game, and once started three threads (demuxer, video
// decoder, audio decoder) that turn the file into frames the game takes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/kernel/thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVRational;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

void ReleaseAVPacket(AVPacket* packet);
void ReleaseAVFrame(AVFrame* frame);
void ReleaseAVCodecContext(AVCodecContext* context);
void ReleaseSWRContext(SwrContext* context);
void ReleaseSWSContext(SwsContext* context);
void ReleaseAVFormatContext(AVFormatContext* context);

template <typename T, void (*Release)(T*)>
struct FfmpegDeleter {
    void operator()(T* p) const { Release(p); }
};
using AVPacketPtr = std::unique_ptr<AVPacket, FfmpegDeleter<AVPacket, ReleaseAVPacket>>;
using AVFramePtr = std::unique_ptr<AVFrame, FfmpegDeleter<AVFrame, ReleaseAVFrame>>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, FfmpegDeleter<AVCodecContext, ReleaseAVCodecContext>>;
using SWRContextPtr = std::unique_ptr<SwrContext, FfmpegDeleter<SwrContext, ReleaseSWRContext>>;
using SWSContextPtr = std::unique_ptr<SwsContext, FfmpegDeleter<SwsContext, ReleaseSWSContext>>;
using AVFormatContextPtr = std::unique_ptr<AVFormatContext, FfmpegDeleter<AVFormatContext, ReleaseAVFormatContext>>;

// A decoded audio frame: its PCM in a guest buffer.
struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
};

// A decoded video frame: the whole NV12 picture in host memory until the
// game takes it.
struct VideoFrame {
    std::vector<u8> buffer;
    AvPlayerFrameInfoEx info;
    f64 due_ms; // on the stream's time line
};

struct StreamEntry {
    u64 container_index;
    AvPlayerStreamInfo info;
};

// A decoded frame's time: the best-effort timestamp, else the presentation
// timestamp, else the packet's decoding timestamp, in the stream's time base.
struct FrameTime {
    u64 timestamp_ms;
    f64 due_ms;
};
FrameTime GetFrameTime(const AVFrame& frame, AVRational time_base);

inline u32 AlignUp(u32 value, u32 alignment) { return (value + alignment - 1) / alignment * alignment; }

// Bytes of one NV12 buffer for a picture: the width rounded up to 64 (the
// pitch) times the height rounded up to 16, times 3/2.
u32 NV12FrameSize(u32 width, u32 height);

class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& callback, AvPlayerClock clock = {});
    ~AvPlayerSource();

    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    bool Init(const AvPlayerInitData& init_data, std::string_view path);
    bool FindStreams();
    u32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    u64 DurationMillis();
    void SetLooping(bool is_looping);
    bool Start();
    bool Stop();
    bool HasRunningThreads();

    // The A/V clock and the frames handed to the game.
    f64 ClockMs(s64 time_ns);
    void Pause();
    void Resume();
    u64 CurrentTime();
    // True while the file has not ended or frames or packets still wait.
    bool IsActive();
    // More than n demuxed video packets wait, or the file has ended.
    bool HasFrames(u32 n);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);

    // Runs right before each of Start's threads is started, with its role
    // ("demuxer", "video decoder", "audio decoder").
    std::function<void(const char*)> before_thread_start;

private:
    friend struct AvPlayerSourceProbe;

    AvPlayerStreamInfo CreateStreamInfo(u32 container_index);
    bool OpenDecoder(s32 stream_index, AVCodecContextPtr& context, const char* kind);
    // The guest buffers of a start: N video buffers, 2N audio buffers.
    bool AllocateBuffers();
    void ReleaseQueued();

    // What differs between the video and the audio decoder thread.
    struct DecoderKind;
    // Why taking frames out of a decoder stopped: it wants the next packet,
    // a stop came, the stream (or the thread) ended, or it met damaged data.
    enum class Received { NeedInput, Stopped, Ended, Damaged };

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    void DecoderThread(std::stop_token stop, DecoderKind& kind);
    Received ReceiveFrames(std::stop_token stop, DecoderKind& kind);
    bool WaitForVideoRoom(std::stop_token stop);
    bool WaitForAudioBuffer(std::stop_token stop);
    // False when the frame could not be converted.
    bool DeliverVideoFrame(const AVFrame& frame);
    bool DeliverAudioFrame(const AVFrame& frame);

    s64 Now() const;
    void ClockStart();
    void ClockReset();
    f64 ClockMsLocked(s64 time_ns) const;
    // The smoothed clock at now (milliseconds), moved on 60 Hz ticks.
    f64 SmoothedClock(s64 now, f64 clock);

    AVFramePtr ConvertVideoFrame(const AVFrame& frame);
    AVFramePtr ConvertAudioFrame(const AVFrame& frame);
    VideoFrame PrepareVideoFrame(const AVFrame& frame);
    Frame PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame);

    AvPlayerStateCallback& callback;
    std::vector<StreamEntry> stream_info;
    u64 duration_ms = 0;
    AvPlayerMemAllocator memory_replacement{};
    u32 num_output_video_framebuffers = 2;

    std::atomic<bool> is_looping{false};
    std::atomic<bool> is_paused{false};
    std::atomic<bool> is_eof{false};

    std::unique_ptr<IDataStreamer> up_data_streamer;

    AvPlayerQueue<GuestBuffer> audio_buffers;
    std::vector<GuestBuffer> video_buffers;
    u64 video_buffers_idx = 0;
    u32 video_frame_size = 0;

    AvPlayerQueue<AVPacketPtr> audio_packets;
    AvPlayerQueue<AVPacketPtr> video_packets;
    AvPlayerQueue<Frame> audio_frames;
    AvPlayerQueue<VideoFrame> video_frames;
    // Host arrays of delivered pictures, for the decoder to fill again: a
    // picture's 3 MB are not given back to the system and faulted in anew.
    AvPlayerQueue<std::vector<u8>> free_pictures;
    std::optional<Frame> current_audio_frame;

    std::optional<s32> video_stream_index;
    std::optional<s32> audio_stream_index;

    EventCV audio_packets_cv;
    EventCV audio_buffers_cv;
    EventCV video_packets_cv;
    EventCV video_frames_cv;

    // Start and Stop hold it exclusively, the frame deliveries shared.
    std::shared_mutex state_mutex;
    // Set once Start has started all three threads.
    std::atomic<bool> threads_started{false};
    EventCV threads_started_cv;

    Kernel::Thread demuxer_thread;
    Kernel::Thread video_decoder_thread;
    Kernel::Thread audio_decoder_thread;

    AVFormatContextPtr avformat_context;
    AVCodecContextPtr video_codec_context;
    AVCodecContextPtr audio_codec_context;
    SWRContextPtr swr_context;
    SWSContextPtr sws_context;

    // The clock, its fields under the clock mutex (the audio lag and the
    // resync flag are atomic: the audio delivery writes them).
    AvPlayerClock clock;
    std::mutex clock_mutex;
    std::optional<s64> start_time;
    s64 pause_time = 0;
    s64 paused_total = 0;
    u64 clock_base = 0;
    std::atomic<s64> audio_lag{0};
    std::atomic<bool> resync{false};
    std::optional<f64> smoothed_clock;
    s64 smoothing_reference = 0;
    std::optional<u64> last_video_timestamp;
};

} // namespace Libraries::AvPlayer
