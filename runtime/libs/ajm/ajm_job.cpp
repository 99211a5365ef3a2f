// One job of a batch on its instance: reset, control data, the frame loop
// of either codec with the gapless window, and the sideband blocks.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "ajm_state.h"

namespace {

// The job's output buffers, filled in order; what does not fit after the
// last is dropped.
struct output_cursor {
    const ajm_job_buffer* buffers;
    std::size_t count;
    std::size_t index = 0;
    u64 used = 0; // in the current buffer
    u64 written = 0;
    u64 total = 0;

    u64 left() const { return total - written; }

    // Spreads the bytes over the buffers in order. With buffers of 4 and 8 bytes, a write of 6
    // puts 4 in the first and 2 in the second, leaving index at 1 and used at 2 for the next
    // write.
    void write(const void* bytes, u64 length) {
        const auto* src = static_cast<const u8*>(bytes);
        while (length > 0 && index < count) {
            const ajm_job_buffer& b = buffers[index];
            const u64 room = b.size - used;
            const u64 n = std::min(room, length);
            if (n > 0) {
                std::memcpy(b.address + used, src, n);
                src += n;
                length -= n;
                used += n;
                written += n;
            }
            // This also steps over a buffer of size 0, where n is 0; without it the loop would
            // never end.
            if (used == b.size) {
                ++index;
                used = 0;
            }
        }
    }
};

// What a job carries from step to step.
struct job_run_state {
    u32 result = 0;
    s32 internal = 0;
    const u8* input = nullptr;
    u64 input_size = 0;
    u64 input_at = 0;
    output_cursor out;
    u32 frames = 0;

