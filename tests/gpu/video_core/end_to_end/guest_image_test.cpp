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

TEST(GuestImage, WriteBackWithoutAGuestRouteFails) {
    ExpectProbe({"no-route", {}, {"written_back 0"}});
}

} // namespace
