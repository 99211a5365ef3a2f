// The graphics driver's submit-and-flip reaches the library's video output.
#include "core/libraries/gnmdriver/video_out_calls.h"

#include "core/libraries/videoout/video_out.h"

namespace Libraries::GnmDriver {

VideoOutCalls SystemVideoOut() {
    return {&VideoOut::sceVideoOutSubmitEopFlip, &VideoOut::sceVideoOutGetBufferLabelAddress};
}

} // namespace Libraries::GnmDriver
