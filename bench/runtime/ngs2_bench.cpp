// One render of 64 playing PCM sampler voices (16-bit mono, 48 kHz, pitch
// 1) into one mastering voice and a stereo float buffer, next to a plain
// multiply-add of the same samples into the same buffer: what the mixer's
// decoding, resampling, routing and limiter cost above the arithmetic.
// Frames rendered per second are reported as items per second.
//
// Measured on 8 shared CPUs under heavy load, default build, best of 5
// interleaved repetitions: the render 6.6 M frames/s (39 us per 256-frame
// grain, 2.4 ns per voice-frame); the plain loop 40.8 M frames/s (6.2x).
// Frame by frame, before the block render, it was 1.1 to 1.6 M frames/s.
// On 15 shared CPUs under a load average of 10 to 30, three runs: 13.7 to
// 16.3 us a grain (15.7 to 18.6 M frames/s), 2.15x to 2.48x the plain loop,
// where it had been 3.9x to 5.1x before s16 sources widened in vectors,
// mono mixed into stereo four frames a step and the mastering mix went by
// chunks; under callgrind 201,000 instructions a grain against the plain
// loop's 83,000 (2.4x), from 437,000 (5.3x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ngs2.h"

namespace {

constexpr u32 kVoices = 64;
constexpr u32 kGrain = 256;
constexpr u32 kSamples = 1 << 16; // per voice; an endless block loops over them

template <typename... W>
std::vector<u8> block(u32 id, const W&... data) {
    std::vector<u8> b(8);
    (b.insert(b.end(), reinterpret_cast<const u8*>(&data), reinterpret_cast<const u8*>(&data) + sizeof data), ...);
    const u16 size = static_cast<u16>(b.size());
    std::memcpy(b.data(), &size, 2);
    std::memcpy(b.data() + 4, &id, 4);
    return b;
}

struct blocks_data {
    u64 address;
    u32 flags, count;
    u64 blocks;
};

struct mixer {
    mixer() : samples(kSamples) {
        for (u32 i = 0; i < kSamples; ++i) {
            samples[i] = static_cast<s16>((i * 37) % 2000 - 1000);
        }
        ngs2::system_create(nullptr, record, &system);
        u8 option[48] = {48};
        std::memcpy(option + 32, &kVoices, 4);
        ngs2::rack_create(system, kNgs2Sampler, option, record, &samplers);
        ngs2::rack_create(system, kNgs2Mastering, nullptr, record, &masters);
        u64 master = 0;
        ngs2::rack_voice(masters, 0, &master);
        ngs2::voice_control(master, block(0x30000000, u32{2}).data());
        const ngs2_waveform_format f{kNgs2S16, 1, 48000, 0, {0, 0}};
        const ngs2_waveform_block b{0, kSamples * 2, kNgs2Endless, 0, 0, 0, 0};
        for (u32 i = 0; i < kVoices; ++i) {
            u64 v = 0;
            ngs2::rack_voice(samplers, i, &v);
            ngs2::voice_control(v, block(0x10000000, f).data());
            ngs2::voice_control(v, block(0x10000001, blocks_data{reinterpret_cast<u64>(samples.data()), 0, 1, 0}, b).data());
            ngs2::voice_control(v, block(5, u32{0}, u32{0}, master).data());
            ngs2::voice_control(v, block(2, u32{0}, 1.0f / kVoices).data());
            ngs2::voice_control(v, block(6, u32{0}).data());
        }
    }
    ~mixer() { ngs2::system_destroy(system, nullptr); }
    std::vector<s16> samples;
    u8 record[64] = {};
    u64 system = 0, samplers = 0, masters = 0;
};

void BM_RenderSixtyFourVoices(benchmark::State& state) {
    mixer m;
    std::vector<float> out(kGrain * 2);
    const ngs2_render_buffer b{reinterpret_cast<u64>(out.data()), out.size() * 4, 0, 2};
    for (auto _ : state) {
        ngs2::system_render(m.system, &b, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations()) * kGrain);
}
BENCHMARK(BM_RenderSixtyFourVoices);

void BM_PlainMultiplyAdd(benchmark::State& state) {
    std::vector<s16> samples(kSamples);
    for (u32 i = 0; i < kSamples; ++i) {
        samples[i] = static_cast<s16>((i * 37) % 2000 - 1000);
    }
    std::vector<float> out(kGrain * 2);
    u32 at = 0;
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size() * 4);
        for (u32 v = 0; v < kVoices; ++v) {
            const s16* s = samples.data() + (at + v) % (kSamples - kGrain);
            for (u32 f = 0; f < kGrain; ++f) {
                const float x = s[f] * (1.0f / 32768.0f) * (1.0f / kVoices);
                out[2 * f] += x;
                out[2 * f + 1] += x;
            }
        }
        at = (at + kGrain) % (kSamples - kGrain);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations()) * kGrain);
}
BENCHMARK(BM_PlainMultiplyAdd);

} // namespace
