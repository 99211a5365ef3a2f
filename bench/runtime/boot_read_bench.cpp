// Reading and checking a large boot file, the image into fresh memory: 64 segments, the limit of 1,000,000
// relocations, 100,000 imports and a 64 MiB image.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "boot_file.h"
#include "boot_fixture.h"
#include "boot_writer.h"

namespace {

std::string write_large_boot() {
    constexpr bootfmt::u64 kSegment = 1 << 20;
    bootfmt::BootImage b;
    b.image.assign(64 * kSegment, 0);
    for (bootfmt::u64 i = 0; i < 64; ++i) {
        b.segments.push_back({i * kSegment, kSegment, i == 0 ? 5u : 6u});
    }
    b.modules = {{0, b.image.size(), 0x10, 0, 0, 0, 0}};
    for (int i = 0; i < 100000; ++i) {
        b.imports.push_back("AAAAAAAAAAA#lib" + std::to_string(i));
    }
    for (bootfmt::u64 i = 0; i < 1000000; ++i) {
        const bootfmt::u64 kind = i % 3;
        b.relocations.push_back({kSegment + i * 8 % (63 * kSegment), kind, kind == 0 ? i : i % 100000, 0});
    }
    return bench::write_boot(b);
}

void BM_BootRead(benchmark::State& state) {
    static const std::string path = write_large_boot();
    for (auto _ : state) {
        boot_file boot;
        boot_image_source image;
        const char* error = boot_read(path.c_str(), {}, &boot, &image);
        // Not zeroed first: fresh pages, as the loader's block gives them.
        const std::unique_ptr<u8[]> bytes(new u8[boot.image_size]);
        if (!error) {
            error = image.read(&boot, bytes.get());
        }
        if (error) {
            state.SkipWithError(error);
            break;
        }
        benchmark::DoNotOptimize(boot.image);
    }
}
BENCHMARK(BM_BootRead)->Unit(benchmark::kMillisecond);

} // namespace
