/*
 * Runs a separate probe executable and judges the driver from outside, by that process's exit
 * status, standard output and standard error. Each test names a probe command and the KW_ settings
 * it runs under, goes through one helper that clears the inherited settings, and compares the
 * captured text. Since each run is a new process, the log level and other settings of one run
 * cannot carry over into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_path.h"
#include "process.h"

namespace {

// The three variables are unset so that settings in the shell that starts the tests cannot alter
// the expected output. KW_GPU_LOG=info is then in both lists, so the tests depend on set_env
// winning over unset_env.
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
    // Only this one message is ruled out, so other lines on stderr do not fail the test.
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
    // Fatal on purpose: lines[0] and lines[1] are indexed below and would be out of range with
    // fewer lines.
    ASSERT_EQ(lines.size(), 2u) << quiet.err;
    EXPECT_NE(lines[0].find("<Error> entry_points.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" sceGnmGetEqTimeStamp: (STUBBED) called"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" Func_063D065A2D6359C3: (STUBBED) called"), std::string::npos) << lines[1];

    const kwtest::Result info = Probe({"log-lines"}, {"KW_GPU_LOG=info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("<Info> diagnostics.cpp:"), std::string::npos) << info.err;
    // The mask is logged as a signed number, so one with all bits set shows as -1.
    EXPECT_NE(info.err.find(" sceGnmLogicalCuMaskToPhysicalCuMask: called, logical_cu_mask: -1\n"), std::string::npos)
        << info.err;
    EXPECT_NE(info.err.find(": ASC pipe 6 queue 7 mapped to vqueue 1\n"), std::string::npos) << info.err;
}

// The packet writers' "called" lines at trace level only (one per call,
// under the entry's own name), and the packets written either way.
TEST(GnmProbe, WriterCallLines) {
    // The output of one round of writer calls. The probe prints it twice, which is also why the
    // trace run below expects two lines for each entry.
    const std::string written = "0 0\n0 c0012d00 2\n0 12345 c00a1000\n";
    const kwtest::Result quiet = Probe({"writers"}, {});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, written + written);
    EXPECT_EQ(quiet.err, "");

    const kwtest::Result trace = Probe({"writers"}, {"KW_GPU_LOG=trace"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_EQ(trace.out, written + written);
    struct Entry {
        const char* file;
        const char* name;
        std::size_t lines = 0;
    };
    Entry entries[] = {{"marker_writers.cpp", "sceGnmInsertPushMarker"},
                       {"marker_writers.cpp", "sceGnmInsertSetMarker"},
                       {"draw_writers.cpp", "sceGnmDrawIndexAuto"},
                       {"shader_writers.cpp", "sceGnmSetPsShader"}};
    for (const std::string& line : kwtest::lines_of(trace.err)) {
        for (Entry& e : entries) {
            // The bool adds 1 when a line carries both the source file and the function name, so a
            // call logged from the wrong file, or under another entry's name, leaves the count
            // short.
            e.lines += line.find(std::string("<Trace> ") + e.file + ":") != std::string::npos &&
                       line.find(std::string(" ") + e.name + ": called") != std::string::npos;
        }
    }
    for (const Entry& e : entries) {
        EXPECT_EQ(e.lines, 2u) << e.name << "\n" << trace.err;
    }
}

} // namespace
