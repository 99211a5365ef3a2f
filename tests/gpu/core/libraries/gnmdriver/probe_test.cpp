#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_path.h"
#include "process.h"

namespace {

kwtest::Result Probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{kwtest::build_path(GNMDRIVER_PROBE)};
    argv.insert(argv.end(), args.begin(), args.end());
    kwtest::RunOptions options;
    options.set_env = env;
    options.unset_env = {"KW_GPU_LOG", "KW_COPY_GPU_BUFFERS", "KW_WORK_RETIRED"};
    return kwtest::run(argv, options);
}

TEST(GnmProbe, RegistrationSaysItMakesThePresenter) {
    const kwtest::Result info = Probe({"register"}, {"KW_GPU_LOG=info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("GPU [Lib.GnmDriver] <Info> "), std::string::npos) << info.err;
    EXPECT_NE(info.err.find(": Initializing presenter\n"), std::string::npos) << info.err;
    const kwtest::Result quiet = Probe({"register"}, {});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << "an info line is below the default level";
}

TEST(GnmProbe, CopyBuffersAreReservedAtRegistration) {
    const kwtest::Result r = Probe({"copy-buffers"}, {"KW_COPY_GPU_BUFFERS=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "copied\n");
    EXPECT_EQ(r.err.find("out of reserved space"), std::string::npos) << r.err;
}

TEST(GnmProbe, WithoutTheRetiredMarkADrainedGpuNeverBlocks) {
    const kwtest::Result r = Probe({"submit-done-when-drained"}, {"KW_WORK_RETIRED=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "blocked 0\n");
}

// At the default level only the unsupported entries' lines appear; at info
// the mapping and the mask translation say what they did.
TEST(GnmProbe, DiagnosticLogLines) {
    const kwtest::Result quiet = Probe({"log-lines"}, {});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    const std::vector<std::string> lines = kwtest::lines_of(quiet.err);
    ASSERT_EQ(lines.size(), 2u) << quiet.err;
    EXPECT_NE(lines[0].find("<Error> entry_points.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" sceGnmGetEqTimeStamp: (STUBBED) called"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" Func_063D065A2D6359C3: (STUBBED) called"), std::string::npos) << lines[1];

    const kwtest::Result info = Probe({"log-lines"}, {"KW_GPU_LOG=info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("<Info> diagnostics.cpp:"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find(" sceGnmLogicalCuMaskToPhysicalCuMask: called, logical_cu_mask: -1\n"), std::string::npos)
        << info.err;
    EXPECT_NE(info.err.find(": ASC pipe 6 queue 7 mapped to vqueue 1\n"), std::string::npos) << info.err;
}

// The text markers' "called" lines at trace level only, and the markers
// written either way.
TEST(GnmProbe, MarkerCallLines) {
    const kwtest::Result quiet = Probe({"markers"}, {});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "0 0\n0 0\n");
    EXPECT_EQ(quiet.err, "");

    const kwtest::Result trace = Probe({"markers"}, {"KW_GPU_LOG=trace"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_EQ(trace.out, "0 0\n0 0\n");
    std::size_t push = 0, set = 0;
    for (const std::string& line : kwtest::lines_of(trace.err)) {
        if (line.find("<Trace> marker_writers.cpp:") == std::string::npos) {
            continue;
        }
        push += line.find(" sceGnmInsertPushMarker: called") != std::string::npos;
        set += line.find(" sceGnmInsertSetMarker: called") != std::string::npos;
    }
    EXPECT_EQ(push, 2u) << trace.err;
    EXPECT_EQ(set, 2u) << trace.err;
}

} // namespace
