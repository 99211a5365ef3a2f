// One 64-byte save-memory write (journal written and synced, the bytes
// written in place and synced, the journal removed) at two sizes of save
// memory: the cost follows the write, not the memory. The folder is under
// TMPDIR (default /tmp), so the figures are those of its file system.
//
// Measured on 8 shared CPUs over ext4, wall time per write: 14.4 ms at 4 MiB
// and 15.6 ms at 256 MiB, 0.65 ms of it CPU; the rest is the three syncs.
// Rewriting the whole file took 16 ms at 4 MiB and grew with the memory.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "guest_files.h"
#include "savedata.h"
#include "savedata_entries.h"

namespace {

std::string folder;

// The library over a user folder of its own, for the process; removed at exit.
bool ready() {
    static const bool configured = [] {
        const char* base = std::getenv("TMPDIR");
        folder = std::string(base && base[0] ? base : "/tmp") + "/kw_savedata_bench.XXXXXX";
        if (!mkdtemp(folder.data())) {
            return false;
        }
        std::atexit([] { std::filesystem::remove_all(folder); });
        const std::string app0 = folder + "/app0";
        const std::string user = folder + "/user";
        return mkdir(app0.c_str(), 0755) == 0 && runtime_file_configure(app0.c_str(), user.c_str()) == 0 &&
               savedata_initialize() == 0;
    }();
    return configured;
}

void MemoryWrite64(benchmark::State& state) {
    const u64 memory = static_cast<u64>(state.range(0)) << 20;
    if (!ready() || savedata_memory_setup(1, memory, nullptr) != 0) {
        state.SkipWithError("save memory could not be set up");
        return;
    }
    u8 bytes[64] = {};
    s64 offset = 0;
    for (auto _ : state) {
        bytes[0] += 1;
        if (savedata_memory_set(1, bytes, sizeof bytes, offset) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        offset = (offset + 4096) % static_cast<s64>(memory);
    }
    state.SetLabel(std::to_string(state.range(0)) + " MiB of save memory");
}

} // namespace

BENCHMARK(MemoryWrite64)->Arg(4)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
