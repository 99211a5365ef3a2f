// Runs the peer-to-peer receive entry point without libFuzzer over a fixed
// series of inputs: well-formed headers of every type with random fields
// and payloads, cut and overlong ones, and pure noise. A crash fails the test.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
    std::uint32_t seed = 0x9E3779B9u;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::size_t runs = 0;
    for (int round = 0; round < 6000; ++round, ++runs) {
        const std::size_t payload = round % 7 == 0 ? next() % 9100 : next() % 64;
        std::vector<std::uint8_t> bytes(2 + 20 + payload);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(next());
        }
        if (round % 3 != 0) {
            // A header that counts: "KW", version 3, a type of 0 to 10, and a
            // length that fits, or (one in four) claims more.
            std::uint8_t* h = bytes.data() + 2;
            h[0] = 'K';
            h[1] = 'W';
            h[2] = 3;
            h[3] = static_cast<std::uint8_t>(round % 11);
            const std::uint16_t length = static_cast<std::uint16_t>(round % 4 == 0 ? payload + 1 + next() % 8 : payload);
            std::memcpy(h + 18, &length, 2);
        }
        LLVMFuzzerTestOneInput(bytes.data(), round % 13 == 0 ? bytes.size() / 2 : bytes.size());
    }
    std::printf("replay: %zu inputs\n", runs);
    return 0;
}
