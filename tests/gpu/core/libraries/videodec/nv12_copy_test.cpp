// NV12 pictures into the console's buffer layout: which copy a picture's
// line sizes allow, the padding rows, and buffers that are too small.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/libraries/videodec/nv12_copy.h"

namespace {

using Libraries::Videodec::CopyNV12Data;

// A picture whose byte (x, y) of each plane tells its plane, row and column,
// with line sizes of the test's choice.
struct Picture {
    Picture(int width, int height, int luma_line, int chroma_line)
        : luma(static_cast<std::size_t>(luma_line) * height), chroma(static_cast<std::size_t>(chroma_line) * (height / 2)) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < luma_line; ++x) {
                luma[y * luma_line + x] = Luma(x, y);
            }
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < chroma_line; ++x) {
                chroma[y * chroma_line + x] = Chroma(x, y);
            }
        }
        frame.format = AV_PIX_FMT_NV12;
        frame.width = width;
        frame.height = height;
        frame.data[0] = luma.data();
        frame.data[1] = chroma.data();
        frame.linesize[0] = luma_line;
        frame.linesize[1] = chroma_line;
    }
    static u8 Luma(int x, int y) { return static_cast<u8>(x * 3 + y * 7); }
    static u8 Chroma(int x, int y) { return static_cast<u8>(128 + x * 5 - y * 11); }

    std::vector<u8> luma, chroma;
    AVFrame frame{};
};

TEST(CopyNV12Data, RowsLandAtThePitchWhateverTheLineSizes) {
    const struct {
        int width, height, luma_line, chroma_line;
    } cases[] = {
        {64, 64, 64, 64},   // one piece
        {64, 60, 64, 64},   // one piece, then padding rows
        {64, 64, 128, 64},  // width = pitch, luma lines longer: a sheared copy if taken whole
        {64, 64, 64, 96},   // the same for chroma
        {50, 36, 64, 64},   // narrower than the pitch
        {100, 30, 112, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " lines " << c.luma_line << "/"
                                        << c.chroma_line);
        Picture p(c.width, c.height, c.luma_line, c.chroma_line);
        const int pitch = (c.width + 63) / 64 * 64;
        const int rows = (c.height + 15) / 16 * 16;
        std::vector<u8> dst(static_cast<std::size_t>(pitch) * rows * 3 / 2, 0xEE);
        CopyNV12Data(dst.data(), dst.size(), p.frame);
        const u8* chroma = dst.data() + pitch * rows;
        for (int y = 0; y < rows; ++y) {
            const int from = std::min(y, c.height - 1); // padding rows repeat the last one
            for (int x = 0; x < c.width; ++x) {
                ASSERT_EQ(dst[y * pitch + x], Picture::Luma(x, from)) << x << "," << y;
            }
        }
        for (int y = 0; y < rows / 2; ++y) {
            const int from = std::min(y, c.height / 2 - 1);
            for (int x = 0; x < c.width; ++x) {
                ASSERT_EQ(chroma[y * pitch + x], Picture::Chroma(x, from)) << x << "," << y;
            }
        }
    }
}

TEST(CopyNV12Data, HeightZeroCopiesNothing) {
    Picture p(64, 0, 64, 64);
    std::vector<u8> dst(16, 0xEE);
    CopyNV12Data(dst.data(), dst.size(), p.frame);
    EXPECT_EQ(dst, std::vector<u8>(16, 0xEE));
}

TEST(CopyNV12DataDeathTest, ABufferTooSmallStops) {
    Picture p(64, 64, 64, 64);
    std::vector<u8> dst(64 * 64 * 3 / 2 - 1);
    EXPECT_EXIT(CopyNV12Data(dst.data(), dst.size(), p.frame), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
