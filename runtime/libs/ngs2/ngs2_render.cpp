// One grain of a system: samplers into the mixers' inputs, submixers in
// depth order, then the mastering voices through their level matrix and
// limiter into the game's buffers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <immintrin.h>

#include "ngs2_render.h"
#include "vector4.h"

namespace {

float grain[kNgs2MaxFrames * kNgs2MaxChannels];
s16 pcm[kAtrac9MaxFrameSamples];
float buffer_peak[8];
float voice_peak[8];

constexpr float kHalfPower = 0.7071f;
constexpr float kRecovery = 0.0005f;

u32 buffer_bytes(const ngs2_render_buffer& b) { return b.format == kNgs2BufferS16 ? 2 : 4; }

void trace_peaks(ngs2_system& sys, const ngs2_render_buffer* buffers, u32 count, u32 frames) {
    for (u32 i = 0; i < count && i < 8; ++i) {
        const ngs2_render_buffer& b = buffers[i];
        if (b.address == 0 || b.format == kNgs2BufferS16) {
            continue;
        }
        const float* f = reinterpret_cast<const float*>(b.address);
        for (u64 k = 0; k < static_cast<u64>(frames) * b.channels; ++k) {
            buffer_peak[i] = std::fmax(buffer_peak[i], std::fabs(f[k]));
        }
    }
    for (ngs2_rack* r = sys.racks; r != nullptr; r = r->next) {
        if (r->kind != kind_mastering) {
            continue;
        }
        for (u32 i = 0; i < r->voice_count && i < 8; ++i) {
            const ngs2_voice& v = r->voices[i];
            for (u32 k = 0; k < frames * v.channels; ++k) {
                voice_peak[i] = std::fmax(voice_peak[i], std::fabs(v.input[k]));
            }
        }
    }
    if (sys.renders % 1875 != 0) {
        return;
    }
    std::printf("Ngs2 trace: peaks: buffers");
    for (u32 i = 0; i < count && i < 8; ++i) {
        std::printf(" %.3f", buffer_peak[i]);
    }
    std::printf("; mastering voices");
    for (float p : voice_peak) {
        std::printf(" %.3f", p);
    }
    std::printf("\n");
    std::memset(buffer_peak, 0, sizeof buffer_peak);
    std::memset(voice_peak, 0, sizeof voice_peak);
}

template <typename F>
void each_voice(ngs2_system& sys, F&& f) {
    for (ngs2_rack* r = sys.racks; r != nullptr; r = r->next) {
        for (u32 i = 0; i < r->voice_count; ++i) {
            f(*r, r->voices[i]);
        }
    }
}

bool is_mixer(u32 kind) { return kind == kind_submixer || kind == kind_reverb || kind == kind_eq; }

using level_table = float[kNgs2MaxChannels][kNgs2MaxChannels];

// Frames of SC channels through the levels into frames of DC: each
// destination sample is the sum over the source channels in their order,
// from 0.0f, added to what the destination holds (Add) or stored. The
// channel counts are constants for the common layouts, so the loops unroll
// and run over the frames in vectors.
template <u32 SC, u32 DC, bool Add>
void mix_fixed(const float* samples, u32 frames, u32 sc, u32 dc, const level_table& levels, float* out) {
    const u32 in_channels = SC != 0 ? SC : sc, out_channels = DC != 0 ? DC : dc;
    float l[kNgs2MaxChannels][kNgs2MaxChannels];
    for (u32 i = 0; i < in_channels; ++i) {
        for (u32 o = 0; o < out_channels; ++o) {
            l[i][o] = levels[i][o];
        }
    }
    for (u32 f = 0; f < frames; ++f) {
        const float* src = samples + f * in_channels;
        float* dst = out + f * out_channels;
        for (u32 o = 0; o < out_channels; ++o) {
            float sum = 0.0f;
            for (u32 i = 0; i < in_channels; ++i) {
                sum += src[i] * l[i][o];
            }
            dst[o] = Add ? dst[o] + sum : sum;
        }
    }
}

// Mono or stereo into stereo, four frames a step: the lanes hold the same
// sums, in the same order, as mix_fixed's.
template <u32 SC, bool Add>
void mix_into_stereo(const float* samples, u32 frames, const level_table& levels, float* out) {
    const f32x4 zero = splat4(0.0f);
    const f32x4 l0{levels[0][0], levels[0][1], levels[0][0], levels[0][1]};
    const auto put = [&](float* at, f32x4 sum) { store4(at, Add ? load4<f32x4>(at) + sum : sum); };
    std::size_t f = 0; // 64-bit, so the addresses need no widening
    if constexpr (SC == 1) {
        for (; f + 4 <= frames; f += 4) {
            const f32x4 s = load4<f32x4>(samples + f);
            put(out + 2 * f, zero + __builtin_shufflevector(s, s, 0, 0, 1, 1) * l0);
            put(out + 2 * f + 4, zero + __builtin_shufflevector(s, s, 2, 2, 3, 3) * l0);
        }
    } else {
        const f32x4 l1{levels[1][0], levels[1][1], levels[1][0], levels[1][1]};
        for (; f + 2 <= frames; f += 2) {
            const f32x4 s = load4<f32x4>(samples + 2 * f);
            const f32x4 left = __builtin_shufflevector(s, s, 0, 0, 2, 2);
            const f32x4 right = __builtin_shufflevector(s, s, 1, 1, 3, 3);
            put(out + 2 * f, (zero + left * l0) + right * l1);
        }
    }
    mix_fixed<SC, 2, Add>(samples + SC * f, frames - static_cast<u32>(f), SC, 2, levels, out + 2 * f);
}

template <bool Add>
void mix(const float* samples, u32 frames, u32 sc, u32 dc, const level_table& levels, float* out) {
    switch (sc << 4 | dc) {
    case 0x12: return mix_into_stereo<1, Add>(samples, frames, levels, out);
    case 0x22: return mix_into_stereo<2, Add>(samples, frames, levels, out);
    case 0x11: return mix_fixed<1, 1, Add>(samples, frames, sc, dc, levels, out);
    case 0x21: return mix_fixed<2, 1, Add>(samples, frames, sc, dc, levels, out);
    case 0x62: return mix_fixed<6, 2, Add>(samples, frames, sc, dc, levels, out);
    case 0x82: return mix_fixed<8, 2, Add>(samples, frames, sc, dc, levels, out);
    case 0x66: return mix_fixed<6, 6, Add>(samples, frames, sc, dc, levels, out);
    case 0x88: return mix_fixed<8, 8, Add>(samples, frames, sc, dc, levels, out);
    default: return mix_fixed<0, 0, Add>(samples, frames, sc, dc, levels, out);
    }
}

// Frames of a mastering mix handled at once: their mixed samples and gains
// live on the stack.
constexpr u32 kMasterChunk = 256;

// The limiter over n frames of bc mixed samples: the gain of each frame (as
// the frame-by-frame rule gives it) stored for every sample of the frame;
// returns the gain after the last frame. A frame's peak starts at 0 and
// takes each larger magnitude, as fmax does (a NaN is passed over).
float limit(const float* mixed, u32 n, u32 bc, float threshold, float g, float* gain) {
    float peak[kMasterChunk];
    bool loud = false;
    for (u32 f = 0; f < n; ++f) {
        float p = 0.0f;
        for (u32 o = 0; o < bc; ++o) {
            const float a = std::fabs(mixed[f * bc + o]);
            p = a > p ? a : p;
        }
        peak[f] = p;
        loud = loud || p > threshold;
    }
    if (!loud && g <= 1.0f && g + (1.0f - g) * kRecovery == g) {
        // Every target is 1.0 and the recovery no longer moves the gain.
        std::fill(gain, gain + n * bc, g);
        return g;
    }
    for (u32 f = 0; f < n; ++f) {
        const float target = peak[f] > threshold ? threshold / peak[f] : 1.0f;
        g = g > target ? target : g + (1.0f - g) * kRecovery;
        std::fill(gain + f * bc, gain + (f + 1) * bc, g);
    }
    return g;
}

// A sample of an s16 buffer plus the mixed sample at its gain, saturated at
// the ends and rounded to nearest (half away from zero) inside.
s16 add_s16(s16 at, float mixed, float gain) {
    const float x = static_cast<float>(at) * (1.0f / 32768.0f) + mixed * gain;
    return x >= 1.0f ? s16{32767} : x <= -1.0f ? s16{-32768} : static_cast<s16>(std::lround(x * 32767.0f));
}

// Four lanes of add_s16, in 32-bit lanes: the product truncated, then one
// away from zero when the part cut off is at least a half (which the
// subtraction gives exactly, the product being below 2^15).
s32x4 add_s16(f32x4 at, f32x4 mixed, f32x4 gain) {
    const f32x4 x = at * splat4(1.0f / 32768.0f) + mixed * gain;
    const f32x4 y = x * splat4(32767.0f);
    s32x4 r = reinterpret_cast<s32x4>(_mm_cvttps_epi32(reinterpret_cast<__m128>(y)));
    const f32x4 cut = y - __builtin_convertvector(r, f32x4);
    r -= cut >= splat4(0.5f);  // true lanes are -1
    r += cut <= splat4(-0.5f);
    r = x >= splat4(1.0f) ? s32x4{32767, 32767, 32767, 32767} : r;
    return x <= splat4(-1.0f) ? s32x4{-32768, -32768, -32768, -32768} : r;
}

void add_to_s16(s16* out, const float* mixed, const float* gain, u32 count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        f32x4 low, high;
        widen8(load4<s16x8>(out + i), &low, &high);
        const s32x4 a = add_s16(low, load4<f32x4>(mixed + i), load4<f32x4>(gain + i));
        const s32x4 b = add_s16(high, load4<f32x4>(mixed + i + 4), load4<f32x4>(gain + i + 4));
        // The low half of each lane, as the scalar conversion keeps it.
        const s16x8 a16 = reinterpret_cast<s16x8>(a), b16 = reinterpret_cast<s16x8>(b);
        store4(out + i, __builtin_shufflevector(a16, b16, 0, 2, 4, 6, 8, 10, 12, 14));
    }
    for (; i < count; ++i) {
        out[i] = add_s16(out[i], mixed[i], gain[i]);
    }
}