    u64 input_left() const { return input_size - input_at; }
};

u32 bytes_per_sample(const ajm_instance& in) { return in.sample_format == ajm_s16 ? 2 : 4; }

// Samples of a frame of n that the window lets out, before the output room.
u32 window_samples(const ajm_instance& in, u32 n) {
    // The skip comes off first, then the gapless limit applies: n 1024 with 200 to skip and 500
    // remaining gives 824, then 500. No counter moves here, so decode_frames can ask before it
    // decodes.
    u32 out = n - std::min<u32>(in.skip_remaining, n);
    if (in.gapless_total != 0) {
        out = std::min(out, in.gapless_remaining);
    }
    return out;
}

// Stores frames of samples (interleaved, or planar by channel) in the
// instance's format and writes them out.
template <typename Sample>
void store(const ajm_instance& in, output_cursor& out, const Sample* from, u32 count, u32 channels, bool planar) {
    // The largest frame: 1152 samples of 2 channels, or 2048 ATRAC9 values.
    constexpr std::size_t kMax = 2304;
    // Room for 2304 values at the widest format, 4 bytes each; count times channels must not
    // exceed that.
    alignas(8) u8 converted[kMax * 4];
    const u32 values = count * channels;
    const u32 bytes = bytes_per_sample(in);
    for (u32 f = 0; f < count; ++f) {
        for (u32 k = 0; k < channels; ++k) {
            // Planar output puts each channel's count samples in one run. Sample 3 of channel 1
            // lands at 259 when count is 256, but at 7 when interleaved stereo. The source is read
            // as interleaved in both cases.
            const std::size_t at = planar ? f + std::size_t{k} * count : std::size_t{f} * channels + k;
            const Sample v = from[std::size_t{f} * channels + k];
            u8* dst = converted + at * bytes;
            if constexpr (std::is_same_v<Sample, float>) {
                // Clamping comes before the integer conversions, since converting a float outside
                // the target's range is undefined.
                const float c = std::clamp(v, -1.0f, 1.0f);
                if (in.sample_format == ajm_s16) {
                    const s16 s = static_cast<s16>(c * 32767.0f);
                    std::memcpy(dst, &s, 2);
                } else if (in.sample_format == ajm_s32) {
                    // The scaling is done in double because a float cannot hold 2147483647 and
                    // would round it up to 2147483648, which overflows s32 at full scale.
                    const s32 s = static_cast<s32>(static_cast<double>(c) * 2147483647.0);
                    std::memcpy(dst, &s, 4);
                } else {
                    std::memcpy(dst, &c, 4);
                }
            } else {
                if (in.sample_format == ajm_s16) {
                    std::memcpy(dst, &v, 2);
                } else if (in.sample_format == ajm_s32) {
                    // The 16 bits move to the top half, so -1 becomes -65536. The shift is done
                    // unsigned to avoid shifting a negative value.
                    const s32 s = static_cast<s32>(static_cast<u32>(static_cast<s32>(v)) << 16);
                    std::memcpy(dst, &s, 4);
                } else {
                    // Maps -32768 to exactly -1.0, and 32767 to just under 1.0.
                    const float f32 = static_cast<float>(v) * (1.0f / 32768.0f);
                    std::memcpy(dst, &f32, 4);
                }
            }
        }
    }
    out.write(converted, u64{values} * bytes);
}

// The output of a frame of n decoded samples: what the window and the room
// allow, with skip and window counters moved on. Gives the first sample.
u32 take_window(ajm_instance& in, const job_run_state& job, u32 n, u32* first) {
    // The skip may span several frames: with 1500 left and frames of 1024, the first frame gives
    // nothing and the second starts at sample 476. The skip counter moves here, while
    // gapless_remaining moves in close_window once the output count is final.
    const u32 skip = std::min<u32>(in.skip_remaining, n);
    in.skip_remaining = static_cast<u16>(in.skip_remaining - skip);
    u32 out = n - skip;
    if (in.gapless_total != 0) {
        out = std::min(out, in.gapless_remaining);
    }
    const u64 frame_bytes = u64{in.info.channels} * bytes_per_sample(in);
    if (frame_bytes != 0) {
        // Rounds down to whole samples across all channels: 10 bytes left in 16-bit stereo, at 4
        // bytes each, allow 2.
        out = static_cast<u32>(std::min<u64>(out, job.out.left() / frame_bytes));
    }
    *first = skip;
    return out;
}

// Counts as dropped what was decoded but not let out, both the skip at the front and the cut at
// the end: n 1024 with out 500 adds 524. The subtraction cannot go below zero because take_window
// has already limited out to gapless_remaining.
void close_window(ajm_instance& in, u32 n, u32 out) {
    in.samples_dropped = static_cast<u16>(in.samples_dropped + (n - out));
    if (in.gapless_total != 0) {
        in.gapless_remaining -= out;
    }
}

// One MP3 frame of frame_bytes at the input: 0 or the frame-failed result.
u32 mp3_frame(ajm_state& s, ajm_instance& in, job_run_state& job, u32* written) {
    float samples[1152 * 2];
    int channels = 0;
    const int n = runtime_mp3_decode(in.mp3, job.input + job.input_at, in.frame_bytes, samples, 1152, &channels);
    // The frame is consumed before its result is checked, so a frame that fails to decode is not
    // tried again. The next pass of decode_frames parses a new header and sets frame_bytes afresh.
    job.input_at += in.frame_bytes;
    in.frame_bytes = 0;
    // The channel count must match the parsed header, because the output room and the sample sizes
    // were worked out from in.info.
    if (n < 0 || static_cast<u32>(channels) != in.info.channels) {
        job.internal = -1;
        return kAjmResultFrameFailed;
    }
    ++s.frames_decoded;
    u32 first = 0;
    const u32 out = take_window(in, job, static_cast<u32>(n), &first);
    store(in, job.out, samples + std::size_t{first} * channels, out, static_cast<u32>(channels), false);
    close_window(in, static_cast<u32>(n), out);
    *written = out;
    return 0;
}

// Decodes one ATRAC9 frame at the input into samples, moving the input and
// the superframe's bytes on.
int at9_decode_one(ajm_state& s, ajm_instance& in, job_run_state& job, s16* samples) {
    u32 used = 0;
    const int error =
        ajm_atrac9(s).decode(in.at9_handle, job.input + job.input_at, job.input_left(), samples, &used);
    // On an error neither the input position nor the superframe's byte count has moved.
    if (error != 0) {
        return error;
    }
    // A layer never accounts for more than it was given.
    used = static_cast<u32>(std::min<u64>(used, job.input_left()));
    job.input_at += used;
    // Limited to what is left, so the unsigned count stops at 0 and does not wrap.
    in.frame_bytes -= std::min(used, in.frame_bytes);
    ++s.frames_decoded;
    return 0;
}

// Skips whatever bytes of the superframe its frames did not use, so that the next one starts on
// its boundary. The skip is limited to the input present, and the frame and byte counts start over
// for the new superframe.
void superframe_end(ajm_instance& in, job_run_state& job) {
    job.input_at += std::min<u64>(in.frame_bytes, job.input_left());
    in.superframe_frames = 0;
    in.frame_bytes = in.info.superframe_size;
}

u32 at9_frame(ajm_state& s, ajm_instance& in, job_run_state& job, u32* written) {
    const u32 channels = in.info.channels, n = in.info.frame_samples;
    // Checked before decoding because the sample array below has a fixed size and the frame size
    // comes from the codec's own information.
    if (u64{channels} * n > kAtrac9MaxFrameSamples || in.at9_handle == nullptr) {
        return kAjmResultFrameFailed;
    }
    s16 samples[kAtrac9MaxFrameSamples];
    if (const int error = at9_decode_one(s, in, job, samples)) {
        job.internal = error;
        return kAjmResultFrameFailed;
    }
    u32 first = 0;
    const u32 out = take_window(in, job, n, &first);
    store(in, job.out, samples + std::size_t{first} * channels, out, channels, (in.codec_flags & 0x100) != 0);
    close_window(in, n, out);
    ++in.superframe_frames;
    *written = out;
    // At least 1, so the remainder below never divides by zero.
    const u32 per = std::max<u32>(in.info.frames_per_superframe, 1);
    if (in.superframe_frames % per != 0) {
        // Inside a superframe the position is kept in the instance, and the next call goes on from
        // there. With 4 frames per superframe, frames 1 to 3 return here and the fourth reaches
        // superframe_end.
        if (in.gapless_total == 0 || in.gapless_remaining != 0) {
            return 0;
        }
        // The stream has ended inside this superframe: its other frames
        // are decoded for their bytes only.
        while (in.superframe_frames % per != 0 && job.input_left() > 0) {
            if (at9_decode_one(s, in, job, samples) != 0) {
                // An error here does not fail the job: the wanted samples are already written, and
                // superframe_end steps over the remaining bytes.
                break;
            }
            ++in.superframe_frames;
        }
    }
    superframe_end(in, job);
    return 0;
}

// Takes a RIFF header at the input: its "fmt " configuration, its "fact"
// stream length and skip, and the input moved to the "data" chunk.
void riff_walk(ajm_state& s, ajm_instance& in, job_run_state& job) {
    const u8* p = job.input + job.input_at;
    const u64 size = job.input_left();
    u64 at = 0;
    // 20 bytes are the 12-byte RIFF header plus one 8-byte chunk header. With less there is no
    // chunk to read, so only the header, or what there is of it, is passed over.
    if (size < 20) {
        at = std::min<u64>(12, size);
    } else {
        at = 12;
        for (;;) {
            if (size - at < 8) {
                break;
            }
            const u8* chunk = p + at;
            // Held in 64 bits so that adding a chunk length near 4 GiB to the offset does not
            // wrap.
            const u64 length = ajm_load<u32>(chunk + 4);
            const u64 data = at + 8;
            if (std::memcmp(chunk, "data", 4) == 0) {
                // Leaves the input on the first byte after the chunk header, where the ATRAC9
                // frames begin.
                at = data;
                break;
            }
            // 60 bytes are the chunk header and 52 of payload, which covers the 4 configuration
            // bytes at payload offset 44. The decoder is initialised anew from them at once, so
            // the frames that follow use this stream's sizes.
            if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 52 && size - at >= 60) {
                in.at9_config = ajm_load<u32>(p + data + 44);
                at9_reset(s, in);
            } else if (std::memcmp(chunk, "fact", 4) == 0 && length >= 12 && size - at >= 20) {
                // The total and remaining counts start equal, as do the two skip values, which
                // opens a fresh window for this stream.
                in.gapless_total = in.gapless_remaining = ajm_load<u32>(p + data);
                in.gapless_skip = in.skip_remaining = static_cast<u16>(ajm_load<u32>(p + data + 4));
                in.samples_dropped = 0;
            }
            // A chunk claiming more bytes than remain ends the header there.
            at = std::min(data + length, size);
        }
    }
    job.input_at += at;
    in.samples_output = 0;
}

