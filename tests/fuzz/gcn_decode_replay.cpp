// Runs the decoder over generated code without libFuzzer, each run placed
// against a page without access so that a read past the code faults: random
// dwords, random dwords under every encoding's leading bits, and every
// encoding's first dword alone in the last dword. A crash fails the test.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

void DecodeAll(const std::uint32_t* code, std::size_t count);

namespace {

constexpr std::uint32_t kPrefixes[] = {0x00000000, 0x7C000000, 0x7E000000, 0x80000000, 0xB0000000, 0xBE800000,
                                       0xBF000000, 0xBF800000, 0xC0000000, 0xC8000000, 0xCC000000, 0xD0000000,
                                       0xD8000000, 0xE0000000, 0xE8000000, 0xF0000000, 0xF8000000};
// Masks of the leading bits that select each encoding above.
constexpr std::uint32_t kMasks[] = {0x80000000, 0xFE000000, 0xFE000000, 0xC0000000, 0xF0000000, 0xFF800000,
                                    0xFF800000, 0xFF800000, 0xF8000000, 0xFC000000, 0xFC000000, 0xFC000000,
                                    0xFC000000, 0xFC000000, 0xFC000000, 0xFC000000, 0xFC000000};
constexpr std::size_t kMaxDwords = 64;

std::uint32_t seed = 0x9e3779b9u;
std::uint32_t Next() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

} // namespace

int main() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<std::uint8_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED || mprotect(base + page, page, PROT_NONE) != 0) {
        std::perror("replay: guard page");
        return 1;
    }
    auto* guard = reinterpret_cast<std::uint32_t*>(base + page);
    std::size_t runs = 0;
    auto run = [&](const std::uint32_t* words, std::size_t count) {
        std::uint32_t* code = guard - count;
        std::memcpy(code, words, count * 4);
        DecodeAll(code, count);
        ++runs;
    };

    std::uint32_t words[kMaxDwords];
    for (int round = 0; round < 20000; ++round) {
        const std::size_t count = 1 + Next() % kMaxDwords;
        const std::size_t family = Next() % (std::size(kPrefixes) + 1);
        for (std::size_t i = 0; i < count; ++i) {
            words[i] = Next();
            if (family < std::size(kPrefixes)) {
                words[i] = (words[i] & ~kMasks[family]) | kPrefixes[family];
            }
        }
        run(words, count);
    }
    for (std::size_t e = 0; e < std::size(kPrefixes); ++e) {
        for (std::uint32_t low : {0x0u, 0xFFu, 0xF9u, 0xFAu, 0x1FFu, 0x00FF00FFu}) {
            words[0] = (low & ~kMasks[e]) | kPrefixes[e];
            run(words, 1);
        }
    }
    std::printf("replay: %zu code buffers\n", runs);
    munmap(base, 2 * page);
    return 0;
}
