// A sampler voice's source: its blocks decoded (PCM or ATRAC9) into frames,
// streaming queues that starve and resume, block-end callbacks, and the
// envelope; then one grain resampled with its pitch and routed.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ngs2_render.h"
#include "vector4.h"

namespace {

constexpr u32 kMaxSteps = 264;

enum class step { filled, moved, end, starve };

void callback(ngs2_voice& v, u32 index) {
    const bool on = v.callback != 0 && (v.callback_flags & 1);
    if (ngs2_trace() && v.streaming) {
        std::printf("Ngs2 trace: voice %llx block end (%u bytes; callback %s)\n",
                    static_cast<unsigned long long>(v.handle), index < v.block_count ? v.blocks[index].size : 0,
                    on ? "on" : "off");
    }
    if (!on || index >= v.block_count) {
        return;
    }
    const ngs2_waveform_block& b = v.blocks[index];
    const ngs2_block_end record{v.callback_user, v.handle, 1, b.user_data,
                                v.data_base != 0 ? v.data_base + b.offset : 0, b.size, v.play.repeat, 0};
    reinterpret_cast<void (*)(const ngs2_block_end*)>(v.callback)(&record);
}

void block_start(ngs2_state& s, ngs2_voice& v) {
    ngs2_playback& p = v.play;
    const ngs2_waveform_block& b = v.blocks[p.block];
    p.read = v.data_base != 0 ? v.data_base + b.offset : 0;
    p.bytes_left = v.data_base != 0 ? b.size : 0;
    p.skip_left = b.skip;
    p.decoded_frames = p.decoded_read = 0;
    p.samples_left = b.samples;
    p.unlimited = b.samples == 0;
    if (v.format.type == kNgs2Atrac9) {
        ngs2_voice_release(v);
        const atrac9_layer& layer = ngs2_atrac9(s);
        p.layer = &layer;
        p.decoder = layer.get_handle();
        bool ok = p.decoder != nullptr && layer.init(p.decoder, v.format.config) == 0 &&
                  layer.codec_info(p.decoder, &p.info) == 0;
        ok = ok && p.info.frame_samples <= kNgs2DecodedFrames && p.info.channels <= kNgs2MaxChannels &&
             p.info.frame_samples * p.info.channels <= kAtrac9MaxFrameSamples;
        if (!ok) {
            ++s.decode_errors;
            p.bytes_left = 0;
            if (ngs2_trace()) {
                std::printf("Ngs2 trace: voice %llx: ATRAC9 config %08x rejected\n",
                            static_cast<unsigned long long>(v.handle), v.format.config);
            }
        }
        p.superframe_frames = 0;
        p.superframe_left = p.info.superframe_size;
    }
    p.pending = 0;
    p.pending_size = 0;
    p.waiting = false;
}

void move_to(ngs2_voice& v, u32 index) {
    ngs2_playback& p = v.play;
    p.block = index;
    if (index < v.block_count) {
        p.read = v.data_base != 0 ? v.data_base + v.blocks[index].offset : 0;
        p.bytes_left = v.data_base != 0 ? v.blocks[index].size : 0;
    }
}

// Keeps the frames that survive skip and budget; a step when none do.
step keep(ngs2_voice& v, u32 n) {
    ngs2_playback& p = v.play;
    const u32 k = p.skip_left < n ? p.skip_left : n;
    p.skip_left -= k;
    u32 take = n - k;
    if (!p.unlimited) {
        take = take < p.samples_left ? take : p.samples_left;
        p.samples_left -= take;
    }
    if (take == 0) {
        return step::moved;
    }
    if (k != 0) {
        std::memmove(p.decoded, p.decoded + k * v.format.channels, take * v.format.channels * sizeof(float));
    }
    p.samples_played += take;
    p.decoded_frames = take;
    p.decoded_read = 0;
    return step::filled;
}

[[gnu::always_inline]] inline float pcm_value(u32 type, const u8* b) {
    switch (type) {
    case kNgs2S8: return static_cast<float>(static_cast<std::int8_t>(b[0])) / 128.0f;
    case kNgs2U8: return (static_cast<float>(b[0]) - 128.0f) / 128.0f;
    case kNgs2S16: return static_cast<float>(ngs2_load<s16>(b)) * (1.0f / 32768.0f);
    case kNgs2S16BE: return static_cast<float>(static_cast<s16>((b[0] << 8) | b[1])) * (1.0f / 32768.0f);
    case kNgs2S24: {
        const u32 word = (static_cast<u32>(b[0]) << 8) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 24);
        return static_cast<float>(static_cast<s32>(word)) * (1.0f / 2147483648.0f);
    }
    case kNgs2S32: return static_cast<float>(ngs2_load<s32>(b)) * (1.0f / 2147483648.0f);
    default: return ngs2_load<float>(b);
    }
}