void add_to_float(float* out, const float* mixed, const float* gain, u32 count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        store4(out + i, load4<f32x4>(out + i) + load4<f32x4>(mixed + i) * load4<f32x4>(gain + i));
    }
    for (; i < count; ++i) {
        out[i] += mixed[i] * gain[i];
    }
}

} // namespace

float default_level(u32 i, u32 sc, u32 o, u32 dc) {
    if (dc == 2) {
        if (i < 2) {
            return i == o ? 1.0f : 0.0f;
        }
        if (i == 2) {
            return kHalfPower;
        }
        if (i == 3) {
            return 0.0f;
        }
        return o == i % 2 ? kHalfPower : 0.0f;
    }
    if (sc == 2) {
        return i == o ? 1.0f : 0.0f;
    }
    return i == o && i < dc ? 1.0f : 0.0f;
}

int mixer_depth(const ngs2_voice& v, int limit) {
    if (v.rack->kind == kind_mastering || limit == 0) {
        return 0;
    }
    int depth = 0;
    for (u32 p = 0; p < v.rack->port_count; ++p) {
        if (const ngs2_voice* d = v.ports[p].destination) {
            const int below = mixer_depth(*d, limit - 1) + 1;
            depth = below > depth ? below : depth;
        }
    }
    return depth;
}

