// The source: opening, streams, start and stop.
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "runtime_interface.h"

namespace Libraries::AvPlayer {

namespace {

constexpr u32 kAudioBufferSize = 32'768;
constexpr AVRational kMillis{1, 1000};

// Milliseconds of the stream, else of the container (in microseconds).
u64 StreamDurationMillis(s64 container_duration, const AVStream& stream) {
    // An unknown duration in FFmpeg is a large negative number, so the test for more than zero
    // rejects it as well. A duration of 900,000 in a time base of 1/90,000 gives 10,000 ms. A
    // result that rounds to 0 falls through to the container's duration.
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
        const s64 r = av_rescale_q(stream.duration, stream.time_base, kMillis);
        if (r > 0) {
            return static_cast<u64>(r);
        }
    }
    if (container_duration < 1) {
        return 0;
    }
    // A container duration of 2,500,000 gives 2,500 ms. The lower bound of 0 keeps a negative
    // result of the rescaling from turning into a huge unsigned value.
    return static_cast<u64>(std::max<s64>(av_rescale_q(container_duration, {1, AV_TIME_BASE}, kMillis), 0));
}

// At most three bytes are copied, so the fourth stays zero and ends the string: "eng" fills three
// bytes, "en" leaves two zeros. Without a tag the code is all zeros.
void CopyLanguage(const AVDictionaryEntry* tag, u8 (&code)[4]) {
    std::memset(code, 0, sizeof code);
    if (tag && tag->value) {
        std::memcpy(code, tag->value, std::min<std::size_t>(std::strlen(tag->value), 3));
    }
}

} // namespace

// The setting is read on the first call and kept, so changing it later has no effect in a running
// process.
int AvPlayerTraceLevel() {
    static const int level = static_cast<int>(KwSettings::EnvInteger(KwSettings::Env::AvplayerTrace));
    return level;
}

// A steady clock has no fixed starting point, so only differences between two of these values mean
// anything.
double AvPlayerTraceMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// FFmpeg's free functions take the address of a pointer and null it. Here that is only the local
// parameter, so a caller's own copy is left dangling; the unique_ptr aliases in the header avoid
// this.
void ReleaseAVPacket(AVPacket* packet) {
    if (packet) {
        av_packet_free(&packet);
    }
}

void ReleaseAVFrame(AVFrame* frame) {
    if (frame) {
        av_frame_free(&frame);
    }
}

void ReleaseAVCodecContext(AVCodecContext* context) {
    if (context) {
        avcodec_free_context(&context);
    }
}

void ReleaseSWRContext(SwrContext* context) {
    if (context) {
        swr_free(&context);
    }
}

void ReleaseSWSContext(SwsContext* context) {
    if (context) {
        sws_freeContext(context);
    }
}

// Closes the input as well as freeing the context. An I/O context marked as custom is left alone
// by FFmpeg and stays with the data streamer.
void ReleaseAVFormatContext(AVFormatContext* context) {
    if (context) {
        avformat_close_input(&context);
    }
}

// For 1920x1080 the width is already a multiple of 64 and the height becomes 1088, so the size is
// 1920 * 1088 * 3 / 2 = 3,133,440 bytes. The rounded product is always even, so the halving loses
// nothing.
u32 NV12FrameSize(u32 width, u32 height) { return AlignUp(width, 64) * AlignUp(height, 16) * 3 / 2; }

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& callback_, AvPlayerClock clock_)
    : callback(callback_), clock(std::move(clock_)) {}

// Stop returns early when no thread is running, for example after the file ended by itself, so the
// queues and buffers are released here again. The format context may hold the streamer's I/O
// context, which is why the streamer goes last.
AvPlayerSource::~AvPlayerSource() {
    Stop();
    sws_context.reset();
    swr_context.reset();
    audio_codec_context.reset();
    video_codec_context.reset();
    avformat_context.reset();
    audio_decoder_thread.Stop();
    video_decoder_thread.Stop();
    demuxer_thread.Stop();
    ReleaseQueued();
    up_data_streamer.reset();
}