// The samples of one stored type as floats: a loop per type, so that no
// sample branches on it; s16, the common one, eight samples a step.
template <u32 Type>
void convert(const u8* src, u32 samples, float* out) {
    constexpr u32 bps = Type == kNgs2S8 || Type == kNgs2U8 ? 1 : Type == kNgs2S16 || Type == kNgs2S16BE ? 2
                        : Type == kNgs2S24                  ? 3
                                                            : 4;
    std::size_t i = 0;
    if constexpr (Type == kNgs2S16) {
        const f32x4 scale = splat4(1.0f / 32768.0f);
        for (; i + 8 <= samples; i += 8) {
            f32x4 low, high;
            widen8(load4<s16x8>(src + i * 2), &low, &high);
            store4(out + i, low * scale);
            store4(out + i + 4, high * scale);
        }
    } else if constexpr (Type == kNgs2Float) {
        std::memcpy(out, src, samples * sizeof(float));
        return;
    }
    for (; i < samples; ++i) {
        out[i] = pcm_value(Type, src + i * bps);
    }
}

step decode_pcm(ngs2_voice& v) {
    ngs2_playback& p = v.play;
    const u32 bps = ngs2::bytes_per_sample(v.format.type);
    const u32 frame = bps * v.format.channels;
    u32 n = p.bytes_left / frame;
    if (n == 0) {
        p.bytes_left = 0;
        return step::moved;
    }
    n = n < kNgs2DecodedFrames ? n : kNgs2DecodedFrames;
    const u8* src = reinterpret_cast<const u8*>(p.read);
    const u32 samples = n * v.format.channels;
    switch (v.format.type) {
    case kNgs2S8: convert<kNgs2S8>(src, samples, p.decoded); break;
    case kNgs2U8: convert<kNgs2U8>(src, samples, p.decoded); break;
    case kNgs2S16: convert<kNgs2S16>(src, samples, p.decoded); break;
    case kNgs2S16BE: convert<kNgs2S16BE>(src, samples, p.decoded); break;
    case kNgs2S24: convert<kNgs2S24>(src, samples, p.decoded); break;
    case kNgs2S32: convert<kNgs2S32>(src, samples, p.decoded); break;
    default: convert<kNgs2Float>(src, samples, p.decoded); break;
    }
    p.read += n * frame;
    p.bytes_consumed += n * frame;
    p.bytes_left -= n * frame;
    return keep(v, n);
}

