// Nanoseconds per LZCNT: the native instruction, the rewritten one through
// its jump stub, and through the int3 trap, in the same run.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>

#include "faults.h"
#include "rewrite.h"
#include "isa_sites.h"

namespace {

constexpr std::size_t kPage = 4096;
const std::uint8_t kCode[] = {0xF3, 0x48, 0x0F, 0xBD, 0xC7, 0xC3}; // lzcnt rax, rdi; ret

using lzcnt_fn = std::uint64_t (*)(std::uint64_t);

// Code page and stub page; the site rewritten when mode is not 255.
struct Function {
    std::uint8_t* base = nullptr;
    isa_table table;
    explicit Function(std::uint8_t mode) {
        base = static_cast<std::uint8_t*>(
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memcpy(base, kCode, sizeof kCode);
        if (mode != 255) {
            const mkisa::CodeRange range{0, sizeof kCode};
            table.sites = mkisa::find_sites({base, sizeof kCode}, {&range, 1});
            table.counts.assign(table.sites.size(), 0);
            table.sites[0].mode = mode;
            isa_result result;
            isa_rewrite_apply(&result, table, base, base + kPage, -1);
        }
        mprotect(base, 2 * kPage, PROT_READ | PROT_EXEC);
    }
    ~Function() { munmap(base, 2 * kPage); }
    lzcnt_fn fn() const { return reinterpret_cast<lzcnt_fn>(base); }
};

void run(benchmark::State& state, const Function& f) {
    std::uint64_t v = 0x00F0000000000000ull;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.fn()(v));
        v ^= 1;
    }
}

void BM_LzcntNative(benchmark::State& state) {
    const Function f(255);
    run(state, f);
}

void BM_LzcntStub(benchmark::State& state) {
    const Function f(isa_mode_jump);
    run(state, f);
}

void BM_LzcntTrap(benchmark::State& state) {
    faults_install();
    Function f(isa_mode_trap);
    isa_rewrite_set_active(&f.table);
    run(state, f);
    isa_rewrite_set_active(nullptr);
}

BENCHMARK(BM_LzcntNative);
BENCHMARK(BM_LzcntStub);
BENCHMARK(BM_LzcntTrap);

} // namespace
