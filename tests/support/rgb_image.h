// A picture as 0xRRGGBB words, row by row from the top, and its PNG file.
// The tests' X captures and tools/xshot share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwtest {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // width x height

    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Writes `image` as an 8-bit RGB PNG at `path`; false, with the reason in
// `error`, when the file cannot be written.
bool WritePng(const std::string& path, const RgbImage& image, std::string* error = nullptr);

} // namespace kwtest
