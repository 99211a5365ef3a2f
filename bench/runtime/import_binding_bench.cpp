// The cost of binding 20,000 import relocations over 1,000 imports: the
// relocation pass of a file whose slots are all function imports, next to
// the same pass over the same slots as image-relative relocations. The goal
// is at most 10 ms added by the imports.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "boot_fixture.h"
#include "import_names.h"
#include "loader.h"

namespace {

constexpr bootfmt::u64 kMiB = 1 << 20;
constexpr bootfmt::u64 kImports = 1000;
constexpr bootfmt::u64 kRelocations = 20000;

// Every name the import-name table knows, first to last (some bound by the
// runtime, some by no one), then names nothing knows.
std::string import_name(bootfmt::u64 i) {
    if (i < import_name_count) {
        return import_names[i].import_name;
    }
    return "Unknown" + std::to_string(i) + "#libSceBench";
}

std::string write_file(bool imports) {
    bootfmt::BootImage b;
    b.entry = 0x10;
    b.image.assign(4 * kMiB, 0);
    b.segments = {{0, kMiB, 5}, {kMiB, 3 * kMiB, 6}};
    b.procparam = kMiB;
    b.modules = {{0, b.image.size(), 0x20, 0, 0, 0, 0}};
    for (bootfmt::u64 i = 0; i < kImports; ++i) {
        b.imports.push_back(import_name(i));
    }
    for (bootfmt::u64 i = 0; i < kRelocations; ++i) {
        const bootfmt::u64 where = kMiB + 4096 + i * 64;
        b.relocations.push_back(imports ? bootfmt::Relocation{where, 1, i % kImports, 0}
                                        : bootfmt::Relocation{where, 0, i * 8, 0});
    }
    return bench::write_boot(b);
}

void bind_pass(benchmark::State& state, const std::string& path) {
    boot_read_options options;
    options.page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    bench::quiet_stdout quiet;
    for (auto _ : state) {
        loader_read(path.c_str(), options);
        const auto start = std::chrono::steady_clock::now();
        loader_bind();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        loader_release();
    }
}

void BM_BindImports(benchmark::State& state) {
    static const std::string path = write_file(true);
    bind_pass(state, path);
}
BENCHMARK(BM_BindImports)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_BindImageRelocations(benchmark::State& state) {
    static const std::string path = write_file(false);
    bind_pass(state, path);
}
BENCHMARK(BM_BindImageRelocations)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
