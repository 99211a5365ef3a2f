// The game's hottest small calls next to their host equivalents, in the same
// run: memcpy and memset through a function pointer, the two memory queries
// beside a plain sequence-lock read, and a 64-byte file read beside the
// host's pread. Each runs on 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "guest_files.h"
#include "guest_files_entries.h"
#include "guest_libc.h"
#include "guest_memory.h"

namespace {

using copy_function = void* (*)(void*, const void*, std::size_t);
using fill_function = void* (*)(void*, int, std::size_t);

// Read through volatile pointers, so that the compiler cannot see through
// the call and the host's functions pay the same indirect call the game does.
copy_function volatile host_copy = &std::memcpy;
copy_function volatile guest_copy = &guest_memcpy;
fill_function volatile host_fill = &std::memset;
fill_function volatile guest_fill = &guest_memset;

// range(0): bytes per call.
void run_copy(benchmark::State& state, copy_function volatile& function) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    alignas(64) unsigned char source[4096];
    alignas(64) unsigned char target[4096];
    std::memset(source, 0x5a, sizeof source);
    for (auto _ : state) {
        benchmark::DoNotOptimize(function(target, source, size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void run_fill(benchmark::State& state, fill_function volatile& function) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    alignas(64) unsigned char target[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(function(target, 0x33, size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_HostMemcpy(benchmark::State& state) { run_copy(state, host_copy); }
void BM_GuestMemcpy(benchmark::State& state) { run_copy(state, guest_copy); }
void BM_HostMemset(benchmark::State& state) { run_fill(state, host_fill); }
void BM_GuestMemset(benchmark::State& state) { run_fill(state, guest_fill); }
BENCHMARK(BM_HostMemcpy)->Arg(64)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GuestMemcpy)->Arg(64)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HostMemset)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GuestMemset)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();

// --- Memory queries -------------------------------------------------------------

constexpr u64 kPage = 0x4000;

u64 query_target() {
    static const u64 address = [] {
        u64 at = 0;
        map_flexible(&at, kPage * 4, 0x33, 0);
        return at;
    }();
    return address;
}

// The host's cheapest consistent read of a small record that rarely
// changes: a sequence-lock read of start, end and protection.
struct seqlock_record {
    std::atomic<u64> sequence{0};
    std::atomic<u64> start{0x1000}, end{0x2000};
    std::atomic<u32> protection{3};
};
seqlock_record record;

void BM_HostSeqlockRead(benchmark::State& state) {
    for (auto _ : state) {
        u64 start, end;
        u32 protection;
        u64 before;
        do {
            before = record.sequence.load(std::memory_order_acquire);
            start = record.start.load(std::memory_order_relaxed);
            end = record.end.load(std::memory_order_relaxed);
            protection = record.protection.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
        } while ((before & 1) || record.sequence.load(std::memory_order_relaxed) != before);
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(end);
        benchmark::DoNotOptimize(protection);
    }
}
BENCHMARK(BM_HostSeqlockRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_QueryProtection(benchmark::State& state) {
    const u64 at = query_target() + 0x100;
    for (auto _ : state) {
        u64 start = 0, end = 0;
        u32 protection = 0;
        benchmark::DoNotOptimize(query_protection(at, &start, &end, &protection));
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(BM_QueryProtection)->Threads(1)->Threads(4)->UseRealTime();

void BM_VirtualQuery(benchmark::State& state) {
    const u64 at = query_target() + 0x100;
    for (auto _ : state) {
        virtual_query_info info;
        benchmark::DoNotOptimize(virtual_query(at, 0, &info, sizeof info));
        benchmark::DoNotOptimize(info.start);
    }
}
BENCHMARK(BM_VirtualQuery)->Threads(1)->Threads(4)->UseRealTime();

// --- File reads -------------------------------------------------------------------

// A user folder with a 64 KiB data file, configured as the guest file
// system; the file's host path for the host's own reads.
struct file_fixture {
    std::string host_path;
    file_fixture() {
        char folder[] = "/tmp/kw_bench_XXXXXX";
        if (!mkdtemp(folder)) {
            std::abort();
        }
        const std::string base = folder;
        const std::string game = base + "/app0";
        mkdir(game.c_str(), 0755);
        if (runtime_file_configure(game.c_str(), (base + "/user").c_str()) != 0) {
            std::abort();
        }
        host_path = base + "/user/data/blob";
        const int fd = open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        static unsigned char bytes[65536];
        if (fd < 0 || write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
            std::abort();
        }
        close(fd);
    }
};

file_fixture& files() {
    static file_fixture f;
    return f;
}

void BM_HostPread64(benchmark::State& state) {
    const int fd = open(files().host_path.c_str(), O_RDONLY);
    alignas(64) unsigned char buffer[64];
    s64 offset = static_cast<s64>(state.thread_index()) * 4096;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, buffer, sizeof buffer, offset));
        offset = (offset + 64) & 0xffff;
    }
    close(fd);
}
BENCHMARK(BM_HostPread64)->Threads(1)->Threads(4)->UseRealTime();

void BM_GuestPread64(benchmark::State& state) {
    files();
    const int fd = guest_files::kernel_open("/data/blob", 0, 0);
    alignas(64) unsigned char buffer[64];
    s64 offset = static_cast<s64>(state.thread_index()) * 4096;
    for (auto _ : state) {
        benchmark::DoNotOptimize(guest_files::kernel_pread(fd, buffer, sizeof buffer, offset));
        offset = (offset + 64) & 0xffff;
    }
    guest_files::kernel_close(fd);
}
BENCHMARK(BM_GuestPread64)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
