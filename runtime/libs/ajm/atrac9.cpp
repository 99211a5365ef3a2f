// The ATRAC9 layer over FFmpeg's decoder.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ffmpeg_log.h"
#include "atrac9.h"

namespace {

// Reads the stream's shape from a configuration word, has FFmpeg decode whole ATRAC9 superframes,
// and returns them as 16-bit frames, one per call. The handle carries the state between calls:
// init parses the word and opens the codec, and decode refills the held superframe only once its
// frames have all been handed out. Until init succeeds, codec_info and decode refuse to work.
// Callers reach the functions through the table that atrac9_ffmpeg returns.
constexpr u32 kAtrac9SampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000,
                                        44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
// Samples per frame and channel, as a power of two, by sample-rate index.
constexpr u8 kFrameSamplesLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
// Channels by channel layout index; 0 marks an index no stream uses.
constexpr u8 kChannels[8] = {1, 2, 2, 6, 8, 4, 0, 0};

constexpr int kMaxFrames = 4;
constexpr int kMaxChannels = 8;
// 4 x 256 x 8 = 8192 values: 256 is the largest frame in kFrameSamplesLog2 (2^8), and superframe
// index 3 is rejected, so 4 frames is the most.
constexpr int kMaxSuperframeSamples = kMaxFrames * 256 * kMaxChannels;

} // namespace

struct atrac9_decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    atrac9_codec_info info{};
    bool initialised = false;
    // The decoded superframe, interleaved, and the next frame to hand out.
    int frames_held = 0;
    // When this reaches frames_held nothing is left, so both at 0 also means empty and makes the
    // next decode call read input.
    int next_frame = 0;
    // Has no initialiser, so its values mean something only for frames below frames_held.
    s16 held[kMaxSuperframeSamples];
};

// Works on the word's bytes in memory order. For FE 72 17 E8 the rate index is 7 (48000 Hz, 256
// samples), the layout is 1 (2 channels), a frame has (0x17 << 3 | 7) + 1 = 192 bytes, and
// superframe index 1 gives 2 frames in 384 bytes. A rejected word leaves info untouched.
bool atrac9_parse_config(u32 config_word, atrac9_codec_info* info) {
    u8 b[4];
    std::memcpy(b, &config_word, 4);
    const u32 rate_index = b[1] >> 4;
    const u32 layout = (b[1] >> 1) & 7;
    const u32 frame_bytes = (u32{b[2]} << 3 | b[3] >> 5) + 1;
    const u32 superframe_index = (b[3] >> 3) & 3;
    if (b[0] != 0xFE || (b[1] & 1) != 0 || kChannels[layout] == 0 || superframe_index == 3) {
        return false;
    }
    *info = {};
    info->channels = kChannels[layout];
    info->channel_config = layout;
    info->sample_rate = kAtrac9SampleRates[rate_index];
    info->frames_per_superframe = 1u << superframe_index;
    info->superframe_size = frame_bytes << superframe_index;
    info->frame_samples = 1u << kFrameSamplesLog2[rate_index];
    std::memcpy(info->config, b, 4);
    return true;
}

namespace {

// Works on a handle that is empty, half built or already closed, because FFmpeg's free calls
// accept null pointers and set them back to null. The handle itself survives and can be
// initialised again.
void close_codec(atrac9_decoder* d) {
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->context);
    d->initialised = false;
    d->frames_held = d->next_frame = 0;
}

atrac9_decoder* ffmpeg_get_handle() { return new (std::nothrow) atrac9_decoder; }

void ffmpeg_release(atrac9_decoder* d) {
    if (d != nullptr) {
        close_codec(d);
        delete d;
    }
}

