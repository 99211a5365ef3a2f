// Runs the command-buffer fuzzing entry point without libFuzzer over a fixed
// series of pseudo-random inputs. A crash, an abort or a hang fails the test.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
    std::uint32_t seed = 0x9E3779B9u;
    std::size_t runs = 0;
    for (int round = 0; round < 400; ++round, ++runs) {
        std::vector<std::uint8_t> bytes(1 + (round * 53) % 2048);
        for (auto& b : bytes) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replay: %zu inputs\n", runs);
    return 0;
}
