// Short H.264 streams made with the packaged encoder, and FFmpeg's own decode
// of them, for comparing the library's pictures against.
#pragma once

#include <cstdint>
#include <vector>

namespace kwh264 {

struct H264Unit {
    std::vector<std::uint8_t> bytes;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
};

struct H264Picture {
    std::int64_t pts = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma; // width x height, tightly packed
};

// Frames of a moving pattern, frame i at pts i, in decode order; with
// b_frames > 0 the pictures come out reordered.
std::vector<H264Unit> make_h264_stream(int width, int height, int frames, int b_frames);

// Every picture of the stream, in presentation order, as FFmpeg decodes it.
// With a before stream, the decoder first takes it whole, drains and has its
// buffers flushed, as a game resets a decoder between streams.
std::vector<H264Picture> decode_h264_directly(const std::vector<H264Unit>& units,
                                              const std::vector<H264Unit>& before = {});

} // namespace kwh264