// Reads the control data in a fixed order: format, gapless, resample, initialise. The cursor moves
// past a block only after checking that it fits, so remain cannot wrap. A rejected gapless value
// is noted in run.result, which decode_frames looks at before it decodes anything.
void apply_control(ajm_state& s, ajm_instance& in, const ajm_job& job, job_run_state& run) {
    if (job.control == nullptr || job.control_size == 0) {
        return;
    }
    const u8* p = job.control;
    const u32 size = job.control_size;
    u32 at = 0;
    const auto remain = [&] { return size - at; };
    if ((job.flags & kAjmFlagFormat) && remain() >= 24) {
        // The format block is passed over; its values are not used.
        at += 24;
    }
    if (job.flags & kAjmFlagGapless) {
        if (remain() < 8) {
            if (job.flags & kAjmFlagResample) {
                return;
            }
        } else {
            const u32 total = ajm_load<u32>(p + at);
            const u16 skip = ajm_load<u16>(p + at + 4);
            // New limits count from the start of the stream, so what has already been let out is
            // taken off. With 1000 total and 400 remaining, 600 are produced: a new total of 1500
            // leaves 900, and one of 500 is rejected.
            const u32 produced = in.gapless_total - in.gapless_remaining;
            const u32 skipped = static_cast<u16>(in.gapless_skip - in.skip_remaining);
            if (total != 0) {
                if (total >= produced) {
                    in.gapless_total = total;
                    in.gapless_remaining = total - produced;
                } else {
                    run.result = kAjmResultRejected;
                }
            } else if (skip == 0) {
                // Two zeros ask for no window at all, which is accepted only while nothing has
                // been produced. A zero total with a nonzero skip leaves the total as it was.
                if (produced != 0) {
                    run.result = kAjmResultRejected;
                } else {
                    in.gapless_total = in.gapless_remaining = 0;
                }
            }
            // A nonzero total with a zero skip changes the total alone. Otherwise the skip already
            // done is deducted: after 200 of 300 are skipped, a new skip of 500 leaves 300, and
            // one of 100 is rejected.
            if (skip != 0 || (total == 0 && skip == 0)) {
                if (skip >= skipped) {
                    in.gapless_skip = skip;
                    in.skip_remaining = static_cast<u16>(skip - skipped);
                } else {
                    run.result = kAjmResultRejected;
                }
            }
            at += 8;
        }
    }
    if ((job.flags & kAjmFlagResample) && remain() >= 8) {
        at += 8;
    }
    if ((job.flags & kAjmFlagInitialise) && remain() >= 8 && in.codec == kAjmCodecAtrac9) {
        in.at9_config = ajm_load<u32>(p + at);
        // The reset leaves the gapless fields alone, so the values set above hold for the newly
        // initialised decoder.
        at9_reset(s, in);
    }
}

