// What the stream and movie makers share: the moving test pattern (frame i's
// luma is x * 2 + y + 9 * i) and the packaged H.264 encoder set up for it.
#pragma once

struct AVCodecContext;
struct AVFrame;

namespace kwh264 {

// Fills a writable YUV 4:2:0 planar frame with picture i of the pattern.
void fill_test_pattern(AVFrame* frame, int i);

// An open H.264 encoder for YUV 4:2:0 pictures at fps frames a second (time
// base 1/fps), a keyframe every 30 pictures, b_frames B-frames; with
// global_header its parameter sets go into the extradata. Throws when the
// packaged FFmpeg has no encoder that opens.
AVCodecContext* open_h264_encoder(int width, int height, int b_frames, int fps, bool global_header);

} // namespace kwh264