void route(const ngs2_voice& v, const float* samples, u32 frames, u32 sc) {
    const ngs2_rack& rack = *v.rack;
    level_table levels;
    for (u32 p = 0; p < rack.port_count; ++p) {
        const ngs2_port& port = v.ports[p];
        ngs2_voice* d = port.destination;
        if (d == nullptr) {
            continue;
        }
        const u32 dc = d->channels;
        const float vol = port.volume;
        const s32 m = port.matrix;
        const bool matrix = m >= 0 && static_cast<u32>(m) < rack.matrix_count && v.matrices[m].count == dc * sc;
        for (u32 i = 0; i < sc; ++i) {
            for (u32 o = 0; o < dc; ++o) {
                float l;
                if (matrix) {
                    l = v.matrices[m].levels[i * dc + o] * vol;
                } else if (dc == sc) {
                    l = i == o ? vol : 0.0f;
                } else if (sc == 1) {
                    l = o < 2 ? vol : 0.0f;
                } else if (dc == 1) {
                    l = vol / static_cast<float>(sc);
                } else {
                    l = default_level(i, sc, o, dc) * vol;
                }
                levels[i][o] = l;
            }
        }
        mix<true>(samples, frames, sc, dc, levels, d->input);
    }
}

void master_mix(ngs2_voice& v, const ngs2_render_buffer& b, u32 frames) {
    const u32 vc = v.channels, bc = b.channels;
    level_table m;
    const bool given = v.out_level_count == vc * bc;
    const float scale = !given && v.out_level_count == 1 ? v.out_levels[0] : 1.0f;
    for (u32 i = 0; i < vc; ++i) {
        for (u32 o = 0; o < bc; ++o) {
            float l;
            if (given) {
                l = v.out_levels[i * bc + o];
            } else {
                if (vc == bc) {
                    l = i == o ? 1.0f : 0.0f;
                } else if (vc == 1) {
                    l = o < 2 ? 1.0f : 0.0f;
                } else if (bc == 1) {
                    l = 1.0f / static_cast<float>(vc);
                } else {
                    l = default_level(i, vc, o, bc);
                }
                l *= scale;
            }
            m[i][o] = l;
        }
    }
    const float threshold = v.threshold != 0.0f ? v.threshold : 1.0f;
    float g = v.gain > 0.0f ? v.gain : 1.0f;
    // In chunks: the matrix over the frames, the limiter's gains frame by
    // frame, then the sum into the buffer.
    alignas(32) float mixed[kMasterChunk * kNgs2MaxChannels];
    alignas(32) float gain[kMasterChunk * kNgs2MaxChannels];
    for (u32 f = 0; f < frames; f += kMasterChunk) {
        const u32 n = frames - f < kMasterChunk ? frames - f : kMasterChunk;
        mix<false>(v.input + f * vc, n, vc, bc, m, mixed);
        g = limit(mixed, n, bc, threshold, g, gain);
        const u64 at = static_cast<u64>(f) * bc;
        if (b.format == kNgs2BufferS16) {
            add_to_s16(reinterpret_cast<s16*>(b.address) + at, mixed, gain, n * bc);
        } else {
            add_to_float(reinterpret_cast<float*>(b.address) + at, mixed, gain, n * bc);
        }
    }
    v.gain = g;
}