// The frame loop over the gathered input.
void decode_frames(ajm_state& s, ajm_instance& in, const ajm_job& job, job_run_state& run) {
    for (;;) {
        // A looping instance opens its window again, skip included, before anything is decoded, so
        // the next frame counts as the start of the stream.
        if (in.gapless_loop && in.gapless_total != 0 && in.gapless_remaining == 0) {
            in.gapless_remaining = in.gapless_total;
            in.skip_remaining = in.gapless_skip;
            in.samples_output = 0;
            in.samples_dropped = 0;
        }
        if (in.codec == kAjmCodecAtrac9 && (in.codec_flags & 1) && run.input_left() >= 4 &&
            std::memcmp(run.input + run.input_at, "RIFF", 4) == 0) {
            riff_walk(s, in, run);
        }
        if (in.codec == kAjmCodecMp3) {
            // Four bytes make an MP3 header, and they are read one by one below.
            if (run.input_left() < 4) {
                run.result |= kAjmResultInput;
                return;
            }
            mp3_frame_info info;
            const u32 size = static_cast<u32>(std::min<u64>(run.input_left(), 0xFFFFFFFFu));
            const u8* frame = run.input + run.input_at;
            if (runtime_mp3_parse(frame, size, (in.codec_flags & 1) == 0, 1, &info) != 0) {
                run.result |= kAjmResultFrameFailed;
                return;
            }
            in.info.channels = info.channels;
            in.info.sample_rate = info.sample_rate;
            in.info.frame_samples = info.samples_per_frame;
            in.info.superframe_size = static_cast<u32>(info.frame_size);
            in.info.frames_per_superframe = 1;
            // The parsed size is what the input check below tests and what mp3_frame consumes.
            in.frame_bytes = static_cast<u32>(info.frame_size);
            in.mp3_header = u32{frame[0]} << 24 | u32{frame[1]} << 16 | u32{frame[2]} << 8 | frame[3];
            in.mp3_bitrate = info.bitrate;
            // Only a frame that carries a length or an encoder delay sets the window; ordinary
            // frames leave the running counts alone.
            if (info.samples != 0 || info.encoder_delay != 0) {
                in.gapless_total = in.gapless_remaining = info.samples;
                in.gapless_skip = in.skip_remaining = static_cast<u16>(info.encoder_delay);
                in.samples_dropped = 0;
            }
            // A result left by the control data rejects the job here. The instance already holds
            // this frame's format by then, so write_blocks reports it.
            if (run.result != 0) {
                run.result = kAjmResultRejected;
                return;
            }
        }
        if (!in.ready) {
            run.result |= kAjmResultNotReady;
            return;
        }
        if (!(in.gapless_total != 0 && in.gapless_remaining == 0)) {
            // The room is checked before decoding, so that a job with too little stops without
            // losing samples. A stereo 16-bit frame of 1024 samples with 24 to skip needs 1000 * 2
            // * 2 = 4000 bytes.
            const u64 needed =
                u64{window_samples(in, in.info.frame_samples)} * in.info.channels * bytes_per_sample(in);
            if (run.out.left() < needed) {
                run.result |= kAjmResultOutput;
                // Short input is reported together with short output, so the caller learns of both
                // at once.
                if (run.input_left() < in.frame_bytes) {
                    run.result |= kAjmResultInput;
                }
                return;
            }
        }
        // For ATRAC9 frame_bytes is the rest of the superframe, so a superframe is started only
        // when all of it is present.
        if (run.input_left() < in.frame_bytes) {
            run.result |= kAjmResultInput;
            return;
        }
        if (run.result != 0) {
            run.result = kAjmResultRejected;
            return;
        }
        u32 written = 0;
        const u32 failed =
            in.codec == kAjmCodecMp3 ? mp3_frame(s, in, run, &written) : at9_frame(s, in, run, &written);
        // Counted before the failure check, so a failed frame is included in the reported number.
        ++run.frames;
        in.samples_output += written;
        if (failed != 0) {
            run.result = failed;
            return;
        }
        // Without this flag a job decodes a single frame, even when input and room remain.
        if (!(job.flags & kAjmFlagSeveralFrames)) {
            return;
        }
    }
}

