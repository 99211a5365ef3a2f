// What the video-out driver asks of the presenter, which owns the texture
// cache (through its rasterizer) and the list of display-buffer addresses.
// The presenter's side implements it; the driver holds it, not the
// presenter itself.
#pragma once

#include "common/types.h"

namespace VideoCore {
class TextureCache;
}

namespace Libraries::VideoOut {

class PresenterLink {
public:
    virtual ~PresenterLink() = default;
    // The cache that holds the display buffers' images.
    virtual VideoCore::TextureCache& GetTextureCache() = 0;
    // Appends to the presenter's video_out_addresses, from which nothing is
    // removed.
    virtual void AddVideoOutAddress(u64 address) = 0;
};

} // namespace Libraries::VideoOut
