// Short movie files made with the packaged encoders and muxers: the test
// pattern's H.264 pictures and AAC tones, for the media player's tests.
#pragma once

#include <string>
#include <vector>

namespace kwh264 {

enum class VideoCodec { H264, Mpeg4 };
enum class AudioCodec { Aac, Mp2 };

struct MovieVideo {
    VideoCodec codec = VideoCodec::H264;
    int width = 64;
    int height = 64;
    int frames = 30;
    int fps = 30;
    int b_frames = 0;
    // From picture grow_at on, the pictures are grown_width x grown_height
    // (a second sequence in the same stream); -1: one size throughout.
    int grow_at = -1;
    int grown_width = 0;
    int grown_height = 0;
    std::string language; // the stream's "language" tag; empty: none
};

struct MovieAudio {
    AudioCodec codec = AudioCodec::Aac;
    int sample_rate = 48000;
    int channels = 2;
    int frames = 30; // codec frames (1,024 samples each for AAC)
    std::string language;
};

struct MovieLayout {
    std::string format = "mp4"; // the muxer's short name
    // A data stream of a few packets as the container's first stream.
    bool data_stream_first = false;
    std::vector<MovieVideo> video;
    std::vector<MovieAudio> audio;
};

// Writes the movie to path (data stream, then the video streams, then the
// audio streams, in the order given); throws std::runtime_error when FFmpeg
// cannot make it.
void write_movie(const std::string& path, const MovieLayout& layout);

} // namespace kwh264