// Indexed by channel count from 0 to 8; counts without a mask give 0.
constexpr u32 kChannelMasks[9] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60F, 0, 0x63F};

// The information blocks behind the result header, each only when it fits.
void write_blocks(const ajm_instance& in, const ajm_job& job, const job_run_state& run) {
    u8* p = job.blocks;
    std::size_t left = p != nullptr ? job.blocks_size : 0;
    // A block that does not fit is left out without closing the list, so a smaller one may take
    // its place. With 30 bytes, the 16-byte stream block leaves 14: the 24-byte format block is
    // dropped and the 8-byte gapless block lands at offset 16.
    const auto put = [&](const void* block, std::size_t size) {
        if (left < size) {
            return false;
        }
        std::memcpy(p, block, size);
        p += size;
        left -= size;
        return true;
    };
    if (job.flags & kAjmFlagStream) {
        struct {
            u32 input_used, output_written;
            u64 samples_output;
        } b{static_cast<u32>(run.input_at), static_cast<u32>(run.out.written), in.samples_output};
        static_assert(sizeof(b) == 16);
        put(&b, sizeof b);
    }
    if (job.flags & kAjmFlagFormat) {
        u32 bitrate = in.mp3_bitrate;
        if (in.codec == kAjmCodecAtrac9) {
            const u64 divisor = u64{in.info.frame_samples} * in.info.frames_per_superframe;
            // Superframe bits times superframes per second. At 48000 Hz, 768 bytes for 4 frames of
            // 256 samples give 48000 * 768 * 8 / 1024 = 288000.
            bitrate = divisor != 0
                          ? static_cast<u32>(u64{in.info.sample_rate} * in.info.superframe_size * 8 / divisor)
                          : 0;
        }
        const u32 ch = in.info.channels;
        const u32 b[6] = {ch, ch < 9 ? kChannelMasks[ch] : 0, in.info.sample_rate, in.sample_format, bitrate, 0};
        put(b, sizeof b);
    }
    bool counted = true;
    if (job.flags & kAjmFlagGapless) {
        u8 b[8];
        std::memcpy(b, &in.gapless_remaining, 4);
        std::memcpy(b + 4, &in.skip_remaining, 2);
        std::memcpy(b + 6, &in.samples_dropped, 2);
        // When the gapless block was asked for but did not fit, the frame count is left out too,
        // so it cannot be read in the gapless block's place.
        counted = put(b, sizeof b);
    }
    if ((job.flags & kAjmFlagSeveralFrames) && counted) {
        const u64 frames = run.frames;
        put(&frames, sizeof frames);
    }
    if (job.flags & kAjmFlagCodecInfo) {
        u8 b[16] = {};
        if (in.codec == kAjmCodecAtrac9) {
            const u32 w[4] = {in.info.superframe_size, in.info.frames_per_superframe, in.frame_bytes,
                              in.info.frame_samples};
            std::memcpy(b, w, 16);
        } else {
            const u32 h = in.mp3_header;
            std::memcpy(b, &h, 4);
            b[4] = (h >> 16 & 1) == 0 ? 1 : 0;
            b[5] = static_cast<u8>(h >> 6 & 3);
            b[6] = static_cast<u8>(h >> 4 & 3);
            b[7] = static_cast<u8>(h >> 3 & 1);
            b[8] = static_cast<u8>(h >> 2 & 1);
            b[9] = static_cast<u8>(h & 3);
        }
        put(b, sizeof b);
    }
}

} // namespace

