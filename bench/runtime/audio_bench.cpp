// One output call of 256 frames without pacing (handle check, port lock,
// conversion with volume, the downmix where the port has one) on the timer
// sink, next to a plain copy of the same bytes: what a port costs above
// moving the samples.
//
// Measured on 8 shared CPUs under load, CPU time per call, best of 5
// interleaved repetitions: copy of 256 stereo s16 frames 20.3 ns; output of
// them 54 to 58 ns (the port's lock, the clock at about 28 ns, and the
// volume on 16 samples a vector, about 16 ns); 256 stereo float frames
// 79 ns; 256 eight-channel float frames with the remap 289 ns. With the
// volume on eight samples a vector the s16 output took 121 to 147 ns, and
// before the vector conversion and the lock-free handle check 397 to 408 ns.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "audio_service.h"

namespace {

constexpr u32 kFrames = 256;

// A service on the timer sink with one port of the format.
struct port_fixture {
    explicit port_fixture(u32 format) : service(silent()) {
        service.init();
        handle = static_cast<u32>(service.open(0, kFrames, 48000, format));
    }
    static audio_switches silent() {
        audio_switches s;
        s.silent = true;
        return s;
    }
    audio_output_service service;
    u32 handle = 0;
};

void output_loop(benchmark::State& state, u32 format, std::size_t source_bytes) {
    port_fixture port(format);
    const s32 volume[8] = {0x6000, 0x5000};
    port.service.volume(port.handle, 0x3, volume);
    std::vector<u8> samples(source_bytes, 0x11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(port.service.output(port.handle, samples.data(), false));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * source_bytes));
}

void OutputStereoS16(benchmark::State& state) { output_loop(state, 1, kFrames * 2 * 2); }
void OutputStereoFloat(benchmark::State& state) { output_loop(state, 4, kFrames * 2 * 4); }
void OutputEightFloatRemapped(benchmark::State& state) { output_loop(state, 5, kFrames * 8 * 4); }

// A port only downmixes on a two-channel device, so the downmix is measured
// on the conversion alone.
void ConvertEightFloatDownmix(benchmark::State& state) {
    const s32 volume[8] = {0x6000, 0x5000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    std::vector<float> samples(kFrames * 8, 0.125f);
    alignas(16) static u8 work[kAudioWorkBytes];
    const audio_layout layout{static_cast<int>(kFrames), 8, true, false, true};
    for (auto _ : state) {
        benchmark::DoNotOptimize(audio_convert(layout, volume, samples.data(), work));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * samples.size() * sizeof(float)));
}

void CopyStereoS16(benchmark::State& state) {
    const std::size_t bytes = kFrames * 2 * 2;
    std::vector<u8> source(bytes, 0x11), target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
}

} // namespace

BENCHMARK(CopyStereoS16);
BENCHMARK(OutputStereoS16);
BENCHMARK(OutputStereoFloat);
BENCHMARK(OutputEightFloatRemapped);
BENCHMARK(ConvertEightFloatDownmix);