int ffmpeg_init(atrac9_decoder* d, u32 config_word) {
    if (d == nullptr) {
        return atrac9_not_initialised;
    }
    // Comes before the word is parsed, so even a rejected word ends the previous stream and drops
    // its held frames.
    close_codec(d);
    atrac9_codec_info info;
    if (!atrac9_parse_config(config_word, &info)) {
        return atrac9_bad_config;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (codec == nullptr) {
        return atrac9_bad_config;
    }
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr) {
        close_codec(d);
        return atrac9_no_memory;
    }
    // The decoder's set-up record: a little-endian version, then the
    // configuration bytes; one packet is one superframe.
    constexpr int kExtraBytes = 12;
    // The context takes ownership and avcodec_free_context frees this block, so it has to come
    // from FFmpeg's allocator. FFmpeg also requires the zeroed padding behind extradata.
    auto* extra = static_cast<u8*>(av_mallocz(kExtraBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra == nullptr) {
        close_codec(d);
        return atrac9_no_memory;
    }
    // The zeroed block already supplies the other three bytes of the version and the last four of
    // the record.
    extra[0] = 2;
    std::memcpy(extra + 4, info.config, 4);
    d->context->extradata = extra;
    d->context->extradata_size = kExtraBytes;
    d->context->block_align = static_cast<int>(info.superframe_size);
    ffmpeg_log_install();
    // Extradata and block_align must be in place by now, since the decoder reads its set-up while
    // opening. A channel count that differs from the parsed one is refused because every later
    // size is computed from info.channels.
    if (avcodec_open2(d->context, codec, nullptr) < 0 ||
        d->context->ch_layout.nb_channels != static_cast<int>(info.channels)) {
        close_codec(d);
        return atrac9_bad_config;
    }
    // Stored only after everything has succeeded, so an initialised handle has an open context and
    // matching info.
    d->info = info;
    d->initialised = true;
    return atrac9_ok;
}

int ffmpeg_codec_info(atrac9_decoder* d, atrac9_codec_info* info) {
    if (d == nullptr || !d->initialised) {
        return atrac9_not_initialised;
    }
    *info = d->info;
    return atrac9_ok;
}

s16 to_s16(float v) {
    const float scaled = std::nearbyint(v * 32768.0f);
    return static_cast<s16>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Decodes the superframe at input into held.
int decode_superframe(atrac9_decoder* d, const u8* input, std::size_t input_size) {
    const atrac9_codec_info& info = d->info;
    // The whole superframe must be readable at its first frame, although that call reports only
    // one frame's share as used. Bytes beyond it are ignored.
    if (input_size < info.superframe_size) {
        return atrac9_short_input;
    }
    // FFmpeg copies a packet it does not own into a padded buffer of its
    // own, so its bit reader never reads past the game's bytes.
    d->packet->data = const_cast<u8*>(input);
    d->packet->size = static_cast<int>(info.superframe_size);
    const int sent = avcodec_send_packet(d->context, d->packet);
    // The packet is reused, so it must not keep a pointer to input that belongs to the caller.
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (sent < 0) {
        avcodec_flush_buffers(d->context);
        return atrac9_bad_frame;
    }
    const int got = avcodec_receive_frame(d->context, d->frame);
    // One packet gives one frame; whatever else is pending belongs to no
    // later call.
    avcodec_flush_buffers(d->context);
    // Tested after the flush, so a failed superframe leaves nothing behind in the codec either. A
    // frame already received keeps its own reference and is unaffected by the flush.
    if (got < 0) {
        return atrac9_bad_frame;
    }
    AVFrame* f = d->frame;
    const int channels = static_cast<int>(info.channels);
    const int samples = static_cast<int>(info.frame_samples * info.frames_per_superframe);
    // Checked before anything is written: the copy below trusts these counts for both the source
    // planes and held.
    const bool ok = f->ch_layout.nb_channels == channels && f->nb_samples == samples &&
                    samples * channels <= kMaxSuperframeSamples &&
                    (f->format == AV_SAMPLE_FMT_FLTP || f->format == AV_SAMPLE_FMT_FLT);
    if (ok) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < samples; ++i) {
                const auto* src = reinterpret_cast<const float*>(
                    f->format == AV_SAMPLE_FMT_FLTP ? f->extended_data[c] : f->extended_data[0]);
                // Planar data has one plane per channel, packed data has everything in plane 0.
                // Either way, sample 3 of channel 1 in stereo lands at held[7].
                const float v = f->format == AV_SAMPLE_FMT_FLTP ? src[i] : src[i * channels + c];
                d->held[i * channels + c] = to_s16(v);
            }
        }
        // Set only once held is filled. After a failure the count stays 0, and the next call
        // decodes from the input it is given.
        d->frames_held = static_cast<int>(info.frames_per_superframe);
        d->next_frame = 0;
    }
    av_frame_unref(f);
    return ok ? atrac9_ok : atrac9_bad_frame;
}

// Input is read only when a new superframe is needed; for its remaining frames input and
// input_size are ignored. On an error neither samples nor bytes_used is written.
int ffmpeg_decode(atrac9_decoder* d, const u8* input, std::size_t input_size, s16* samples, u32* bytes_used) {
    if (d == nullptr || !d->initialised) {
        return atrac9_not_initialised;
    }
    if (d->next_frame >= d->frames_held) {
        d->frames_held = d->next_frame = 0;
        if (const int error = decode_superframe(d, input, input_size)) {
            return error;
        }
    }
    const atrac9_codec_info& info = d->info;
    const std::size_t frame_values = std::size_t{info.frame_samples} * info.channels;
    // With 256 stereo samples a frame is 512 values, so frame 1 starts at held[512]. The caller's
    // buffer needs room for one frame, at most 256 x 8 = 2048 values.
    std::memcpy(samples, d->held + d->next_frame * frame_values, frame_values * sizeof(s16));
    // The superframe's bytes, shared out so that its frames together use
    // all of them.
    const u64 size = info.superframe_size, count = info.frames_per_superframe;
    // For 384 bytes in 2 frames, frame 0 accounts for 384 x 1 / 2 - 0 = 192 and frame 1 for 384 -
    // 192 = 192.
    const u64 i = static_cast<u64>(d->next_frame);
    *bytes_used = static_cast<u32>(size * (i + 1) / count - size * i / count);
    ++d->next_frame;
    return atrac9_ok;
}

// Filled by position, so the order must follow the members of atrac9_layer.
const atrac9_layer kFfmpegLayer{ffmpeg_get_handle, ffmpeg_init, ffmpeg_codec_info, ffmpeg_decode, ffmpeg_release};

} // namespace

const atrac9_layer& atrac9_ffmpeg() { return kFfmpegLayer; }