step decode_atrac9(ngs2_state& s, ngs2_voice& v, s16* pcm) {
    ngs2_playback& p = v.play;
    const u8* at = reinterpret_cast<const u8*>(p.read);
    u32 used = 0;
    const int r = p.layer->decode(p.decoder, at, p.bytes_left, pcm, &used);
    if (r != 0 || used == 0 || used > p.bytes_left) {
        if (ngs2_trace()) {
            std::printf("Ngs2 trace: voice %llx: ATRAC9 frame rejected (error %d, %d bytes used, %u left, bytes "
                        "%02x %02x %02x %02x)\n",
                        static_cast<unsigned long long>(v.handle), r, static_cast<int>(used), p.bytes_left,
                        p.bytes_left > 0 ? at[0] : 0, p.bytes_left > 1 ? at[1] : 0, p.bytes_left > 2 ? at[2] : 0,
                        p.bytes_left > 3 ? at[3] : 0);
        }
        ++s.decode_errors;
        p.bytes_left = 0;
        return step::moved;
    }
    p.read += used;
    p.bytes_consumed += used;
    p.bytes_left -= used;
    p.superframe_left = p.superframe_left > used ? p.superframe_left - used : 0;
    if (++p.superframe_frames >= p.info.frames_per_superframe) {
        p.superframe_frames = 0;
        const u32 pad = p.superframe_left < p.bytes_left ? p.superframe_left : p.bytes_left;
        p.read += pad;
        p.bytes_left -= pad;
        p.superframe_left = p.info.superframe_size;
        if (p.pending != 0) {
            p.read = p.pending;
            p.bytes_left = p.pending_size;
            p.pending = 0;
            p.pending_size = 0;
        }
    }
    const u32 n = p.info.frame_samples;
    const u32 own = p.info.channels;
    for (u32 f = 0; f < n; ++f) {
        for (u32 k = 0; k < v.format.channels; ++k) {
            p.decoded[f * v.format.channels + k] =
                k < own ? static_cast<float>(pcm[f * own + k]) * (1.0f / 32768.0f) : 0.0f;
        }
    }
    return keep(v, n);
}

step decode(ngs2_state& s, ngs2_voice& v, s16* pcm) {
    return v.format.type == kNgs2Atrac9 ? decode_atrac9(s, v, pcm) : decode_pcm(v);
}

// Gathers a superframe that runs over the end of the current block.
step assemble(ngs2_state& s, ngs2_voice& v, s16* pcm) {
    ngs2_playback& p = v.play;
    const u32 need = p.info.superframe_size;
    u64 available = p.bytes_left;
    for (u32 i = p.block + 1; i < v.block_count && available < need; ++i) {
        available += v.blocks[i].size;
    }
    if (available < need || need > kNgs2Scratch) {
        if (v.final_block && p.block + 1 >= v.block_count) {
            callback(v, p.block);
            ++s.blocks_finished;
            p.block = v.block_count;
            return step::end;
        }
        return step::starve;
    }
    u32 have = p.bytes_left;
    std::memcpy(p.scratch, reinterpret_cast<const void*>(p.read), have);
    while (have < need) {
        callback(v, p.block);
        ++s.blocks_finished;
        move_to(v, p.block + 1);
        const u32 n = need - have < p.bytes_left ? need - have : p.bytes_left;
        std::memcpy(p.scratch + have, reinterpret_cast<const void*>(p.read), n);
        have += n;
        p.read += n;
        p.bytes_left -= n;
    }
    p.pending = p.read;
    p.pending_size = p.bytes_left;
    p.read = reinterpret_cast<u64>(p.scratch);
    p.bytes_left = need;
    return decode(s, v, pcm);
}

step next_step(ngs2_state& s, ngs2_voice& v, s16* pcm) {
    ngs2_playback& p = v.play;
    if (p.block >= v.block_count) {
        const bool budget = p.unlimited || p.samples_left > 0;
        return v.streaming && !v.final_block && budget ? step::starve : step::end;
    }
    if (v.streaming) {
        if (!p.unlimited && p.samples_left == 0) {
            callback(v, p.block);
            p.block = v.block_count;
            return step::end;
        }
        if (p.bytes_left == 0) {
            callback(v, p.block);
            ++s.blocks_finished;
            move_to(v, p.block + 1);
            if (p.block < v.block_count) {
                return step::moved;
            }
            return v.final_block ? step::end : step::starve;
        }
        if (v.format.type == kNgs2Atrac9 && p.superframe_frames == 0 && p.pending == 0 &&
            p.bytes_left < p.info.superframe_size) {
            return assemble(s, v, pcm);
        }
        return decode(s, v, pcm);
    }
    if ((p.unlimited || p.samples_left > 0) && p.bytes_left > 0) {
        return decode(s, v, pcm);
    }
    ++s.blocks_finished;
    const u32 repeats = v.blocks[p.block].repeats;
    if (!p.end_loop && repeats != 0 && (repeats >= kNgs2Endless || repeats > p.repeat)) {
        callback(v, p.block);
        ++p.repeat;
        block_start(s, v);
        return step::moved;
    }
    callback(v, p.block);
    p.end_loop = false;
    p.repeat = 0;
    ++p.block;
    if (p.block < v.block_count) {
        block_start(s, v);
        return step::moved;
    }
    return step::end;
}

