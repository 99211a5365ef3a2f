#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

kwtest::Result Probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{GNMDRIVER_PROBE};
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

} // namespace