// Opens the movie but does not look at its streams; FindStreams does that next. The allocator is
// kept for AllocateBuffers. On each failure path the new FFmpeg context is freed before returning
// false.
bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    memory_replacement = init_data.memory_replacement;
    // Clamped while still signed, so a negative request becomes 2 and not a huge unsigned number.
    // A request of 0 gives 2, 5 stays 5 and 40 gives 16.
    num_output_video_framebuffers =
        static_cast<u32>(std::clamp(init_data.num_output_video_framebuffers, s32{2}, s32{16}));
    if (AvPlayerTraceLevel() != 0) {
        std::printf("AvPlayer trace: %.*s: %d video frame buffers asked, %u used\n", static_cast<int>(path.size()),
                    path.data(), init_data.num_output_video_framebuffers, num_output_video_framebuffers);
    }

    // Allocated by hand, not left to avformat_open_input, because the custom I/O has to be set on
    // the context before opening.
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        LOG_ERROR(kAvPlayerLog, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    const char* url = nullptr;
    char host_path[1024];
    // Testing open alone is enough: AvPlayer's constructor either routes all four file callbacks
    // or clears the whole group.
    if (init_data.file_replacement.open) {
        LOG_INFO(kAvPlayerLog, "Opening {} through the game-provided file replacement", path);
        auto streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        // The game's close callback gets no file handle, only its object, so a previous streamer
        // has to go before the new one opens its file.
        up_data_streamer.reset();
        if (!streamer->Init(path)) {
            avformat_free_context(context);
            return false;
        }
        up_data_streamer = std::move(streamer);
        // FFmpeg now reads through the streamer and url stays null. The flag tells FFmpeg that the
        // I/O context is not its own to close.
        context->pb = up_data_streamer->GetContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        // A string_view need not end in a zero byte, but the translation takes a C string.
        const std::string guest_path(path);
        if (runtime_file_translate(guest_path.c_str(), host_path, sizeof host_path) != 0) {
            LOG_ERROR(kAvPlayerLog, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            return false;
        }
        LOG_INFO(kAvPlayerLog, "Opening {} from host path {}", path, host_path);
        url = host_path;
    }
    if (avformat_open_input(&context, url, nullptr, nullptr) < 0) {
        // FFmpeg has freed the context; the game's file is closed too.
        up_data_streamer.reset();
        return false;
    }
    // Ownership passes to the member only after a successful open; until then every failure path
    // deals with the raw pointer itself.
    avformat_context.reset(context);
    return true;
}

// The longer of the enabled streams counts: video of 10,000 ms with audio of 10,050 ms gives
// 10,050. If none is enabled, or their durations are unknown, the longest stream of the whole
// container is used. Without an open file the result is 0.
u64 AvPlayerSource::DurationMillis() {
    if (!avformat_context) {
        return 0;
    }
    const AVFormatContext& context = *avformat_context;
    auto of = [&](const std::optional<s32>& index) -> std::optional<u64> {
        if (!index || *index < 0 || static_cast<u32>(*index) >= context.nb_streams) {
            return std::nullopt;
        }
        return StreamDurationMillis(context.duration, *context.streams[*index]);
    };
    const std::optional<u64> video = of(video_stream_index);
    const std::optional<u64> audio = of(audio_stream_index);
    const u64 enabled = std::max(video.value_or(0), audio.value_or(0));
    if (enabled > 0) {
        return enabled;
    }
    u64 longest = 0;
    for (u32 i = 0; i < context.nb_streams; ++i) {
        longest = std::max(longest, StreamDurationMillis(context.duration, *context.streams[i]));
    }
    return longest;
}

// Keeps only H.264, HEVC and AAC streams, so the game's stream numbers are positions in
// stream_info, not container indices. With H.264 at 0, subtitles at 1 and AAC at 2, the game sees
// streams 0 and 1, and its stream 1 has container index 2. Returns false when nothing playable was
// found.
bool AvPlayerSource::FindStreams() {
    if (avformat_context && avformat_find_stream_info(avformat_context.get(), nullptr) >= 0) {
        stream_info.reserve(avformat_context->nb_streams);
        for (u32 i = 0; i < avformat_context->nb_streams; ++i) {
            const AVCodecID codec = avformat_context->streams[i]->codecpar->codec_id;
            if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_AAC) {
                stream_info.push_back({i, CreateStreamInfo(i)});
            }
        }
    }
    duration_ms = DurationMillis();
    return !stream_info.empty();
}

