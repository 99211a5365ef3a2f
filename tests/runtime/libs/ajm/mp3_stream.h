// MP3 streams made in the test with FFmpeg's MP3 encoder, and their samples
// as FFmpeg's decoder gives them frame by frame.
#pragma once

#include <vector>

#include "types.h"

namespace ajmtest {

struct mp3_stream {
    std::vector<u8> bytes;
    std::vector<std::size_t> frame_sizes; // one per frame, in order
};

// Frames of a stereo 44.1 kHz, 128 kbit/s tone of about `samples` samples.
mp3_stream encode_tone(int samples);

// An MPEG-1 128 kbit/s frame of 417 bytes with a Xing tag (flags 0x0F) of
// the frame count and a LAME block of the encoder delay and padding.
std::vector<u8> lame_tag_frame(u32 frames, u32 delay, u32 padding);

// A first frame carrying a Xing tag (flags 0x0F) with a LAME block, then
// the frames.
mp3_stream with_lame_tag(const mp3_stream& frames, u32 delay, u32 padding);

// The stream decoded by FFmpeg one frame per packet: interleaved floats, or
// empty when a frame fails.
std::vector<float> decode_directly(const mp3_stream& stream, int* channels);

} // namespace ajmtest
