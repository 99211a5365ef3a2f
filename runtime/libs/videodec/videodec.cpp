#include "videodec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg_log.h"
#include "kwgpu.h"

namespace {

constexpr std::size_t kProbeBytes = 64 * 1024;

struct videodec_decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* converted = nullptr;
    SwsContext* scaler = nullptr;
    // The largest picture the configuration allows, in pixels of a frame
    // padded to 64 x 16.
    u64 max_pixels = 0;
    // The stream's parameter sets as the parser reads them from the start of
    // each access unit (copied, with FFmpeg's padding), so that a stream
    // larger than the limit is refused before the decoder sizes its tables
    // and frames for it.
    AVCodecParserContext* parser = nullptr;
    AVCodecContext* parser_context = nullptr;
    u8 probe[kProbeBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {};
};

namespace code = videodec_error;

constexpr u64 kConfigSize = 40;
constexpr u64 kResourcesSize = 56;
constexpr u64 kControlSize = 24;
constexpr u64 kBufferSize = 24;
constexpr u64 kPictureInfoSize = 112;
constexpr u64 kMaxInput = 0x7FFFFFFF;

std::atomic<u64> decoders_created{0};
std::atomic<u64> pictures_delivered{0};

constexpr u64 round_up(u64 value, u64 step) { return (value + step - 1) / step * step; }

void free_decoder(videodec_decoder* d) {
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    av_frame_free(&d->converted);
    sws_freeContext(d->scaler);
    av_parser_close(d->parser);
    avcodec_free_context(&d->parser_context);
    delete d;
}

// The decoders the game holds, by tagged id: slot index + 1 in the low 32
// bits, the slot's generation in the high 32. A slot's mutex guards it and
// is held while its decoder is in use, so a delete waits for a decode on
// another thread. Creates take the table lock first, then a slot's mutex.
constexpr u32 kDecoderSlots = 32;
struct decoder_slot {
    std::mutex mutex;
    videodec_decoder* decoder = nullptr;
    u32 generation = 0;
};
std::mutex table_lock;
decoder_slot decoder_table[kDecoderSlots];

u64 tag_of(u32 index, u32 generation) { return static_cast<u64>(generation) << 32 | (index + 1); }

// A live id's slot with its mutex held, or no slot.
struct held_decoder {
    std::unique_lock<std::mutex> hold;
    decoder_slot* slot = nullptr;
    videodec_decoder* get() const { return slot ? slot->decoder : nullptr; }
};

held_decoder find_decoder(u64 id) {
    held_decoder found;
    const u64 index = (id & 0xFFFFFFFFu) - 1;
    if (id == 0 || index >= kDecoderSlots) {
        return found;
    }
    decoder_slot& slot = decoder_table[index];
    std::unique_lock hold(slot.mutex);
    if (!slot.decoder || slot.generation != static_cast<u32>(id >> 32)) {
        return found;
    }
    found.hold = std::move(hold);
    found.slot = &slot;
    return found;
}

// The checks of a control record, in order.
console_code check_control(const videodec_control* control, held_decoder& held) {
    if (!control) {
        return code::null_record;
    }
    if (control->size != kControlSize) {
        return code::bad_size;
    }
    held = find_decoder(control->decoder);
    return held.get() ? kConsoleOk : code::no_decoder;
}

// The checks every decode and flush make of their records, in order.
console_code check_records(const videodec_control* control, const videodec_picture_buffer* buffer,
                           const videodec_picture_info* out, held_decoder& held) {
    if (!control || !buffer || !out) {
        return code::null_record;
    }
    if (control->size != kControlSize || buffer->size != kBufferSize || out->size != kPictureInfoSize) {
        return code::bad_size;
    }
    held = find_decoder(control->decoder);
    if (!held.get()) {
        return code::no_decoder;
    }
    if (!buffer->address) {
        return code::no_buffer;
    }
    return kConsoleOk;
}

// A fresh parser: a new stream's parameter sets start from nothing.
bool reset_parser(videodec_decoder& d) {
    av_parser_close(d.parser);
    d.parser = av_parser_init(AV_CODEC_ID_H264);
    if (d.parser) {
        d.parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    return d.parser != nullptr;
}

// False when the access unit's picture is larger than the limit.
bool within_limit(videodec_decoder& d, const u8* data, u64 size) {
    const std::size_t n = static_cast<std::size_t>(std::min<u64>(size, kProbeBytes));
    std::memcpy(d.probe, data, n);
    std::memset(d.probe + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    u8* out = nullptr;
    int out_size = 0;
    av_parser_parse2(d.parser, d.parser_context, &out, &out_size, d.probe, static_cast<int>(n), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    const int w = d.parser->coded_width, h = d.parser->coded_height;
    return w <= 0 || h <= 0 || round_up(static_cast<u64>(w), 64) * round_up(static_cast<u64>(h), 16) <= d.max_pixels;
}

// The picture limit of a configuration: its maximum size when it gives
// both, else the size the resource query assumes for its profile value.
u64 picture_limit(const videodec_config& config) {
    u64 width = 0, height = 0;
    if (config.max_width > 0 && config.max_height > 0) {
        width = static_cast<u64>(config.max_width);
        height = static_cast<u64>(config.max_height);
    } else if (config.profile <= 149) {
        width = 1920;
        height = 1088;
    } else {
        width = 3840;
        height = 2160;
    }
    return round_up(width, 64) * round_up(height, 16);
}

// The frame in NV12, converted through the cached scaler when it is not.
const AVFrame* as_nv12(videodec_decoder& d) {
    const AVFrame* f = d.frame;
    if (f->format == AV_PIX_FMT_NV12) {
        return f;
    }
    AVFrame* c = d.converted;
    if (c->width != f->width || c->height != f->height || c->format != AV_PIX_FMT_NV12) {
        av_frame_unref(c);
        c->format = AV_PIX_FMT_NV12;
        c->width = f->width;
        c->height = f->height;
        if (av_frame_get_buffer(c, 0) < 0) {
            av_frame_unref(c);
            return nullptr;
        }
    } else if (av_frame_make_writable(c) < 0) {
        return nullptr;
    }
    d.scaler = sws_getCachedContext(d.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                    f->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!d.scaler || sws_scale(d.scaler, f->data, f->linesize, 0, f->height, c->data, c->linesize) != f->height) {
        return nullptr;
    }
    return c;
}

// One picture out of the decoder, if it has one, laid out in the game's
// buffer: rows past the picture repeat its last row, so that the padded
// height samples like the picture's edge.
console_code receive_picture(videodec_decoder& d, const videodec_picture_buffer& buffer, videodec_picture_info& out) {
    const int received = avcodec_receive_frame(d.context, d.frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        return kConsoleOk;
    }
    if (received < 0) {
        return code::failed;
    }
    const AVFrame* f = d.frame->width > 0 && d.frame->height > 0 &&
                               round_up(static_cast<u64>(d.frame->width), 64) *
                                       round_up(static_cast<u64>(d.frame->height), 16) <=
                                   d.max_pixels
                           ? as_nv12(d)
                           : nullptr;
    if (!f || f->width <= 0 || f->height <= 0) {
        av_frame_unref(d.frame);
        return code::failed;
    }
    const u64 w = static_cast<u64>(f->width), h = static_cast<u64>(f->height);
    const u64 pitch = round_up(w, 64), rounded_height = round_up(h, 16);
    if (buffer.bytes < rounded_height * pitch * 3 / 2) {
        av_frame_unref(d.frame);
        return code::buffer_too_small;
    }
    // A chroma row holds a pair of samples for every two pixels, and an odd
    // height has one chroma row more than half of it.
    const u64 chroma_width = round_up(w, 2), chroma_rows = (h + 1) / 2;
    u8* const luma = buffer.address;
    u8* const chroma = buffer.address + rounded_height * pitch;
    for (u64 y = 0; y < rounded_height; ++y) {
        const u64 from = std::min(y, h - 1);
        std::memcpy(luma + y * pitch, f->data[0] + from * static_cast<u64>(f->linesize[0]), w);
        if (y < rounded_height / 2) {
            const u64 chroma_from = std::min(y, chroma_rows - 1);
            std::memcpy(chroma + y * pitch, f->data[1] + chroma_from * static_cast<u64>(f->linesize[1]),
                        chroma_width);
        }
    }

    out.has_picture = 1;
    out.width = static_cast<u32>(round_up(w, 16));
    out.pitch = static_cast<u32>(pitch);
    out.height = static_cast<u32>(rounded_height);
    out.reserved0 = 0;
    out.presentation_time = static_cast<u64>(d.frame->pts);
    out.user_value = static_cast<u64>(reinterpret_cast<std::uintptr_t>(d.frame->opaque));
    std::memset(out.extra, 0, sizeof out.extra);
    out.extra[62 - 48] = static_cast<u8>(d.frame->color_primaries);
    const u32 pitch_pad = static_cast<u32>(pitch - w), height_pad = static_cast<u32>(rounded_height - h);
    std::memcpy(out.extra + (72 - 48), &pitch_pad, sizeof pitch_pad);
    std::memcpy(out.extra + (80 - 48), &height_pad, sizeof height_pad);
    av_frame_unref(d.frame);
    pictures_delivered.fetch_add(1, std::memory_order_relaxed);
    kwgpu_movie_picture();
    return kConsoleOk;
}

} // namespace

extern "C" console_code videodec_query(const videodec_config* config, videodec_resources* out) {
    if (!config || !out) {
        return code::null_record;
    }
    if (config->size != kConfigSize || out->size != kResourcesSize) {
        return code::bad_size;
    }
    u64 frame_size;
    if (config->max_width > 0 && config->max_height > 0) {
        frame_size = round_up(static_cast<u64>(config->max_width), 256) *
                         round_up(static_cast<u64>(config->max_height), 16) * 3 / 2 +
                     0x4000;
    } else {
        frame_size = config->profile <= 149 ? 0x334000 : 0xBE1800;
    }
    const u64 frames = config->reference_frames > 0 ? static_cast<u64>(config->reference_frames) + 2 : 10;
    out->cpu_memory = 0x1000000;
    out->cpu_gpu_memory = 0;
    out->memory_size = frame_size * frames + 0x800000;
    out->reserved = 0;
    out->frame_size = frame_size;
    out->alignment = 256;
    return kConsoleOk;
}

extern "C" console_code videodec_create(const videodec_config* config, const videodec_resources* resources,
                                        videodec_control* out) {
    if (!config || !resources || !out) {
        return code::null_record;
    }
    if (config->size != kConfigSize || resources->size != kResourcesSize) {
        return code::bad_size;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    auto* d = new (std::nothrow) videodec_decoder;
    if (!d) {
        return code::failed;
    }
    d->context = codec ? avcodec_alloc_context3(codec) : nullptr;
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->converted = av_frame_alloc();
    d->parser_context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!d->context || !d->packet || !d->frame || !d->converted || !d->parser_context || !reset_parser(*d)) {
        free_decoder(d);
        return code::failed;
    }
    // Each packet's opaque value (the game's user value) travels to the
    // frame decoded from it, through the decoder's reordering.
    d->context->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    // A stream larger than the configuration is refused before FFmpeg
    // allocates its frames.
    d->max_pixels = picture_limit(*config);
    d->context->max_pixels = static_cast<s64>(d->max_pixels);
    ffmpeg_log_install();
    if (avcodec_open2(d->context, codec, nullptr) < 0) {
        free_decoder(d);
        return code::failed;
    }
    u64 id = 0;
    {
        const std::lock_guard table(table_lock);
        for (u32 i = 0; i < kDecoderSlots && id == 0; ++i) {
            decoder_slot& slot = decoder_table[i];
            const std::lock_guard hold(slot.mutex);
            if (!slot.decoder) {
                slot.decoder = d;
                slot.generation += 1;
                id = tag_of(i, slot.generation);
            }
        }
    }
    if (id == 0) {
        free_decoder(d);
        return code::failed;
    }
    out->size = kControlSize;
    out->decoder = id;
    out->version = 1;
    decoders_created.fetch_add(1, std::memory_order_relaxed);
    return kConsoleOk;
}

extern "C" console_code videodec_decode(videodec_control* control, const videodec_input* input,
                                        const videodec_picture_buffer* buffer, videodec_picture_info* out) {
    if (!input) {
        return code::null_record;
    }
    held_decoder held;
    if (const console_code checked = check_records(control, buffer, out, held)) {
        return checked;
    }
    out->has_picture = 0;
    if (!input->data) {
        return code::no_input_data;
    }
    if (input->bytes == 0 || input->bytes > kMaxInput) {
        return code::bad_input_size;
    }
    videodec_decoder& d = *held.get();
    if (!within_limit(d, input->data, input->bytes)) {
        return code::failed;
    }
    AVPacket* p = d.packet;
    // The packet borrows the game's bytes; sending it copies them.
    p->data = const_cast<u8*>(input->data);
    p->size = static_cast<int>(input->bytes);
    p->pts = static_cast<s64>(input->presentation_time);
    p->dts = static_cast<s64>(input->decode_time);
    p->opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(input->user_value));
    int sent = avcodec_send_packet(d.context, p);
    if (sent == AVERROR_EOF) {
        // The stream was drained by a flush: this unit starts a new one.
        avcodec_flush_buffers(d.context);
        sent = avcodec_send_packet(d.context, p);
    }
    p->data = nullptr;
    p->size = 0;
    if (sent < 0) {
        return code::failed;
    }
    return receive_picture(d, *buffer, *out);
}

extern "C" console_code videodec_flush(videodec_control* control, const videodec_picture_buffer* buffer,
                                       videodec_picture_info* out) {
    held_decoder held;
    if (const console_code checked = check_records(control, buffer, out, held)) {
        return checked;
    }
    out->has_picture = 0;
    videodec_decoder& d = *held.get();
    // Draining twice is refused with the end of the stream: the pictures
    // still held come out one per call either way.
    const int sent = avcodec_send_packet(d.context, nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
        return code::failed;
    }
    return receive_picture(d, *buffer, *out);
}

extern "C" console_code videodec_reset(videodec_control* control) {
    held_decoder held;
    if (const console_code checked = check_control(control, held)) {
        return checked;
    }
    avcodec_flush_buffers(held.get()->context);
    return reset_parser(*held.get()) ? kConsoleOk : code::failed;
}

extern "C" console_code videodec_delete(videodec_control* control) {
    held_decoder held;
    if (const console_code checked = check_control(control, held)) {
        return checked;
    }
    videodec_decoder* d = held.get();
    held.slot->decoder = nullptr;
    held.hold.unlock();
    free_decoder(d);
    control->decoder = 0;
    return kConsoleOk;
}

extern "C" void runtime_videodec_report() {
    std::printf("Runtime: video decoders=%llu, pictures=%llu\n",
                static_cast<unsigned long long>(decoders_created.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(pictures_delivered.load(std::memory_order_relaxed)));
}
