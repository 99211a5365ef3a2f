// One grain of a system: samplers into the mixers' inputs, submixers in
// depth order, then the mastering voices through their level matrix and
// limiter into the game's buffers.
#include <cmath>
#include <cstdio>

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

// Frames of sc channels added into frames of dc through the levels. The
// channel counts are constants for the common layouts, so the loops unroll
// and run over the frames in vectors.
template <u32 SC, u32 DC>
void mix_fixed(const float* samples, u32 frames, const float (&levels)[kNgs2MaxChannels][kNgs2MaxChannels],
               float* in) {
    float l[SC][DC];
    for (u32 i = 0; i < SC; ++i) {
        for (u32 o = 0; o < DC; ++o) {
            l[i][o] = levels[i][o];
        }
    }
    for (u32 f = 0; f < frames; ++f) {
        const float* src = samples + f * SC;
        float* dst = in + f * DC;
        for (u32 o = 0; o < DC; ++o) {
            float sum = 0.0f;
            for (u32 i = 0; i < SC; ++i) {
                sum += src[i] * l[i][o];
            }
            dst[o] += sum;
        }
    }
}

// Mono and stereo into stereo, two frames a vector: the lanes hold the same
// sums, in the same order, as mix_fixed's.
void mix_into_stereo(const float* samples, u32 frames, u32 sc,
                     const float (&levels)[kNgs2MaxChannels][kNgs2MaxChannels], float* in) {
    const f32x4 zero = splat4(0.0f);
    const f32x4 l0{levels[0][0], levels[0][1], levels[0][0], levels[0][1]};
    const f32x4 l1 = sc == 2 ? f32x4{levels[1][0], levels[1][1], levels[1][0], levels[1][1]} : zero;
    u32 f = 0;
    for (; f + 2 <= frames; f += 2) {
        f32x4 sum;
        if (sc == 1) {
            const f32x4 s{samples[f], samples[f], samples[f + 1], samples[f + 1]};
            sum = zero + s * l0;
        } else {
            const f32x4 s = load4<f32x4>(samples + 2 * f);
            const f32x4 left{s[0], s[0], s[2], s[2]};
            const f32x4 right{s[1], s[1], s[3], s[3]};
            sum = (zero + left * l0) + right * l1;
        }
        store4(in + 2 * f, load4<f32x4>(in + 2 * f) + sum);
    }
    if (f < frames) {
        sc == 1 ? mix_fixed<1, 2>(samples + f, frames - f, levels, in + 2 * f)
                : mix_fixed<2, 2>(samples + 2 * f, frames - f, levels, in + 2 * f);
    }
}

void mix_into(const float* samples, u32 frames, u32 sc, u32 dc,
              const float (&levels)[kNgs2MaxChannels][kNgs2MaxChannels], float* in) {
    if ((sc == 1 || sc == 2) && dc == 2) {
        return mix_into_stereo(samples, frames, sc, levels, in);
    }
    if (sc == 1 && dc == 1) {
        return mix_fixed<1, 1>(samples, frames, levels, in);
    }
    if (sc == 2 && dc == 1) {
        return mix_fixed<2, 1>(samples, frames, levels, in);
    }
    for (u32 f = 0; f < frames; ++f) {
        const float* src = samples + f * sc;
        float* dst = in + f * dc;
        for (u32 o = 0; o < dc; ++o) {
            float sum = 0.0f;
            for (u32 i = 0; i < sc; ++i) {
                sum += src[i] * levels[i][o];
            }
            dst[o] += sum;
        }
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
    float levels[kNgs2MaxChannels][kNgs2MaxChannels];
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
        mix_into(samples, frames, sc, dc, levels, d->input);
    }
}

void master_mix(ngs2_voice& v, const ngs2_render_buffer& b, u32 frames) {
    const u32 vc = v.channels, bc = b.channels;
    float m[kNgs2MaxChannels][kNgs2MaxChannels];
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
    for (u32 f = 0; f < frames; ++f) {
        float mixed[kNgs2MaxChannels];
        float peak = 0.0f;
        for (u32 o = 0; o < bc; ++o) {
            float sum = 0.0f;
            for (u32 i = 0; i < vc; ++i) {
                sum += v.input[f * vc + i] * m[i][o];
            }
            mixed[o] = sum;
            peak = std::fmax(peak, std::fabs(sum));
        }
        const float target = peak > threshold ? threshold / peak : 1.0f;
        if (g > target) {
            g = target;
        } else {
            g += (1.0f - g) * kRecovery;
        }
        if (b.format == kNgs2BufferS16) {
            s16* out = reinterpret_cast<s16*>(b.address) + static_cast<u64>(f) * bc;
            for (u32 o = 0; o < bc; ++o) {
                const float x = static_cast<float>(out[o]) * (1.0f / 32768.0f) + mixed[o] * g;
                out[o] = x >= 1.0f    ? s16{32767}
                         : x <= -1.0f ? s16{-32768}
                                      : static_cast<s16>(std::lround(x * 32767.0f));
            }
        } else {
            float* out = reinterpret_cast<float*>(b.address) + static_cast<u64>(f) * bc;
            for (u32 o = 0; o < bc; ++o) {
                out[o] += mixed[o] * g;
            }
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
