// Runs the direct link's entry point without libFuzzer over a fixed series
// of inputs: room records, join replies, updates, joins and member data,
// well formed and then with random fields, cut short or overlong. A crash
// or an out-of-bounds access (in the sanitizer builds) fails the test.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A room record (7,328 bytes) in a room with Ann and Bob.
std::vector<std::uint8_t> good_room() {
    std::vector<std::uint8_t> r(7328, 0);
    const std::uint32_t one = 1;
    const std::uint64_t id = 0x4B570001;
    const std::uint16_t slots = 4, owner = 1;
    std::memcpy(&r[0], &one, 4);
    std::memcpy(&r[8], &id, 8);
    std::memcpy(&r[16], &slots, 2);
    std::memcpy(&r[18], &owner, 2);
    for (std::uint16_t m = 1; m <= 2; ++m) {
        const std::size_t at = 32 + (m - 1) * 1136u;
        std::memcpy(&r[at], &one, 4);
        std::memcpy(&r[at + 4], &m, 2);
        r[at + 6] = 'A';
    }
    return r;
}

} // namespace

int main() {
    std::uint32_t seed = 0x2545F491u;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const std::vector<std::uint8_t> room = good_room();
    std::size_t runs = 0;
    for (int round = 0; round < 4000; ++round, ++runs) {
        const std::uint8_t pick = static_cast<std::uint8_t>(next());
        std::vector<std::uint8_t> payload;
        const bool joiner = pick & 1;
        const unsigned type = joiner ? (pick >> 1) % 3 : (pick >> 1) & 1;
        if (joiner) {
            // 3: the record; 5: member id and the record at 8; 7: event,
            // member, values and the record at 16.
            const std::size_t head = type == 0 ? 0 : type == 1 ? 8 : 16;
            payload.assign(head, 0);
            payload.insert(payload.end(), room.begin(), room.end());
            const std::uint16_t events[] = {0x1101, 0x1102, 0x1106, 0x1107, 0x1105};
            if (type == 2) {
                std::memcpy(payload.data(), &events[next() % 5], 2);
            }
            if (type >= 1) {
                const std::uint16_t member = static_cast<std::uint16_t>(next() % 4);
                std::memcpy(payload.data() + (type == 1 ? 0 : 2), &member, 2);
            }
        } else {
            payload.assign(1088, 0);
            const std::uint64_t id = 0x4B570001;
            if (type == 0) {
                std::memcpy(payload.data(), &id, 8);
            } else {
                const std::uint16_t bob = 2;
                std::memcpy(payload.data(), &bob, 2);
                payload[12] = static_cast<std::uint8_t>(next() % 4);
            }
        }
        // Random fields: a few bytes anywhere, more of them in later rounds.
        const unsigned changes = round < 200 ? 0 : 1 + next() % 24;
        for (unsigned i = 0; i < changes && !payload.empty(); ++i) {
            const std::size_t at = next() % payload.size();
            payload[at] = static_cast<std::uint8_t>(next());
            if (next() % 4 == 0 && at + 4 <= payload.size()) {
                const std::uint32_t big = 0xFFFFFF00u | (next() & 0xFF);
                std::memcpy(payload.data() + at, &big, 4);
            }
        }
        if (round % 11 == 0) {
            payload.resize(next() % (payload.size() + 1));
        } else if (round % 17 == 0) {
            payload.resize(payload.size() + next() % 64, 0xEE);
        }
        std::vector<std::uint8_t> input(1, pick);
        input.insert(input.end(), payload.begin(), payload.end());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replay: %zu inputs\n", runs);
    return 0;
}
