// The source's threads: the demuxer and the two decoders, and the frames
// they hand to the game.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/rate_limited_warning.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/videodec/nv12_copy.h"

namespace Libraries::AvPlayer {

namespace {

// Read packets run ahead of the decoders by this many: the demuxer reads on
// while the queue of an enabled stream is at most this long. A queue also
// never grows past kPacketCeiling times its bound, so that neither grows
// without end when the game takes only one stream's frames.
constexpr std::size_t kMaxVideoPackets = 30;
constexpr std::size_t kMaxAudioPackets = 8;
// Reading stops once more than 30 * 8 = 240 video packets or 8 * 8 = 64 audio packets wait, even
// when the other stream has run short.
constexpr std::size_t kPacketCeiling = 8;

// A damaged packet is skipped and decoding goes on from the next key frame;
// a stream whose damage spans more than this much of its time line (in
// milliseconds) without a picture is in error.
constexpr s64 kMaxDamagedMs = 5000;

// av_strerror fills the buffer with a generic text for a code it does not know, so the result is
// usable for any error.
std::string ErrorText(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// A converted frame keeps its source's times (a negative decoding time as 0).
AVFramePtr FrameWithTimesOf(const AVFrame& frame, int format) {
    // No picture or sample memory is attached here: the converters below set the size or channel
    // layout first, as the allocation depends on them.
    AVFramePtr converted(av_frame_alloc());
    converted->format = format;
    converted->best_effort_timestamp = frame.best_effort_timestamp;
    converted->pts = frame.pts;
    converted->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    return converted;
}

} // namespace

// Takes the first time stamp that is present, in the order best effort, pts, dts, and gives it as
// whole and as fractional milliseconds. A value of 3003 at a time base of 1/90000 gives
// timestamp_ms 33 and due_ms about 33.37.
FrameTime GetFrameTime(const AVFrame& frame, AVRational time_base) {
    s64 value = frame.best_effort_timestamp;
    if (value == AV_NOPTS_VALUE) {
        value = frame.pts;
    }
    if (value == AV_NOPTS_VALUE) {
        value = frame.pkt_dts;
    }
    // AV_NOPTS_VALUE is itself negative, so a frame with none of the three times ends here at 0
    // too. The test of den also keeps the division below from dividing by zero.
    if (value < 0 || time_base.den < 1) {
        return {0, 0.0};
    }
    const s64 ms = av_rescale_q(value, time_base, {1, 1000});
    return {static_cast<u64>(std::max<s64>(ms, 0)),
            static_cast<f64>(value) * 1000.0 * time_base.num / time_base.den};
}

// What differs between the video and the audio decoder, so that both can run the same
// DecoderThread. It holds references to the source's members and owns nothing, so it must not
// outlive the source.
struct AvPlayerSource::DecoderKind {
    const char* thread_name;
    const char* title; // "Video"
    const char* name;  // "video"
    AvPlayerQueue<AVPacketPtr>& packets;
    EventCV& packets_cv;
    AVCodecContextPtr& codec;
    const std::optional<s32>& stream_index;
    Kernel::Thread& thread;
    // Waits until a decoded frame has room; false when a stop came first.
    bool (AvPlayerSource::*wait_for_room)(std::stop_token);
    // Hands one frame on. True also covers a frame that was dropped; false means the conversion
    // failed, and ReceiveFrames then reports an error and ends the stream.
    bool (AvPlayerSource::*deliver)(const AVFrame&);
};

// Reads packets and sorts them into the two queues until the end of the file, a read error or a
// stop request. At the end it sets is_eof, lets the decoders finish and then reports OnEOF.
void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Vantrel:AvDemuxer");
    if (!video_stream_index && !audio_stream_index) {
        LOG_WARNING(kAvPlayerLog, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(kAvPlayerLog, "Demuxer Thread started");
    // A short file could otherwise end before the decoders run, and the
    // joins of the exit steps would not wait for them.
    threads_started_cv.Wait(stop, [&] { return threads_started.load(); });
    while (!stop.stop_requested()) {
        // A queue without its stream never drains: it gives no room.
        const std::size_t video_queued = video_packets.Size();
        const std::size_t audio_queued = audio_packets.Size();
        // One short queue is enough to read on, since the packets it needs may lie behind many of
        // the other stream. With 31 video and 3 audio packets waiting there is still room; with 31
        // and 9 there is none.
        const bool room = ((video_stream_index && video_queued <= kMaxVideoPackets) ||
                           (audio_stream_index && audio_queued <= kMaxAudioPackets)) &&
                          video_queued <= kMaxVideoPackets * kPacketCeiling &&
                          audio_queued <= kMaxAudioPackets * kPacketCeiling;
        // The decoders send no signal when they take a packet, so a full queue is polled every few
        // milliseconds.
        if (!room) {
            Common::AccurateSleep(std::chrono::milliseconds(5));
            continue;
        }
        AVPacketPtr packet(av_packet_alloc());
        const int result = av_read_frame(avformat_context.get(), packet.get());
        if (result == 0) {
            // A packet of a stream that is not enabled matches neither branch and is dropped with
            // `packet`.
            if (video_stream_index && packet->stream_index == *video_stream_index) {
                video_packets.Push(std::move(packet));
                video_packets_cv.Notify();
            } else if (audio_stream_index && packet->stream_index == *audio_stream_index) {
                audio_packets.Push(std::move(packet));
                audio_packets_cv.Notify();
            }
            continue;
        }
        // When looping, is_eof stays false, so the decoders take the end of the file as a pause
        // between packets and do not drain or exit.
        if (result == AVERROR_EOF && is_looping.load()) {
            LOG_INFO(kAvPlayerLog, "EOF reached in demuxer. Looping the source...");
            callback.OnWarning(ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK);
            avio_seek(avformat_context->pb, 0, SEEK_SET);
            // The target is 0 and the allowed range runs from 0 to the stream's duration, so a
            // file whose first seekable point lies a little after 0 can still loop.
            for (const std::optional<s32>& index : {video_stream_index, audio_stream_index}) {
                if (index) {
                    avformat_seek_file(avformat_context.get(), *index, 0, 0,
                                       avformat_context->streams[*index]->duration, 0);
                }
            }
            // Packets already queued are kept and play out first. The decoders then see the time
            // stamps jump back, which damage_bearable treats as a new time line.
            continue;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(kAvPlayerLog, "EOF reached in demuxer. Exiting.");
            break;
        }
        // A read error is reported through OnError alone. This path leaves is_eof unset, joins
        // nobody and sends no OnEOF.
        LOG_ERROR(kAvPlayerLog, "Could not read AV frame: error = {}", result);
        callback.OnError();
        return;
    }
    // Also after a stop request: the owner hears of the end either way.
    is_eof.store(true);
    // The flag is set before the signals. Notify takes the mutex under which a waiter tests its
    // condition, so a decoder either sees is_eof already or is asleep and gets woken.
    audio_packets_cv.Notify();
    audio_buffers_cv.Notify();
    video_packets_cv.Notify();
    video_frames_cv.Notify();
    // Both decoders are joined before OnEOF, so the owner hears of the end after the last decoded
    // frames have been queued.
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
    callback.OnEOF();
    LOG_INFO(kAvPlayerLog, "Demuxer Thread exited normally");
    demuxer_thread.Join();
}

// Moves frames from the codec to the game's queues until the codec has no more to give. NeedInput
// asks for the next packet, Damaged starts the skip to a key frame, Stopped follows a stop
// request, and Ended means the thread has to finish, either at the end of the stream or after an
// error already reported.
AvPlayerSource::Received AvPlayerSource::ReceiveFrames(std::stop_token stop, DecoderKind& kind) {
    while (true) {
        // Room is awaited before a frame is taken out of the codec: once received, a frame has no
        // other place to stay. While the game is slow the codec keeps its frames and the packet
        // queue fills up behind it.
        if (!(this->*kind.wait_for_room)(stop)) {
            return Received::Stopped;
        }
        AVFramePtr frame(av_frame_alloc());
        const int result = avcodec_receive_frame(kind.codec.get(), frame.get());
        if (result == AVERROR(EAGAIN)) {
            return Received::NeedInput;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(kAvPlayerLog, "EOF reached in {} decoder", kind.name);
            return Received::Ended;
        }
        if (result < 0) {
            LOG_WARNING(kAvPlayerLog, "Could not receive frame from the {} codec. Error = {}", kind.name,
                        ErrorText(result));
            return Received::Damaged;
        }
        // A stop may have come while the codec was working; the frame is then discarded instead of
        // queued.
        if (stop.stop_requested()) {
            return Received::Stopped;
        }
        if (!(this->*kind.deliver)(*frame)) {
            callback.OnError();
            return Received::Ended;
        }
    }
}

// Shared body of both decoder threads: takes a packet, sends it to the codec, and lets
// ReceiveFrames deliver what comes out. Damaged data makes it skip ahead, and is_eof with an empty
// queue makes it drain the codec and end.
void AvPlayerSource::DecoderThread(std::stop_token stop, DecoderKind& kind) {
    Common::SetCurrentThreadName(kind.thread_name);
    LOG_INFO(kAvPlayerLog, "{} Decoder Thread started", kind.title);
    // The time line (milliseconds) of a packet, when it carries one.
    const auto packet_ms = [&](const AVPacket& packet) -> std::optional<s64> {
        // The decoding time stands in when a packet has no presentation time.
        const s64 value = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (value == AV_NOPTS_VALUE || !kind.stream_index) {
            return std::nullopt;
        }
        return av_rescale_q(value, avformat_context->streams[*kind.stream_index]->time_base, {1, 1000});
    };
    // After damaged data the decoder is flushed and the packets up to the
    // next key frame are dropped; `good_ms` is where the last packet that
    // decoded lay.
    bool to_key_frame = false;
    std::optional<s64> good_ms;
    // False, after the error report, once the damage has run on too long.
    const auto damage_bearable = [&](const AVPacket& packet) {
        // With no good packet so far, the first damaged one sets good_ms and the span is counted
        // from there.
        const std::optional<s64> at = packet_ms(packet);
        if (!at || !good_ms || *at < *good_ms) {
            good_ms = at; // no time line, or a new one after a loop
            return true;
        }
        // If the last good packet lay at 10000 ms, damaged or dropped packets are accepted up to
        // and including 15000 ms; one at 15001 ms ends the stream with an error.
        if (*at - *good_ms <= kMaxDamagedMs) {
            return true;
        }
        LOG_ERROR(kAvPlayerLog, "The {} stream gave no picture from {} ms to {} ms: it is damaged", kind.name,
                  *good_ms, *at);
        callback.OnError();
        return false;
    };
    while (!stop.stop_requested()) {
        if (kind.packets.Empty()) {
            if (is_eof.load()) {
                if (!kind.codec) {
                    break; // its stream is not enabled
                }
                // The demuxer is done: the pictures the decoder still holds
                // for reordering come out before it ends.
                avcodec_send_packet(kind.codec.get(), nullptr);
                // The null packet put the codec into draining, so it no longer asks for input:
                // ReceiveFrames delivers the held frames one by one and returns Ended after the
                // last.
                if (ReceiveFrames(stop, kind) == Received::Ended) {
                    return;
                }
                break;
            }
            // The condition includes is_eof because no further packet would come to wake this
            // thread after the end of the file.
            kind.packets_cv.Wait(stop, [&] { return !kind.packets.Empty() || is_eof.load(); });
            continue;
        }
        // Pop returns an empty optional for an empty queue, so this dereference relies on the
        // Empty test above and on nothing else taking packets in between.
        AVPacketPtr packet = *kind.packets.Pop();
        if (to_key_frame) {
            // Packets dropped on the way to a key frame count towards the damage limit as well, so
            // a stream without further key frames does not stay silent forever.
            if (!(packet->flags & AV_PKT_FLAG_KEY)) {
                if (!damage_bearable(*packet)) {
                    return;
                }
                continue;
            }
            to_key_frame = false;
        }
        // The codec may refuse a packet until its frames are taken out, so the same packet is
        // offered again until it is accepted, fails, or ReceiveFrames returns something other than
        // NeedInput.
        Received received = Received::NeedInput;
        while (true) {
            const int result = avcodec_send_packet(kind.codec.get(), packet.get());
            if (result == AVERROR(EAGAIN)) {
                // Full: the frames it holds go first, then the packet again.
                received = ReceiveFrames(stop, kind);
                if (received != Received::NeedInput) {
                    break;
                }
                continue;
            }
            // A refused packet is handled like one that failed in decoding: both lead to the flush
            // below.
            if (result < 0) {
                LOG_WARNING(kAvPlayerLog, "Could not send packet to the {} codec. Error = {}", kind.name,
                            ErrorText(result));
                received = Received::Damaged;
                break;
            }
            received = ReceiveFrames(stop, kind);
            break;
        }
        if (received == Received::Ended) {
            return;
        }
        if (received == Received::Damaged) {
            if (!damage_bearable(*packet)) {
                return;
            }
            // Static, so the video and audio threads count into the same variable; that is why it
            // is atomic.
            static std::atomic<u64> skipped{0};
            if (Common::RateLimitedWarning(skipped)) {
                LOG_WARNING(kAvPlayerLog, "A damaged {} packet is skipped; decoding goes on from the next key frame",
                            kind.name);
            }
            // The flush discards the codec's reference pictures and pending output. Later packets
            // that build on those pictures could not decode properly, hence the wait for a key
            // frame.
            avcodec_flush_buffers(kind.codec.get());
            to_key_frame = true;
            continue;
        }
        // The packet went through, so the damage span restarts from its time. A Stopped result
        // also arrives here, and the loop condition then ends the thread.
        if (const std::optional<s64> at = packet_ms(*packet)) {
            good_ms = at;
        }
    }
    LOG_INFO(kAvPlayerLog, "{} Decoder Thread exited normally", kind.title);
    kind.thread.Join();
}

// The values are given by position and must stay in the order of DecoderKind's members. The local
// `kind` is valid for the whole run, as DecoderThread returns before it goes away.
void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    DecoderKind kind{"Vantrel:AvVideoDecoder",
                     "Video",
                     "video",
                     video_packets,
                     video_packets_cv,
                     video_codec_context,
                     video_stream_index,
                     video_decoder_thread,
                     &AvPlayerSource::WaitForVideoRoom,
                     &AvPlayerSource::DeliverVideoFrame};
    DecoderThread(stop, kind);
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    DecoderKind kind{"Vantrel:AvAudioDecoder",
                     "Audio",
                     "audio",
                     audio_packets,
                     audio_packets_cv,
                     audio_codec_context,
                     audio_stream_index,
                     audio_decoder_thread,
                     &AvPlayerSource::WaitForAudioBuffer,
                     &AvPlayerSource::DeliverAudioFrame};
    DecoderThread(stop, kind);
}

// Room means fewer than num_output_video_framebuffers decoded pictures in the queue. A stop
// request wins even if there is room, since the result looks at the token alone.
bool AvPlayerSource::WaitForVideoRoom(std::stop_token stop) {
    const std::size_t n = num_output_video_framebuffers;
    video_frames_cv.Wait(stop, [&] { return video_frames.Size() < n; });
    return !stop.stop_requested();
}

// Audio has no limit on queued frames here; the free guest buffers are the limit, as each queued
// frame holds one.
bool AvPlayerSource::WaitForAudioBuffer(std::stop_token stop) {
    audio_buffers_cv.Wait(stop, [&] { return !audio_buffers.Empty(); });
    return !stop.stop_requested();
}

// A picture too large for the buffers is dropped with a true result, so decoding goes on and a
// later, smaller picture can still be shown.
bool AvPlayerSource::DeliverVideoFrame(const AVFrame& frame) {
    if (NV12FrameSize(static_cast<u32>(frame.width), static_cast<u32>(frame.height)) > video_frame_size) {
        LOG_WARNING(kAvPlayerLog, "Dropping a {}x{} picture: the video buffers hold {} bytes", frame.width,
                    frame.height, video_frame_size);
        return true;
    }
    if (frame.format == AV_PIX_FMT_NV12) {
        video_frames.Push(PrepareVideoFrame(frame));
        return true;
    }
    const AVFramePtr nv12 = ConvertVideoFrame(frame);
    if (!nv12) {
        return false;
    }
    video_frames.Push(PrepareVideoFrame(*nv12));
    return true;
}

// Takes a free guest buffer, brings the samples to interleaved 16 bit if needed and queues both
// together. Without a free buffer the frame is dropped.
bool AvPlayerSource::DeliverAudioFrame(const AVFrame& frame) {
    std::optional<GuestBuffer> buffer = audio_buffers.Pop();
    if (!buffer) {
        return true;
    }
    AVFramePtr converted;
    const AVFrame* pcm = &frame;
    if (frame.format != AV_SAMPLE_FMT_S16) {
        converted = ConvertAudioFrame(frame);
        if (!converted) {
            return false;
        }
        pcm = converted.get();
    }
    // Two bytes per sample and channel: 1024 stereo samples take 1024 * 2 * 2 = 4096 bytes. The
    // product is formed in 64 bits so that it cannot wrap before the comparison.
    const u64 bytes = u64{static_cast<u32>(pcm->nb_samples)} * static_cast<u32>(pcm->ch_layout.nb_channels) * 2;
    if (bytes > buffer->Size()) {
        LOG_WARNING(kAvPlayerLog, "Dropping an audio frame of {} bytes: the audio buffers hold {} bytes", bytes,
                    buffer->Size());
        // The unused buffer goes back to the free ones; otherwise each oversized frame would
        // shrink the pool until WaitForAudioBuffer found none.
        audio_buffers.Push(std::move(*buffer));
        return true;
    }
    audio_frames.Push(PrepareAudioFrame(std::move(*buffer), *pcm));
    return true;
}

// Changes the pixel format and keeps the size. Aspect ratio and cropping are copied by hand
// because sws_scale handles pixels alone and PrepareVideoFrame reads them from the result.
AVFramePtr AvPlayerSource::ConvertVideoFrame(const AVFrame& frame) {
    AVFramePtr nv12 = FrameWithTimesOf(frame, AV_PIX_FMT_NV12);
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    if (av_frame_get_buffer(nv12.get(), 0) < 0) {
        LOG_ERROR(kAvPlayerLog, "Could not convert to NV12: no memory for a {}x{} picture", frame.width,
                  frame.height);
        return nullptr;
    }
    // Rebuilt when the stream's size or format changes.
    sws_context.reset(sws_getCachedContext(sws_context.release(), frame.width, frame.height,
                                           static_cast<AVPixelFormat>(frame.format), frame.width, frame.height,
                                           AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    // sws_getCachedContext frees the old context when it cannot reuse it, which is why ownership
    // was released to it above. On failure sws_context is left empty.
    if (!sws_context) {
        LOG_ERROR(kAvPlayerLog, "Could not convert to NV12: no scaler for pixel format {}", frame.format);
        return nullptr;
    }
    const int result = sws_scale(sws_context.get(), frame.data, frame.linesize, 0, frame.height, nv12->data,
                                 nv12->linesize);
    if (result < 0) {
        LOG_ERROR(kAvPlayerLog, "Could not convert to NV12: {}", ErrorText(result));
        return nullptr;
    }
    return nv12;
}

// Changes the sample format alone; sample rate and channel layout are the same on both sides.
AVFramePtr AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    AVFramePtr pcm = FrameWithTimesOf(frame, AV_SAMPLE_FMT_S16);
    pcm->sample_rate = frame.sample_rate;
    if (av_channel_layout_copy(&pcm->ch_layout, &frame.ch_layout) < 0) {
        return nullptr;
    }
    // Made from the first frame that needs it and kept, because the resampler carries state from
    // one frame to the next.
    if (!swr_context) {
        SwrContext* resampler = nullptr;
        int result = swr_alloc_set_opts2(&resampler, &pcm->ch_layout, AV_SAMPLE_FMT_S16, frame.sample_rate,
                                         &frame.ch_layout, static_cast<AVSampleFormat>(frame.format),
                                         frame.sample_rate, 0, nullptr);
        if (result >= 0) {
            result = swr_init(resampler);
        }
        if (result < 0) {
            LOG_ERROR(kAvPlayerLog, "Could not convert audio to S16: {}", ErrorText(result));
            swr_free(&resampler);
            return nullptr;
        }
        swr_context.reset(resampler);
    }
    // pcm has no sample memory yet; swr_convert_frame allocates it and sets nb_samples.
    const int result = swr_convert_frame(swr_context.get(), pcm.get(), &frame);
    if (result < 0) {
        LOG_ERROR(kAvPlayerLog, "Could not convert audio to S16: {}", ErrorText(result));
        return nullptr;
    }
    return pcm;
}

// Copies an NV12 picture into memory of its own and fills in the description the game gets.
// video_stream_index must be set, as the time base is read through it.
VideoFrame AvPlayerSource::PrepareVideoFrame(const AVFrame& frame) {
    ASSERT(frame.format == AV_PIX_FMT_NV12);
    VideoFrame video{free_pictures.Pop().value_or(std::vector<u8>{}), {}, 0.0};
    // A recycled picture still holds old pixels. Filling the whole buffer with zeros keeps them
    // out of the areas the copy does not write.
    video.buffer.assign(video_frame_size, 0);
    Videodec::CopyNV12Data(video.buffer.data(), video.buffer.size(), frame);
    const FrameTime time = GetFrameTime(frame, avformat_context->streams[*video_stream_index]->time_base);
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    AvPlayerVideoFrameEx& details = video.info.details.video;
    video.info.timestamp = time.timestamp_ms;
    video.due_ms = time.due_ms;
    // The padding is added to the cropping so that the visible part stays the same. For 854x480,
    // width becomes 864 and pitch 896, and crop_right grows by 896 - 854 = 42, counted from the
    // pitch and not from width; the height is already a multiple of 16.
    details.width = AlignUp(width, 16);
    details.height = AlignUp(height, 16);
    details.aspect_ratio = frame.sample_aspect_ratio.den != 0
                               ? static_cast<f32>(frame.sample_aspect_ratio.num) /
                                     static_cast<f32>(frame.sample_aspect_ratio.den)
                               : 0.0f;
    details.pitch = AlignUp(width, 64);
    details.crop_left = static_cast<u32>(frame.crop_left);
    details.crop_right = static_cast<u32>(frame.crop_right) + (details.pitch - width);
    details.crop_top = static_cast<u32>(frame.crop_top);
    details.crop_bottom = static_cast<u32>(frame.crop_bottom) + (details.height - height);
    details.luma_bit_depth = 8;
    details.chroma_bit_depth = 8;
    if (AvPlayerTraceLevel() != 0) {
        std::printf("AvPlayer trace: %.1f ms decoded %llu\n", AvPlayerTraceMs(),
                    static_cast<unsigned long long>(time.timestamp_ms));
    }
    return video;
}

// The caller must have checked that the samples fit into the buffer, as DeliverAudioFrame does.
// S16 is interleaved, so all channels lie in data[0] and one copy is enough.
Frame AvPlayerSource::PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame) {
    ASSERT(frame.format == AV_SAMPLE_FMT_S16);
    const u16 channels = static_cast<u16>(frame.ch_layout.nb_channels);
    const u32 bytes = static_cast<u32>(frame.nb_samples) * channels * 2;
    std::memcpy(buffer.Address(), frame.data[0], bytes);
    const FrameTime time = GetFrameTime(frame, avformat_context->streams[*audio_stream_index]->time_base);
    Frame audio{std::move(buffer), {}};
    // Read from audio.buffer because `buffer` is null after the move. Moving a GuestBuffer keeps
    // its address, so this pointer stays right when the Frame is moved into the queue.
    audio.info.data = audio.buffer.Address();
    audio.info.timestamp = time.timestamp_ms;
    audio.info.details.audio.channel_count = channels;
    audio.info.details.audio.sample_rate = static_cast<u32>(frame.sample_rate);
    audio.info.details.audio.size = bytes;
    return audio;
}

} // namespace Libraries::AvPlayer