void at9_reset(ajm_state& s, ajm_instance& in) {
    const atrac9_layer& layer = ajm_atrac9(s);
    layer.release(in.at9_handle);
    in.at9_handle = layer.get_handle();
    // Stays false unless both the initialisation and the information query succeed, and
    // decode_frames refuses to decode until then. On failure info keeps its earlier values.
    in.ready = false;
    if (in.at9_handle != nullptr && layer.init(in.at9_handle, in.at9_config) == 0) {
        atrac9_codec_info info{};
        if (layer.codec_info(in.at9_handle, &info) == 0) {
            in.info = info;
            in.ready = true;
        }
    }
    in.superframe_frames = 0;
    in.frame_bytes = in.info.superframe_size;
    if (ajm_trace()) {
        std::printf("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d frames/superframe, "
                    "superframe %d bytes, format %d, flags %#x\n",
                    in.ready ? "ok" : "FAILED", static_cast<int>(in.info.channels),
                    static_cast<int>(in.info.sample_rate), static_cast<int>(in.info.frame_samples),
                    static_cast<int>(in.info.frames_per_superframe), static_cast<int>(in.info.superframe_size),
                    static_cast<int>(in.sample_format), in.codec_flags);
    }
}

void run_job(ajm_state& s, ajm_instance& in, const ajm_job& job) {
    job_run_state run;
    run.out.buffers = job.outputs;
    run.out.count = job.output_count;
    for (std::size_t i = 0; i < job.output_count; ++i) {
        run.out.total += job.outputs[i].size;
    }
    // The reset comes before the control data, so gapless values in the same job are measured
    // against a rewound window with nothing produced or skipped.
    if (job.flags & kAjmFlagReset) {
        in.samples_output = 0;
        in.samples_dropped = 0;
        in.gapless_remaining = in.gapless_total;
        in.skip_remaining = in.gapless_skip;
        if (in.codec == kAjmCodecMp3) {
            runtime_mp3_reset(in.mp3);
        } else if (in.ready) {
            at9_reset(s, in);
        }
    }
    apply_control(s, in, job, run);

    // A frame may straddle two input buffers while the decoders need it in one piece, so several
    // buffers are joined in a copy. A single buffer is read in place.
    std::unique_ptr<u8[]> gathered;
    for (std::size_t i = 0; i < job.input_count; ++i) {
        run.input_size += job.inputs[i].size;
    }
    if (job.input_count == 1) {
        run.input = job.inputs[0].address;
    } else if (job.input_count > 1) {
        gathered.reset(new (std::nothrow) u8[std::max<u64>(run.input_size, 1)]);
        if (gathered == nullptr) {
            run.input_size = 0;
        } else {
            u64 at = 0;
            for (std::size_t i = 0; i < job.input_count; ++i) {
                std::memcpy(gathered.get() + at, job.inputs[i].address, job.inputs[i].size);
                at += job.inputs[i].size;
            }
            run.input = gathered.get();
        }
    }
    // A job without input still applies its reset and control data and still reports its blocks.
    if (run.input_size != 0 && run.input != nullptr) {
        decode_frames(s, in, job, run);
    }
    gathered.reset();
    // The result is tested first, so jobs that end with 0 do not use up the trace budget.
    if (run.result != 0 && ajm_trace()) {
        std::printf("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input %llu/%llu used, "
                    "output %llu/%llu written, frames %u\n",
                    job.instance_field, static_cast<unsigned long long>(job.flags), run.result, run.internal,
                    static_cast<unsigned long long>(run.input_at), static_cast<unsigned long long>(run.input_size),
                    static_cast<unsigned long long>(run.out.written), static_cast<unsigned long long>(run.out.total),
                    run.frames);
    }
    if (job.result != nullptr) {
        std::memcpy(job.result, &run.result, 4);
        std::memcpy(job.result + 4, &run.internal, 4);
    }
    // Written last, so the blocks show the counters as the decoding left them.
    write_blocks(in, job, run);
}
