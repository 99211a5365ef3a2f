// What the video-out driver asks of the presenter, which owns the texture
// cache (through its rasterizer), the list of display-buffer addresses, the
// frame pool, the swapchain and the post-processing settings. The
// presenter's side implements it; the driver holds it, not the presenter
// itself.
#pragma once

#include "common/types.h"

namespace VideoCore {
class TextureCache;
}
namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

struct BufferAttributeGroup;

class PresenterLink {
public:
    virtual ~PresenterLink() = default;
    // The cache that holds the display buffers' images; null: the
    // presenter keeps none (a display buffer then gets no image).
    virtual VideoCore::TextureCache* GetTextureCache() = 0;
    // Appends to the presenter's video_out_addresses, from which nothing is
    // removed.
    virtual void AddVideoOutAddress(u64 address) = 0;

    // A frame of the pool holding the flipped display buffer at `address`;
    // never null. Runs on the command-processor thread.
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, u64 address) = 0;
    // A cleared frame; never null. `present_thread` is true for the blank
    // frames the present thread draws on its own, false for a flip of
    // buffer index -1.
    virtual Vulkan::Frame* PrepareBlankFrame(bool present_thread) = 0;
    // The frame shown last, prepared again; null before any was shown.
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    // Shows the frame in the window and hands it back to the pool, unless
    // `reused` (a last frame shown again). Runs on the present-job thread.
    virtual void Present(Vulkan::Frame* frame, bool reused) = 0;
    // The window's picture is out of date without a new frame of the game:
    // the overlay has something to show or to take away. Asked by the
    // present thread at vblanks without a flip; cheap. False for a
    // presenter without an overlay.
    virtual bool NeedsRedraw() { return false; }
    // The frame's present-trace sequence number (0 with the trace off).
    virtual u64 FrameTraceId(const Vulkan::Frame& frame) const = 0;
    // The GPU has finished the frame's content (its ready tick has passed):
    // a flip of it may complete. Never waits.
    virtual bool FrameReady(const Vulkan::Frame&) const { return true; }

    // Whether the swapchain can output HDR.
    virtual bool IsHdrAvailable() const = 0;
    // Switches the swapchain's HDR output (Swapchain::SetHDR) and the
    // post-processing pass's hdr setting together.
    virtual void SetHdr(bool on) = 0;
    // The post-processing pass's gamma, used by every later frame.
    virtual void SetGamma(f32 gamma) = 0;
    // The shader compilers' statistics on standard output, after each
    // window of the flip statistics; nothing for a presenter without them.
    virtual void ReportCompilerStats() {}
};

} // namespace Libraries::VideoOut
