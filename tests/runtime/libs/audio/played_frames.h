// What a device played, as the disk driver wrote it: a late buffer leaves
// frames of silence between the game's buffers, which the comparisons skip.
#pragma once

#include <cstddef>
#include <string>

namespace kwtest {

// The bytes without their all-zero frames of frame_bytes each.
inline std::string without_silence(const std::string& bytes, std::size_t frame_bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    for (std::size_t at = 0; at + frame_bytes <= bytes.size(); at += frame_bytes) {
        const std::string frame = bytes.substr(at, frame_bytes);
        if (frame.find_first_not_of('\0') != std::string::npos) {
            kept += frame;
        }
    }
    return kept;
}

// True when the device played sent, in order, with only silence between.
inline bool played_in_order(const std::string& written, const std::string& sent, std::size_t frame_bytes) {
    return without_silence(written, frame_bytes).find(without_silence(sent, frame_bytes)) != std::string::npos;
}

// How many bytes of sent (silence left out) the device played from its
// first written sample on, with only silence between; 0 when what it wrote is
// not the start of sent.
inline std::size_t played_prefix(const std::string& written, const std::string& sent, std::size_t frame_bytes) {
    const std::string played = without_silence(written, frame_bytes);
    const std::string expected = without_silence(sent, frame_bytes);
    if (played.size() > expected.size() || expected.compare(0, played.size(), played) != 0) {
        return 0;
    }
    return played.size();
}

} // namespace kwtest
