// Texture binding over the real caches on lavapipe with the validation
// layer on: the texture sets' image check, usage bits and the capture hook,
// links to replacement images.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vk_probe_run.h"

namespace {

// Each change refuses the next replay with the image check alone, though
// the image's flags stay clean where the change is only in the stamps, the
// view generation or the pending invalidations; the general road binds the
// stage again and the replay after it is a hit.
TEST(TextureBindingSets, ReplayIsRefusedAfterStampViewOrInvalidationChanges) {
    std::vector<std::string> lines{"recorded_misses 1", "replayed_hits 1", "unchanged_image_misses 0",
                                   "unchanged_hits_after 1"};
    struct Row {
        const char* name;
        bool flags_clean;
    };
    for (const Row& row : {Row{"head_released", true}, Row{"cpu_stamp", true}, Row{"gpu_stamp", true},
                           Row{"gpu_write", false}, Row{"view_generation", true}, Row{"backing_write", true}}) {
        const std::string n = row.name;
        for (const std::string& fact : {n + "_flags_clean " + (row.flags_clean ? "1" : "0"), n + "_image_misses 1",
                                        n + "_other_misses 0", n + "_hits_after 1"}) {
            lines.push_back(fact);
        }
    }
    lines.insert(lines.end(), {"unmapped_generation_misses 1", "views_erased 1", "erased_image_misses 1",
                               "erased_hits_after 1"});
    ExpectProbe({"set-checks", {"KW_DRAW_PIPE=0"}, lines});
}

TEST(TextureBindingUse, UsageBitsAndTheCaptureHookPerBoundImage) {
    ExpectProbe({"sampled",
                 {"KW_DRAW_PIPE=0"},
                 {"idle_captured 0", "sampled_usage 1", "storage_usage 2", "capturing_captured 2"}});
}

TEST(TextureBindingUse, ReplacedImageLinksToItsLiveReplacement) {
    ExpectProbe({"forward",
                 {"KW_DRAW_PIPE=0"},
                 {"unlinked 0", "expanded 1", "linked 1", "gone_linked 0", "link_cleared 1"}});
}

} // namespace
