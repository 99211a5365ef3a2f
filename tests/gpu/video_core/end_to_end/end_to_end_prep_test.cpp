// Draws prepared ahead of the command processor through the real caches, on
// lavapipe with the validation layer on: the prepared pipeline and stages
// reach the rasterizer, and the recorded commands are those of the same
// draws without preparation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

std::vector<std::string> TraceOf(const std::string& out) {
    std::vector<std::string> trace;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with("trace ")) {
            trace.push_back(line);
        }
    }
    return trace;
}

TEST(EndToEndPrepared, DrawsPreparedAheadTakeThePreparedPipelineAndRecordTheSameCommands) {
    const std::string prepared = ExpectProbe({"prepared-draws",
                                              {"KW_DRAW_PIPE=0", "KW_PREP_WORKERS=2", kwtest::kDriverLeaksEnv},
                                              {"real_draw_preparation 1", "real_pipeline_cache 1", "built 1",
                                               "workers 2", "walked 1", "label_written 1", "prepared_used 3",
                                               "shortcut 1", "prepared_stages 6", "shader_compiles 2"}});
    const std::string plain = ExpectProbe({"prepared-draws",
                                           {"KW_DRAW_PIPE=0", "KW_PREP_WORKERS=0", kwtest::kDriverLeaksEnv},
                                           {"workers 0", "label_written 1", "prepared_used 0", "prepared_unused 0",
                                            "shortcut 0", "prepared_stages 0", "shader_compiles 2"}});
    // Through the draw pipe the records ride in the packets to its consumer.
    const std::string piped = ExpectProbe({"prepared-draws",
                                           {"KW_DRAW_PIPE=1", "KW_PREP_WORKERS=2", kwtest::kDriverLeaksEnv},
                                           {"walked 1", "label_written 1", "prepared_used 3", "shortcut 1",
                                            "prepared_stages 6"}});
    const std::vector<std::string> trace = TraceOf(prepared);
    EXPECT_EQ(trace, TraceOf(plain));
    EXPECT_EQ(trace, TraceOf(piped));
    EXPECT_EQ(Occurrences(prepared, "trace draw "), 4u) << prepared;
}

// Register state the scanner does not see (a context register written from
// an indirect buffer, or a register packet COND_EXEC skips) makes the
// preparation take the live state once: the batches after the one where it
// happened have every draw prepared and used again.
TEST(EndToEndPrepared, HiddenRegisterWritesResyncThePreparationOnce) {
    for (const char* divergence : {"ib", "cond-exec"}) {
        SCOPED_TRACE(divergence);
        const kwtest::Result r =
            RunProbe({"resync", divergence}, {"KW_DRAW_PIPE=0", "KW_PREP_WORKERS=2", kwtest::kDriverLeaksEnv});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
        for (const char* line : {"built 1", "batch0_walked 1", "batch0_written 1", "batch1_walked 1",
                                 "batch1_written 1", "batch1_used 8", "batch1_unused 0", "batch2_walked 1",
                                 "batch2_written 1", "batch2_used 8", "batch2_unused 0", "rebases 1"}) {
            EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
        }
    }
}

} // namespace
