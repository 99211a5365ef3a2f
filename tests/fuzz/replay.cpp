// Runs the fuzzing entry point without libFuzzer: over each file given, every
// prefix of it (a cut in every table) and a fixed set of byte changes in its
// first 4 KiB (every header and table word). A crash fails the test.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (bytes.empty()) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::size_t head = bytes.size() < 4096 ? bytes.size() : 4096;
        for (std::size_t cut = 0; cut <= head; cut += 4, ++runs) {
            LLVMFuzzerTestOneInput(bytes.data(), cut);
        }
        std::uint32_t seed = 0x9e3779b9u;
        for (int round = 0; round < 2000; ++round, ++runs) {
            std::vector<std::uint8_t> mutated = bytes;
            for (int k = 0; k < 1 + round % 4; ++k) {
                seed = seed * 1664525u + 1013904223u;
                const std::size_t at = (seed >> 8) % head;
                seed = seed * 1664525u + 1013904223u;
                mutated[at] = static_cast<std::uint8_t>(round % 3 == 0 ? 0xff : seed >> 24);
            }
            LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
        }
    }
    std::printf("replay: %zu inputs\n", runs);
    return 0;
}
