/*
 * Writes an RgbImage to disk through libpng's simplified API. The picture is checked first, then
 * the file is opened, the packed words are spread into three bytes per pixel, and libpng encodes
 * them in one call. Each failure goes through one lambda that fills `error`, if given, and returns
 * false.
 */
#include "rgb_image.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace kwtest {

bool WritePng(const std::string& path, const RgbImage& image, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    // Checked before the file is opened, so a malformed image does not truncate an existing file.
    // Both sides are widened before multiplying, which avoids int overflow.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
        return fail("the image has no pixels");
    }
    // The deleter closes the file on each return path below.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        return fail("cannot open " + path);
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rows(static_cast<std::size_t>(image.width) * image.height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // Red comes first, as PNG_FORMAT_RGB expects: 0x112233 becomes 11 22 33.
        rows[3 * i] = static_cast<unsigned char>(image.pixels[i] >> 16);
        rows[3 * i + 1] = static_cast<unsigned char>(image.pixels[i] >> 8);
        rows[3 * i + 2] = static_cast<unsigned char>(image.pixels[i]);
    }
    // The second 0 is the row stride, which tells libpng that the rows are packed without padding.
    if (!png_image_write_to_stdio(&png, file.get(), 0, rows.data(), 0, nullptr)) {
        const std::string why = png.message;
        png_image_free(&png);
        return fail("cannot write " + path + ": " + why);
    }
    return true;
}

} // namespace kwtest
