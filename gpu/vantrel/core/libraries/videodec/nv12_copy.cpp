/*
 * Lays a decoded two-plane picture out at the padded pitch and height derived from its size, with
 * one copy per plane where the strides agree and row by row otherwise, then fills the padding rows
 * from rows already written.
 */
#include "core/libraries/videodec/nv12_copy.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "common/assert.h"

namespace Libraries::Videodec {

void CopyNV12Data(u8* dst, u64 size, const AVFrame& picture) {
    const u32 width = static_cast<u32>(picture.width);
    const u32 height = static_cast<u32>(picture.height);
    // A 1920x1080 picture gives pitch 1920 and 1088 rows, so chroma starts at byte 2088960 and the
    // buffer needs 3133440.
    const u32 pitch = (width + 63) & ~63u;
    const u32 aligned_height = (height + 15) & ~15u;
    ASSERT_MSG(size >= u64{pitch} * aligned_height * 3 / 2, "NV12 buffer of {} bytes for a {}x{} picture", size, width,
               height);
    // With no rows there is no last row to repeat, and height - 1 below would wrap.
    if (height == 0) {
        return;
    }
    const u32 chroma_rows = height / 2;
    u8* const chroma = dst + u64{pitch} * aligned_height;
    if (width == pitch && picture.linesize[0] == static_cast<int>(pitch) &&
        picture.linesize[1] == static_cast<int>(pitch)) {
        std::memcpy(dst, picture.data[0], u64{pitch} * height);
        std::memcpy(chroma, picture.data[1], u64{pitch} * chroma_rows);
    } else {
        for (u32 i = 0; i < height; ++i) {
            // Signed 64-bit arithmetic, as a linesize in FFmpeg may be negative.
            std::memcpy(dst + u64{i} * pitch, picture.data[0] + static_cast<s64>(i) * picture.linesize[0], width);
        }
        for (u32 j = 0; j < chroma_rows; ++j) {
            std::memcpy(chroma + u64{j} * pitch, picture.data[1] + static_cast<s64>(j) * picture.linesize[1], width);
        }
    }
    for (u32 i = height; i < aligned_height; ++i) {
        std::memcpy(dst + u64{i} * pitch, dst + u64{height - 1} * pitch, pitch);
    }
    if (chroma_rows > 0) {
        // For height 1080, chroma rows 540 to 543 repeat row 539.
        for (u32 j = chroma_rows; j < aligned_height / 2; ++j) {
            std::memcpy(chroma + u64{j} * pitch, chroma + u64{chroma_rows - 1} * pitch, pitch);
        }
    }
}

} // namespace Libraries::Videodec