AvPlayerStreamInfo AvPlayerSource::CreateStreamInfo(u32 container_index) {
    AvPlayerStreamInfo info{};
    const AVStream& stream = *avformat_context->streams[container_index];
    const AVCodecParameters& codec = *stream.codecpar;
    // Everything that is not audio is called video, which holds because FindStreams lets only two
    // video codecs and one audio codec through.
    info.type = codec.codec_type == AVMEDIA_TYPE_AUDIO ? AvPlayerStreamType::Audio : AvPlayerStreamType::Video;
    info.duration = StreamDurationMillis(avformat_context->duration, stream);
    const AVDictionaryEntry* language = av_dict_get(stream.metadata, "language", nullptr, 0);
    if (language) {
        LOG_INFO(kAvPlayerLog, "Stream {} language = {}", container_index, language->value);
    } else {
        LOG_WARNING(kAvPlayerLog, "Stream {} language is unknown", container_index);
    }
    if (codec.codec_type == AVMEDIA_TYPE_VIDEO) {
        LOG_INFO(kAvPlayerLog, "Stream {} is a video stream.", container_index);
        // The reported size is rounded up to 16, so a height of 1080 is reported as 1088. The
        // aspect ratio uses the unrounded size, 1920 / 1080 or about 1.78, and is 0 when the
        // height is missing.
        info.details.video.width = AlignUp(static_cast<u32>(codec.width), 16);
        info.details.video.height = AlignUp(static_cast<u32>(codec.height), 16);
        info.details.video.aspect_ratio =
            codec.height > 0 ? static_cast<f32>(codec.width) / static_cast<f32>(codec.height) : 0.0f;
        CopyLanguage(language, info.details.video.language_code);
    } else if (codec.codec_type == AVMEDIA_TYPE_AUDIO) {
        LOG_INFO(kAvPlayerLog, "Stream {} is an audio stream.", container_index);
        info.details.audio.channel_count = static_cast<u16>(codec.ch_layout.nb_channels);
        info.details.audio.sample_rate = static_cast<u32>(codec.sample_rate);
        info.details.audio.size = 0;
        CopyLanguage(language, info.details.audio.language_code);
    }
    return info;
}

u32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(kAvPlayerLog, "Stream Count: {}", stream_info.size());
    return static_cast<u32>(stream_info.size());
}

// The index is the game's position in stream_info. On failure info is left untouched.
bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    if (stream_index >= stream_info.size()) {
        LOG_ERROR(kAvPlayerLog, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = stream_info[stream_index].info;
    return true;
}

// Only notes the container index; the decoder is opened in Start, so streams have to be enabled
// before it. There is one slot for video and one for audio, and enabling a second stream of the
// same kind replaces the first.
bool AvPlayerSource::EnableStream(u32 stream_index) {
    if (!avformat_context || stream_index >= stream_info.size()) {
        return false;
    }
    const s32 index = static_cast<s32>(stream_info[stream_index].container_index);
    const AVMediaType type = avformat_context->streams[index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        video_stream_index = index;
        LOG_INFO(kAvPlayerLog, "Video stream {} enabled", index);
        break;
    case AVMEDIA_TYPE_AUDIO:
        audio_stream_index = index;
        LOG_INFO(kAvPlayerLog, "Audio stream {} enabled", index);
        break;
    default: {
        const char* name = av_get_media_type_string(type);
        LOG_WARNING(kAvPlayerLog, "Unknown stream type {} for stream {}", name ? name : "unknown", index);
        break;
    }
    }
    return true;
}

void AvPlayerSource::SetLooping(bool looping) { is_looping.store(looping); }

// Used by Start for each enabled stream. Resetting context frees the decoder of an earlier start,
// so a restart begins with fresh decoder state.
bool AvPlayerSource::OpenDecoder(s32 stream_index, AVCodecContextPtr& context, const char* kind) {
    AVStream& stream = *avformat_context->streams[stream_index];
    // Rewinds so that a new start plays from the beginning. The result is not checked, so a failed
    // seek does not stop the decoder from opening.
    avformat_seek_file(avformat_context.get(), stream_index, 0, 0, stream.duration, 0);
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder) {
        return false;
    }
    context.reset(avcodec_alloc_context3(decoder));
    if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) {
        LOG_ERROR(kAvPlayerLog, "Could not copy stream {} avcodec parameters to context.", stream_index);
        return false;
    }
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
        LOG_ERROR(kAvPlayerLog, "Could not open avcodec for {} stream {}.", kind, stream_index);
        return false;
    }
    return true;
}

