// The runtime's whole load path for a 64 MiB image with 100,000 relocations
// (read and check, map, bind, the signature searches of the cheats, the
// game-state tracker and the label-wait patch, protection, release) next to
// a bare reference loader that only maps, reads and applies the relocations.
// The goal is the load path within 1.3x of the reference, in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "boot_fixture.h"
#include "cheats.h"
#include "game_state.h"
#include "label_wait_patch.h"
#include "loader.h"
#include "title_scan.h"

namespace {

constexpr bootfmt::u64 kMiB = 1 << 20;
constexpr bootfmt::u64 kCode = 16 * kMiB;   // r-x
constexpr bootfmt::u64 kRodata = 8 * kMiB;  // r--
constexpr bootfmt::u64 kData = 8 * kMiB;    // rw-, holds every relocated slot
constexpr bootfmt::u64 kBss = 32 * kMiB;    // rw-
constexpr bootfmt::u64 kRelocations = 100000;

const std::string& boot_path() {
    static const std::string path = [] {
        bootfmt::BootImage b;
        b.entry = 0x10;
        b.image.assign(kCode + kRodata + kData + kBss, 0);
        bench::fill_code(b.image, 0, kCode);
        b.segments = {{0, kCode, 5}, {kCode, kRodata, 4}, {kCode + kRodata, kData + kBss, 6}};
        b.procparam = kCode;
        b.modules = {{0, b.image.size(), 0x20, 0, 0, 0, 0}};
        for (bootfmt::u64 i = 0; i < kRelocations; ++i) {
            b.relocations.push_back({kCode + kRodata + i * 80, 0, (i * 4096) % b.image.size(), 0});
        }
        return bench::write_boot(b);
    }();
    return path;
}

void BM_RuntimeLoadPath(benchmark::State& state) {
    const std::string& path = boot_path();
    boot_read_options options;
    options.page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    bench::quiet_stdout quiet;
    for (auto _ : state) {
        loader_read(path.c_str(), options);
        loader_bind();
        const boot_file& b = loaded_boot();
        const std::vector<kw_code_range> code = loaded_code();
        const kw_signature_hits hits = runtime_title_scan(b.image, b.image_size, code.data(), code.size());
        runtime_cheats_configure(b.image, b.image_size, &hits);
        runtime_state_configure(b.image, b.image_size, &hits);
        runtime_label_wait_install(b.image, b.image_size, loaded_block().label_page, kPatchPageBytes, &hits);
        loader_protect();
        benchmark::DoNotOptimize(b.image[0x10]);
        loader_release();
    }
}
BENCHMARK(BM_RuntimeLoadPath)->Unit(benchmark::kMillisecond)->UseRealTime();

u64 word_at(const std::vector<u8>& bytes, std::size_t at) {
    u64 v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// Knows the layout of a version-5 file and trusts it: the floor any loader
// of this file pays.
void BM_ReferenceLoader(benchmark::State& state) {
    const std::string& path = boot_path();
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        std::vector<u8> head(8 + 6 * 8 + 6 * 8);
        if (pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
            state.SkipWithError("short header");
            break;
        }
        const u64 image_size = word_at(head, 8), segments = word_at(head, 24), relocations = word_at(head, 32),
                  imports = word_at(head, 40), modules = word_at(head, 56 + 5 * 8);
        const u64 bindings_at = 56 + 6 * 8 + modules * 7 * 8;
        u64 bindings = 0;
        if (pread(fd, &bindings, 8, static_cast<off_t>(bindings_at)) != 8) {
            state.SkipWithError("short metadata");
            break;
        }
        const u64 relocations_at = bindings_at + 8 + bindings * 24 + segments * 24 + imports * 128;
        std::vector<u64> table(relocations * 4);
        const auto block = static_cast<u8*>(
            mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (lseek(fd, static_cast<off_t>(relocations_at), SEEK_SET) < 0 ||
            read(fd, table.data(), table.size() * 8) != static_cast<ssize_t>(table.size() * 8) ||
            read(fd, block, image_size) != static_cast<ssize_t>(image_size)) {
            state.SkipWithError("short file");
            break;
        }
        close(fd);
        for (u64 i = 0; i < relocations; ++i) {
            const u64 target = reinterpret_cast<u64>(block) + table[i * 4 + 2];
            std::memcpy(block + table[i * 4], &target, 8);
        }
        benchmark::DoNotOptimize(block[0x10]);
        munmap(block, image_size);
    }
}
BENCHMARK(BM_ReferenceLoader)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