s32 ngs2::system_render(u64 handle, const ngs2_render_buffer* buffers, u32 count) {
    if (buffers == nullptr && count != 0) {
        return ngs2_error::bad_buffers;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    ngs2_system* sys = ngs2_find_system(s, handle);
    if (sys == nullptr) {
        return ngs2_error::bad_system;
    }
    ++s.renders;
    ++sys->renders;
    const bool trace = ngs2_trace();
    if (trace && sys->renders == 1) {
        for (u32 i = 0; i < count; ++i) {
            std::printf("Ngs2 trace: render buffer %u: %llu bytes, type 0x%x, %u channels\n", i,
                        static_cast<unsigned long long>(buffers[i].size), buffers[i].format, buffers[i].channels);
        }
    }
    u32 frames = sys->grain;
    for (u32 i = 0; i < count; ++i) {
        const u64 divisor = static_cast<u64>(buffers[i].channels) * buffer_bytes(buffers[i]);
        if (divisor != 0 && buffers[i].size / divisor < frames) {
            frames = static_cast<u32>(buffers[i].size / divisor);
        }
    }
    frames = frames < kNgs2MaxFrames ? frames : kNgs2MaxFrames;
    for (u32 i = 0; i < count; ++i) {
        if (buffers[i].address != 0) {
            std::memset(reinterpret_cast<void*>(buffers[i].address), 0,
                        static_cast<u64>(frames) * buffers[i].channels * buffer_bytes(buffers[i]));
        }
    }
    each_voice(*sys, [&](ngs2_rack& r, ngs2_voice& v) {
        if (r.kind != kind_sampler) {
            std::memset(v.input, 0, frames * kNgs2MaxChannels * sizeof(float));
        }
    });
    each_voice(*sys, [&](ngs2_rack& r, ngs2_voice& v) {
        if (r.kind == kind_sampler && (v.flags & 0x26) == kNgs2Playing) {
            sampler_render(s, v, sys->sample_rate, frames, grain, pcm);
        }
    });
    // No callback runs while the mixers pass their input on, so a voice's
    // depth is the same each time it is asked for within this grain.
    auto depth_of = [](const ngs2_voice& v) { return (v.flags & 0x5) == kNgs2SetUp ? mixer_depth(v, 16) : -1; };
    int deepest = 0;
    each_voice(*sys, [&](ngs2_rack& r, ngs2_voice& v) {
        if (is_mixer(r.kind)) {
            const int d = depth_of(v);
            deepest = d > deepest ? d : deepest;
        }
    });
    for (int d = deepest; d >= 1; --d) {
        each_voice(*sys, [&](ngs2_rack& r, ngs2_voice& v) {
            if ((r.kind == kind_submixer || r.kind == kind_eq) && depth_of(v) == d) {
                route(v, v.input, frames, v.channels);
            }
        });
    }
    each_voice(*sys, [&](ngs2_rack& r, ngs2_voice& v) {
        if (r.kind != kind_mastering || (v.flags & 0x5) != kNgs2SetUp || v.buffer_index >= count) {
            return;
        }
        const ngs2_render_buffer& b = buffers[v.buffer_index];
        if (b.address != 0 && b.channels >= 1 && b.channels <= 8) {
            master_mix(v, b, frames);
        }
    });
    if (trace) {
        trace_peaks(*sys, buffers, count, frames);
    }
    return 0;
}
