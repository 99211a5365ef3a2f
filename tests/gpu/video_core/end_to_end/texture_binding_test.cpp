// Texture binding over the real caches on lavapipe with the validation
// layer on: the texture sets' image check, images bound from their entries
// against their lookups, usage bits and the capture hook, links to
// replacement images.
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

// Per row: the same views, layouts, marks and usage bits as when every
// image is looked up; every bound image marked; the reads in the read-only
// layout (a target or storage mark makes its image's read an attachment
// read, a null T# binds no image).
TEST(TextureBindingEntries, OneImageAtATimeLeavesWhatTheLookupsLeave) {
    std::vector<std::string> lines;
    struct Row {
        const char* name;
        unsigned marked;
        unsigned read_only;
    };
    for (const Row& row : {Row{"plain", 3, 3}, Row{"target", 3, 2}, Row{"storage", 3, 2}, Row{"null", 2, 2},
                           Row{"dirty", 3, 3}}) {
        const std::string n = row.name;
        lines.push_back(n + "_same 1");
        lines.push_back(n + "_marked " + std::to_string(row.marked));
        lines.push_back(n + "_read_only " + std::to_string(row.read_only));
    }
    ExpectProbe({"entries", {"KW_DRAW_PIPE=0"}, lines});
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