enum class fetched { frame, starve };

fetched fetch(ngs2_state& s, ngs2_voice& v, s16* pcm) {
    ngs2_playback& p = v.play;
    const u32 c = v.format.channels;
    if (!p.ended) {
        for (u32 steps = 0; p.decoded_read >= p.decoded_frames;) {
            const step r = steps < kMaxSteps ? next_step(s, v, pcm) : step::end;
            if (r == step::starve) {
                return fetched::starve;
            }
            if (r == step::end) {
                p.ended = true;
                std::memcpy(p.previous, p.current, sizeof p.previous);
                std::memset(p.current, 0, sizeof p.current);
                return fetched::frame;
            }
            if (r == step::moved) {
                ++steps;
            }
        }
        std::memcpy(p.previous, p.current, sizeof p.previous);
        std::memcpy(p.current, p.decoded + p.decoded_read * c, c * sizeof(float));
        ++p.decoded_read;
        return fetched::frame;
    }
    std::memcpy(p.previous, p.current, sizeof p.previous);
    return fetched::frame;
}

} // namespace

void sampler_start(ngs2_state& s, ngs2_voice& v) {
    v.flags &= ~kNgs2Waiting;
    block_start(s, v);
    ++s.voices_played;
    if (ngs2_trace()) {
        const ngs2_waveform_block& b = v.blocks[0];
        const ngs2_port& port = v.ports[0];
        const u8* data = reinterpret_cast<const u8*>(v.data_base);
        const u8* block = data != nullptr ? data + b.offset : nullptr;
        std::printf("Ngs2 trace: voice %llx plays %u blocks, first %u bytes at +%u (skip %u, %u samples), port 0 to "
                    "%s %u (volume %.2f, matrix %d); data %p: %02x %02x %02x %02x, block: %02x %02x %02x %02x\n",
                    static_cast<unsigned long long>(v.handle), v.block_count, b.size, b.offset, b.skip, b.samples,
                    port.destination != nullptr ? ngs2_kind_name(port.destination->rack->kind) : "nothing",
                    port.destination != nullptr ? port.destination->index : 0, port.volume, port.matrix,
                    static_cast<const void*>(data), data ? data[0] : 0, data ? data[1] : 0, data ? data[2] : 0,
                    data ? data[3] : 0, block ? block[0] : 0, block ? block[1] : 0, block ? block[2] : 0,
                    block ? block[3] : 0);
    }
}

