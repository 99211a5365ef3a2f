// Image uploads from guest memory and write-backs into it over the real
// caches, on lavapipe with the validation layer on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

TEST(GuestImage, UploadsReadBackTheGuestTexelsAndWriteBacksRetileThem) {
    std::vector<std::string> lines{"route 1"};
    for (const char* name : {"linear", "micro", "macro"}) {
        const std::string n = name;
        for (const std::string& fact : {n + "_clean 1", n + "_upload_wrong_rows 0", n + "_written_back 1",
                                        n + "_write_back_wrong_rows 0", n + "_oversize_written 0"}) {
            lines.push_back(fact);
        }
    }
    lines.insert(lines.end(), {"linear_tiled 0", "micro_tiled 1", "macro_tiled 1"});
    ExpectProbe({"transfers", {"KW_DRAW_PIPE=0"}, lines});
}

// The submissions of the pass counted on their own: one drain for all ten.
TEST(GuestImage, EvictionPassDrainsItsWriteBacksOnce) {
    ExpectProbe({"eviction-pass", {"KW_DRAW_PIPE=0"}, {"pass_submissions 1", "pass_evicted 10", "pass_wrong_images 0"}});
}

// Downloaded now, and as a deferred readback.
TEST(GuestImage, PaddedLinearImageDownloadsAtTheLayoutPitch) {
    const std::vector<std::string> lines{"padded_descriptor_pitch 20", "padded_layout_pitch 32",
                                         "padded_last_row_same 1", "padded_wrong_rows 0"};
    ExpectProbe({"padded-download", {"KW_DRAW_PIPE=0"}, lines});
    ExpectProbe({"padded-download", {"KW_DRAW_PIPE=0", "KW_DEFERRED_READBACK=1"}, lines});
}

TEST(GuestImage, TexelBufferReadOfATiledImageIsTiled) {
    ExpectProbe({"texel-read",
                 {"KW_DRAW_PIPE=0"},
                 {"texel_tiled 1", "texel_cpu_tiling 1", "texel_written_back 1", "texel_tile_manager 1"}});
}

TEST(GuestImage, WriteBackWithoutAGuestRouteFails) {
    ExpectProbe({"no-route", {}, {"written_back 0"}});
}

} // namespace
