// Display buffers registered over a texture cache on the device (the
// validation layer on).
#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

TEST(VideoOutDevice, ARegisteredBufferIsAVideoOutImage) {
    const kwtest::Result r = RunProbe({"register"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line : {"open 1", "group 0", "images 1", "video_out_bit 1", "image_width 1920", "image_address 1",
                             "listed 1", "surface 1", "surface_never 0", "display_buffer 1",
                             "display_buffer_never 0", "refused 2150170625", "refused_images 0", "refused_listed 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    // Refused by the driver, the buffer never reaches the texture cache.
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unsupported pixel format A16R16G16B16Float"), std::string::npos) << r.err;
}

// The draws' bindings read the texture cache without its lock on the
// command processor's side: a buffer registered on the game's thread gets
// its image there, not at once.
TEST(VideoOutDevice, TheImageIsMadeOnTheCommandProcessorsThread) {
    const kwtest::Result r = RunProbe({"register-beside-the-command-processor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    for (const char* line : {"open 1", "group 0", "images_while_held 0", "images 1", "video_out_bit 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
}

} // namespace
