// The byte readers a source's demuxer reads through: an FFmpeg I/O context
// over the game's own file callbacks.
#pragma once

#include <string_view>

#include "core/libraries/avplayer/avplayer.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool Init(std::string_view path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* GetContext() = 0;
};

class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    // Frees the I/O context and closes the file when it was opened.
    ~AvPlayerFileStreamer() override;

    AvPlayerFileStreamer(const AvPlayerFileStreamer&) = delete;
    AvPlayerFileStreamer& operator=(const AvPlayerFileStreamer&) = delete;

    // Opens the file (the game gets path's own pointer), reads its size and
    // makes the I/O context; false when the open fails.
    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetContext() override { return avio_context; }

private:
    static int ReadPacket(void* opaque, u8* buffer, int size);
    static s64 Seek(void* opaque, s64 offset, int whence);

    AvPlayerFileReplacement file_replacement;
    s32 fd = -1;
    u64 position = 0;
    u64 file_size = 0;
    AVIOContext* avio_context = nullptr;
};

} // namespace Libraries::AvPlayer
