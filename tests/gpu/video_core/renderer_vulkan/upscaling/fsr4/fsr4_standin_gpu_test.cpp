// The stand-in model's passes at work on the device (validation layer on,
// failing on any message): a small temporal accumulation over five frames
// and an upscale over two, each pass marking the scratch buffer in order.
#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

TEST(Fsr4StandinGpu, FramesAccumulateReprojectSharpenAndMarkEveryPass) {
    const char* all = " marks 3 3 3 3 3 3 3 3 3 3 3 3 3 3";
    ExpectProbe({"frames",
                 {},
                 {
                     std::string("reset") + all,
                     "reset band moved",
                     "reset even 0.25 0.25 odd 0.75 0.75",
                     // The mean luminance of a 0.25 / 0.75 board is their
                     // geometric mean; the exposure 1 / (9.6 mean).
                     "reset exposure 0.24 mean 0.43",
                     std::string("moved") + all,
                     "moved even 0.75 0.75 odd 0.25 0.25",
                     std::string("still") + all,
                     "still even 0.70 0.70 odd 0.30 0.30",
                     std::string("sharpened") + all,
                     "sharpened even 0.50 0.50 odd 0.50 0.50",
                     "sharpened exposure 0.21 mean 0.50",
                     // Weights off by one word: the pre pass's own check fails
                     // and no later pass sees a complete chain.
                     "unsound marks 2 1 1 1 1 1 1 1 1 1 1 1 1 1",
                     "unsound band moved",
                     // Upscaled twice into an output smaller than the
                     // model's images.
                     std::string("upscaled") + all,
                     "upscaled ramp error small",
                     std::string("upscaled again") + all,
                     "upscaled again ramp error small",
                     "upscaled again band moved",
                 }});
}

} // namespace
