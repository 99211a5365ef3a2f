// Decoded pictures into the console's NV12 buffer layout.
#pragma once

#include "common/types.h"

struct AVFrame;

namespace Libraries::Videodec {

// Copies an NV12 picture into a buffer of pitch P (the width rounded up to
// 64) and H rows (the height rounded up to 16): the luma plane at 0, the
// interleaved chroma plane at P * H. Bytes past the width stay as they are;
// rows from the height up to H repeat the last luma row, and chroma rows from
// height / 2 up to H / 2 the last chroma row. A destination smaller than
// P * H * 3 / 2 bytes is an assertion failure.
void CopyNV12Data(u8* dst, u64 size, const AVFrame& picture);

} // namespace Libraries::Videodec
