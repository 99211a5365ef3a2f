/*
 * Lets FFmpeg read a media file through the game's file callbacks. Init opens the file, takes its
 * size once and creates an I/O context, through which FFmpeg calls ReadPacket and Seek with this
 * object as `opaque`; the object must therefore outlive all use of the context. Both share
 * `position`, which no lock guards.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

namespace {

constexpr int kBufferSize = 4096;

// base + offset, clamped to 0 .. size.
u64 ClampToFile(u64 base, s64 offset, u64 size) {
    // INT64_MIN cannot be negated, so its magnitude is written out.
    if (offset < 0) {
        const u64 back = offset == INT64_MIN ? u64{1} << 63 : static_cast<u64>(-offset);
        return back >= base ? 0 : std::min(base - back, size);
    }
    const u64 forward = static_cast<u64>(offset);
    // Compared by subtraction because base + forward could wrap. With size 1000, base 900 and
    // offset 200, 900 >= 800 gives 1000.
    return forward >= size || base >= size - forward ? size : base + forward;
}

} // namespace

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement_)
    : file_replacement(file_replacement_) {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (avio_context) {
        // FFmpeg may have replaced the buffer it was given.
        av_freep(&avio_context->buffer);
        avio_context_free(&avio_context);
    }
    if (file_replacement.close && fd >= 0) {
        file_replacement.close(file_replacement.object_ptr);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    // The callback gets no length, so the path must end in a null character.
    fd = file_replacement.open(file_replacement.object_ptr, path.data());
    if (fd < 0) {
        return false;
    }
    file_size = file_replacement.size(file_replacement.object_ptr);
    u8* buffer = static_cast<u8*>(av_malloc(kBufferSize));
    if (!buffer) {
        // The file stays open here; the destructor closes it.
        return false;
    }
    avio_context = avio_alloc_context(buffer, kBufferSize, 0, this, &AvPlayerFileStreamer::ReadPacket, nullptr,
                                      &AvPlayerFileStreamer::Seek);
    if (!avio_context) {
        // A failed avio_alloc_context has not taken the buffer over.
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() { position = 0; }

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    AvPlayerFileStreamer& self = *static_cast<AvPlayerFileStreamer*>(opaque);
    if (self.position >= self.file_size) {
        return AVERROR_EOF;
    }
    // Cut to what is left of the file; the test above keeps the subtraction from wrapping.
    const u32 length = static_cast<u32>(std::min<u64>(static_cast<u64>(std::max(size, 0)), self.file_size - self.position));
    const s32 read = self.file_replacement.read_offset(self.file_replacement.object_ptr, buffer, self.position, length);
    if (read == 0 && length != 0) {
        return AVERROR_EOF;
    }
    if (read < 0) {
        // A failed read leaves the position where it was.
        return AVERROR(EIO);
    }
    // More than was asked for is more than the buffer holds.
    const u32 count = std::min(static_cast<u32>(read), length);
    self.position += count;
    return static_cast<int>(count);
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    AvPlayerFileStreamer& self = *static_cast<AvPlayerFileStreamer*>(opaque);
    // FFmpeg asks for the file size this way; the position must not move.
    if (whence & AVSEEK_SIZE) {
        return static_cast<s64>(self.file_size);
    }
    switch (whence) {
    case SEEK_SET:
        self.position = ClampToFile(0, offset, self.file_size);
        break;
    case SEEK_CUR:
        self.position = ClampToFile(self.position, offset, self.file_size);
        break;
    case SEEK_END:
        self.position = ClampToFile(self.file_size, offset, self.file_size);
        break;
    default:
        return -1;
    }
    return static_cast<s64>(self.position);
}

} // namespace Libraries::AvPlayer