namespace {

// Frames of one block: as many as the decoder holds.
constexpr u32 kBlockFrames = kNgs2DecodedFrames;

// The envelope's levels of the next n frames, as frame by frame: the points
// whose time is up pass (several may in one frame), then a ramp gives the
// frames it still spans in one loop. Returns the frames given a level: n,
// or fewer when the release ends (*done), whose last frame is then the one
// at the release's last level.
u32 envelope_levels(ngs2_voice& v, float* level, u32 n, bool* done) {
    ngs2_playback& p = v.play;
    const u32 limit = p.releasing ? v.env_leading + v.env_release : v.env_leading;
    for (u32 j = 0; j < n;) {
        while (p.env_index < limit && p.env_samples >= v.envelope[p.env_index].duration) {
            p.env_level = p.env_start = v.envelope[p.env_index].target;
            ++p.env_index;
            p.env_samples = 0;
        }
        if (p.env_index >= limit) {
            if (p.releasing) {
                level[j] = p.env_level;
                *done = true;
                return j + 1;
            }
            std::fill(level + j, level + n, p.env_level); // held
            return n;
        }
        const ngs2_envelope_point& point = v.envelope[p.env_index];
        const u32 run = point.duration - p.env_samples < n - j ? point.duration - p.env_samples : n - j;
        const float start = p.env_start, span = point.target - p.env_start;
        const float duration = static_cast<float>(point.duration);
        for (u32 i = 1; i <= run; ++i) {
            level[j + i - 1] = start + span * static_cast<float>(p.env_samples + i) / duration;
        }
        p.env_samples += run;
        j += run;
        p.env_level = level[j - 1];
    }
    return n;
}

// The run of frames at the source's own rate without an envelope: each
// frame steps one source frame and the position stays where it is (from p
// in [1, 2), p - 1 and p - 1 + 1 are exact), so the frames are one
// interpolation over consecutive source frames at one weight.
u32 render_unit_run(ngs2_voice& v, u32 f, u32 frames, float* grain) {
    ngs2_playback& p = v.play;
    const u32 c = v.format.channels;
    const u32 available = p.decoded_frames - p.decoded_read;
    const u32 n = frames - f < available ? frames - f : available;
    if (n == 0) {
        return 0;
    }
    const float t = static_cast<float>(p.position - 1.0);
    const float* decoded = p.decoded + p.decoded_read * c;
    float* out = grain + f * c;
    for (u32 k = 0; k < c; ++k) {
        out[k] = p.current[k] + (decoded[k] - p.current[k]) * t;
    }
    const std::size_t rest = (n - 1) * c;
    std::size_t i = 0;
    const f32x4 weight = splat4(t);
    for (; i + 4 <= rest; i += 4) {
        const f32x4 a = load4<f32x4>(decoded + i), b = load4<f32x4>(decoded + c + i);
        store4(out + c + i, a + (b - a) * weight);
    }
    for (; i < rest; ++i) {
        out[c + i] = decoded[i] + (decoded[c + i] - decoded[i]) * t;
    }
    const float* last = decoded + (n - 1) * c;
    std::memcpy(p.previous, n >= 2 ? last - c : p.current, c * sizeof(float));
    std::memcpy(p.current, last, c * sizeof(float));
    p.decoded_read += n;
    return n;
}

// Each frame j of a block: between the source frame at its step and the
// next one, at its position's weight, times its level when Level.
template <u32 C, bool Level>
void interpolate(const float* source, u32 c, const u32* step, const double* position, const float* level, u32 n,
                 float* out) {
    const u32 channels = C != 0 ? C : c;
    for (u32 j = 0; j < n; ++j) {
        const float* a = source + channels * step[j];
        const float t = static_cast<float>(position[j]);
        for (u32 k = 0; k < channels; ++k) {
            const float x = a[k] + (a[k + channels] - a[k]) * t;
            out[channels * j + k] = Level ? x * level[j] : x;
        }
    }
}

// The frames of a grain that the decoded frames already hold, from frame f
// on, in passes over the block: the source step and the position of each
// frame (the position's own recurrence, so the same doubles as one frame at
// a time: taking its whole part off is exact, as each 1.0 taken off is),
// the envelope's levels ramp by ramp, then the interpolation, whose loops
// have no branch (a level of 1.0 changes nothing, so without an envelope
// there is no product). The source as the block sees it is the previous and
// the current frame, then the decoded frames not yet read. Returns the
// frames made; stops before a frame that needs more than the decoded
// frames, and after one whose release ends (*release_done).
u32 render_block(ngs2_voice& v, double ratio, u32 f, u32 frames, float* grain, bool* release_done) {
    ngs2_playback& p = v.play;
    if (ratio == 1.0 && !v.env_enabled && p.position >= 1.0 && p.position < 2.0) {
        return render_unit_run(v, f, frames, grain);
    }
    const u32 c = v.format.channels;
    const u32 available = p.decoded_frames - p.decoded_read;
    u32 step_of[kBlockFrames];
    double position_of[kBlockFrames];
    // The ratio is positive and below 2^22 (pitch, waveform and system
    // rates are bounded), so the position stays in [0, 2^32).
    double position = p.position;
    u32 steps = 0;
    u32 n = 0;
    const u32 most = frames - f < kBlockFrames ? frames - f : kBlockFrames;
    for (; n < most; ++n) {
        const u32 whole = static_cast<u32>(position);
        if (whole > available - steps) {
            // Steps as far as the decoded frames go; the next frame needs more.
            position -= available - steps;
            steps = available;
            break;
        }
        steps += whole;
        position -= whole;
        step_of[n] = steps;
        position_of[n] = position;
        position += ratio;
    }
    alignas(32) float level[kBlockFrames];
    if (v.env_enabled && n != 0) {
        const u32 made = envelope_levels(v, level, n, release_done);
        if (made < n) {
            n = made;
            steps = step_of[n - 1];
            position = position_of[n - 1] + ratio;
        }
    }
    alignas(32) float source[(kBlockFrames + 2) * kNgs2MaxChannels];
    std::memcpy(source, p.previous, c * sizeof(float));
    std::memcpy(source + c, p.current, c * sizeof(float));
    std::memcpy(source + 2 * c, p.decoded + p.decoded_read * c, available * c * sizeof(float));
    float* out = grain + f * c;
    const bool scaled = v.env_enabled;
    if (c == 1) {
        (scaled ? interpolate<1, true> : interpolate<1, false>)(source, c, step_of, position_of, level, n, out);
    } else if (c == 2) {
        (scaled ? interpolate<2, true> : interpolate<2, false>)(source, c, step_of, position_of, level, n, out);
    } else {
        (scaled ? interpolate<0, true> : interpolate<0, false>)(source, c, step_of, position_of, level, n, out);
    }
    // Where the frames leave the voice: the last two source frames stepped
    // to become the previous and the current one.
    std::memcpy(p.previous, source + steps * c, c * sizeof(float));
    std::memcpy(p.current, source + (steps + 1) * c, c * sizeof(float));
    p.decoded_read += steps;
    p.position = position;
    return n;
}

} // namespace

