// Runs the audio-decoding job fuzzing entry point without libFuzzer over a
// fixed series of pseudo-random inputs, half of them behind an MP3 frame
// header. A crash or abort fails the test.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
    std::uint32_t seed = 0x9E3779B9u;
    std::size_t runs = 0;
    for (int round = 0; round < 600; ++round, ++runs) {
        std::vector<std::uint8_t> bytes(2 + (round * 53) % 5000);
        for (auto& b : bytes) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        if (round % 4 == 0 && bytes.size() > 5) {
            bytes[0] &= 0xFE; // MP3
            bytes[1] = 0xFF;
            bytes[2] = 0xFB;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replay: %zu inputs\n", runs);
    return 0;
}