// Needs the video decoder open when a video stream is enabled, because the picture size comes from
// its context. With n = 2 it asks the game for 2 video and 4 audio buffers. The first failed
// allocation ends both loops, and everything obtained so far is then given back.
bool AvPlayerSource::AllocateBuffers() {
    const u32 n = num_output_video_framebuffers;
    bool allocated = true;
    if (video_stream_index) {
        video_frame_size = NV12FrameSize(static_cast<u32>(video_codec_context->width),
                                         static_cast<u32>(video_codec_context->height));
        video_buffers_idx = 0;
        video_buffers.reserve(n);
        for (u32 i = 0; i < n && allocated; ++i) {
            void* address = memory_replacement.allocate_texture(memory_replacement.object_ptr, 256, video_frame_size);
            allocated = address != nullptr;
            if (allocated) {
                // The last argument records which allocator the memory came from: true for
                // allocate_texture, false for allocate in the audio loop below.
                video_buffers.emplace_back(memory_replacement, address, video_frame_size, true);
            }
        }
    }
    if (audio_stream_index) {
        for (u32 i = 0; i < 2 * n && allocated; ++i) {
            void* address = memory_replacement.allocate(memory_replacement.object_ptr, 16, kAudioBufferSize);
            allocated = address != nullptr;
            if (allocated) {
                audio_buffers.Push(GuestBuffer(memory_replacement, address, kAudioBufferSize, false));
            }
        }
    }
    if (!allocated) {
        // Nothing of this start stays with the game.
        LOG_ERROR(kAvPlayerLog, "Could not allocate frame buffer.");
        video_buffers.clear();
        audio_buffers.Clear();
    }
    return allocated;
}

// Holds the state mutex exclusively, so frame deliveries wait until the start is complete or has
// failed. The order is fixed: decoders first, then buffers sized from them, then threads, then the
// clock. Any failure returns before a thread is started.
bool AvPlayerSource::Start() {
    std::unique_lock lock(state_mutex);
    if (!video_stream_index && !audio_stream_index) {
        LOG_ERROR(kAvPlayerLog, "Could not start playback. No streams.");
        return false;
    }
    // Buffers a previous start left (its file ended by itself) go first.
    video_buffers.clear();
    audio_buffers.Clear();
    if (video_stream_index && !OpenDecoder(*video_stream_index, video_codec_context, "video")) {
        return false;
    }
    if (audio_stream_index && !OpenDecoder(*audio_stream_index, audio_codec_context, "audio")) {
        return false;
    }
    if (!AllocateBuffers()) {
        return false;
    }
    // All three threads are started even if only a video or only an audio stream is enabled.
    const struct {
        const char* role;
        Kernel::Thread& thread;
        void (AvPlayerSource::*body)(std::stop_token);
    } threads[] = {
        {"demuxer", demuxer_thread, &AvPlayerSource::DemuxerThread},
        {"video decoder", video_decoder_thread, &AvPlayerSource::VideoDecoderThread},
        {"audio decoder", audio_decoder_thread, &AvPlayerSource::AudioDecoderThread},
    };
    // Cleared before the first thread runs and set after the last, so a thread that starts early
    // can tell that the others are not all up yet; the notification wakes those waiting for it.
    threads_started.store(false);
    for (const auto& t : threads) {
        if (before_thread_start) {
            before_thread_start(t.role);
        }
        // The member pointer is copied into the lambda. A reference to t would dangle, since the
        // table is gone once Start returns while the threads run on.
        t.thread.Run([this, body = t.body](std::stop_token stop) { (this->*body)(stop); });
    }
    threads_started.store(true);
    threads_started_cv.Notify();
    ClockStart();
    return true;
}

bool AvPlayerSource::HasRunningThreads() {
    return demuxer_thread.IsRunning() || video_decoder_thread.IsRunning() || audio_decoder_thread.IsRunning();
}

// Call only when the threads no longer run, since they work on these queues. The guest buffers of
// the start go too, so the game must not use frames it took from them afterwards.
void AvPlayerSource::ReleaseQueued() {
    current_audio_frame.reset();
    video_buffers.clear();
    audio_buffers.Clear();
    audio_packets.Clear();
    video_packets.Clear();
    audio_frames.Clear();
    video_frames.Clear();
    free_pictures.Clear();
}

// Returns false without releasing anything when all three threads have already ended. Buffers from
// such a run stay until the next Start or the destructor clears them.
bool AvPlayerSource::Stop() {
    std::unique_lock lock(state_mutex);
    if (!HasRunningThreads()) {
        LOG_WARNING(kAvPlayerLog, "Could not stop playback: already stopped.");
        return false;
    }
    video_decoder_thread.Stop();
    audio_decoder_thread.Stop();
    demuxer_thread.Stop();
    // Once the demuxer no longer reads through it.
    if (up_data_streamer) {
        up_data_streamer->Reset();
    }
    ReleaseQueued();
    // The next Start then begins with a fresh clock, not paused and not at the end of the file.
    // The decoders and the opened file stay; OpenDecoder replaces the former and rewinds the
    // latter.
    ClockReset();
    is_paused.store(false);
    is_eof.store(false);
    return true;
}

} // namespace Libraries::AvPlayer
