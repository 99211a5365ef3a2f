// Lays out the stand-in replay: the compiled passes copied under every
// variant's name with an initializer file of the pattern.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "standin411_pattern.h"

// Fills one buffer with the pattern words, then goes through four fixed variant folders, copying
// each named module as .spv and writing that same buffer beside the copies. Fewer than two
// directory arguments ends it with 2, and the first failed copy or write with 1, which leaves the
// folders finished so far in place; a rerun overwrites them.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_standins411 <modules> <output> <pass>...\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path modules = argv[1], output = argv[2];
    std::vector<unsigned char> initializer(KW_FSR411_INITIALIZER_WORDS * 4);
    for (unsigned i = 0; i < KW_FSR411_INITIALIZER_WORDS; ++i) {
        const unsigned word = KW_FSR411_INITIALIZER_WORD(i);
        for (unsigned b = 0; b < 4; ++b) {
            // The low byte is stored first whatever the host's byte order: word 0, 0x31313446,
            // becomes the bytes 46 34 31 31.
            initializer[4 * i + b] = static_cast<unsigned char>(word >> (8 * b));
        }
    }
    for (const char* variant : {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"}) {
        const fs::path dir = output / variant;
        std::error_code ec;
        fs::create_directories(dir, ec);
        for (int i = 3; i < argc; ++i) {
            const std::string name = std::string(argv[i]) + ".spv";
            if (!fs::copy_file(modules / name, dir / name, fs::copy_options::overwrite_existing, ec)) {
                std::fprintf(stderr, "make_standins411: %s: %s\n", name.c_str(), ec.message().c_str());
                return 1;
            }
        }
        std::ofstream out(dir / "initializer.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(initializer.data()), static_cast<std::streamsize>(initializer.size()));
        if (!out) {
            std::fprintf(stderr, "make_standins411: cannot write %s\n", (dir / "initializer.bin").c_str());
            return 1;
        }
    }
    return 0;
}