void sampler_render(ngs2_state& s, ngs2_voice& v, u32 rate, u32 frames, float* grain, s16* pcm) {
    ngs2_playback& p = v.play;
    const u32 c = v.format.channels;
    const double ratio = static_cast<double>(v.format.sample_rate) * v.pitch / rate;
    for (u32 f = 0; f < frames;) {
        bool release_done = false;
        // Most frames: a block over the decoded frames.
        if (!p.ended) {
            f += render_block(v, ratio, f, frames, grain, &release_done);
        }
        if (!release_done && f < frames) {
            // One frame the long way: a decode, a block's end, the stream's end.
            while (p.position >= 1.0) {
                if (fetch(s, v, pcm) == fetched::starve) {
                    std::memset(grain + f * c, 0, (frames - f) * c * sizeof(float));
                    v.flags |= kNgs2Waiting;
                    p.waiting = true;
                    route(v, grain, frames, c);
                    return;
                }
                p.position -= 1.0;
            }
            float level = 1.0f;
            if (v.env_enabled) {
                envelope_levels(v, &level, 1, &release_done);
            }
            const float t = static_cast<float>(p.position);
            for (u32 k = 0; k < c; ++k) {
                grain[f * c + k] = (p.previous[k] + (p.current[k] - p.previous[k]) * t) * level;
            }
            p.position += ratio;
            ++f;
        }
        if (release_done || (p.ended && p.position >= 1.0)) {
            std::memset(grain + f * c, 0, (frames - f) * c * sizeof(float));
            v.flags = 0;
            if (ngs2_trace()) {
                std::printf("Ngs2 trace: voice %llx ended (%llu samples decoded)\n",
                            static_cast<unsigned long long>(v.handle),
                            static_cast<unsigned long long>(p.samples_played));
            }
            break;
        }
    }
    route(v, grain, frames, c);
}
