// mkh264 WIDTH HEIGHT FRAMES NAME OUT: writes a short H.264 stream of the
// moving test pattern as C source: its bytes, each access unit's size and
// presentation time, in decode order.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "h264_stream.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: mkh264 WIDTH HEIGHT FRAMES NAME OUT\n");
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), frames = std::atoi(argv[3]);
    const std::string name = argv[4];
    if (width <= 0 || height <= 0 || frames <= 0 || width % 2 || height % 2) {
        std::fprintf(stderr, "mkh264: the size must be even and positive, the frame count positive\n");
        return 2;
    }
    const std::vector<kwh264::H264Unit> units = kwh264::make_h264_stream(width, height, frames, 0);
    FILE* out = std::fopen(argv[5], "w");
    if (!out) {
        std::perror(argv[5]);
        return 1;
    }
    std::fprintf(out, "/* Written by mkh264 %d %d %d %s: do not edit. */\n", width, height, frames, name.c_str());
    std::fprintf(out, "static const unsigned char %s_bytes[] = {", name.c_str());
    std::size_t n = 0;
    for (const kwh264::H264Unit& u : units) {
        for (const std::uint8_t b : u.bytes) {
            std::fprintf(out, "%s0x%02x,", n++ % 16 ? " " : "\n    ", b);
        }
    }
    std::fprintf(out, "\n};\nstatic const unsigned %s_sizes[] = {", name.c_str());
    for (const kwh264::H264Unit& u : units) {
        std::fprintf(out, " %zu,", u.bytes.size());
    }
    std::fprintf(out, " };\nstatic const unsigned long long %s_pts[] = {", name.c_str());
    for (const kwh264::H264Unit& u : units) {
        std::fprintf(out, " %lld,", static_cast<long long>(u.pts));
    }
    std::fprintf(out, " };\n#define %s_UNITS %zu\n#define %s_WIDTH %d\n#define %s_HEIGHT %d\n", name.c_str(),
                 units.size(), name.c_str(), width, name.c_str(), height);
    return std::fclose(out) == 0 ? 0 : 1;
}
