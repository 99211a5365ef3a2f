// End to end on the build machine's one Vulkan device, the software
// rasterizer: a CPU device named "llvmpipe (...)", without blits for
// B10G11R11 in optimal tiling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace {

struct Env {
    std::vector<std::string> set; // "NAME=value"
};

// Runs the probe with KW_GPU_ID unset unless env sets it. The loader wants
// XDG_RUNTIME_DIR naming an existing private folder.
kwtest::Result probe(const std::vector<std::string>& args, const Env& env = {}) {
    kwtest::TempDir runtime_dir;
    kwtest::RunOptions options;
    options.unset_env = {"KW_GPU_ID"};
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg == nullptr || *xdg == '\0') {
        options.set_env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.path());
    }
    options.set_env.insert(options.set_env.end(), env.set.begin(), env.set.end());
    std::vector<std::string> argv = {kwtest::gpuprobe_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kwtest::run(argv, options);
}

const std::regex list_line("0\tllvmpipe [^\t\n]*\tother\ton\t1\n");
const std::regex live_line("GPU: (llvmpipe [^\n]*), integrated or other, ([0-9]+) MiB: "
                           "live resolution changes off \\(startup resolution patch\\)\n");
const char out_of_list[] = "GPU: KW_GPU_ID is outside the device list; choosing automatically\n";

std::string device_name() {
    const kwtest::Result r = probe({"--list"});
    const auto first_tab = r.out.find('\t');
    const auto second_tab = r.out.find('\t', first_tab + 1);
    if (first_tab == std::string::npos || second_tab == std::string::npos) {
        return {};
    }
    return r.out.substr(first_tab + 1, second_tab - first_tab - 1);
}

TEST(GpuProbe, ListPrintsTheOneDeviceAsTheChoice) {
    const kwtest::Result r = probe({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, list_line)) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(GpuProbe, ListIgnoresFurtherArgumentsAndKwGpuId) {
    const std::string expected = probe({"--list"}).out;
    for (const char* id : {"1", "-1", "abc", "0", "7"}) {
        const kwtest::Result r = probe({"--list", "--live-resolution"}, {{std::string("KW_GPU_ID=") + id}});
        EXPECT_EQ(r.status, 0) << id;
        EXPECT_EQ(r.out, expected) << id;
        EXPECT_EQ(r.err, "") << id;
    }
}

TEST(GpuProbe, LiveResolutionIsOffOnACpuDevice) {
    const kwtest::Result r = probe({"--live-resolution"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, live_line)) << r.err;
    EXPECT_EQ(m[1].str(), device_name());
    // The software device reports host memory as its device-local heap.
    EXPECT_GT(std::stoull(m[2].str()), 0u);
}

// With one device only index 0 names a device; the rest read as automatic
// (negative, also after wrapping to 32 bits) or as outside the list.
TEST(GpuProbe, KwGpuIdChoosesOrFallsBack) {
    struct Case {
        const char* id;
        bool out_of_list;
    };
    const Case cases[] = {
        {"-1", false},          // automatic, silently
        {"-7", false},
        {"4294967295", false},  // -1 as a 32-bit value
        {"1", true},            // the device count
        {"1abc", true},         // digits first, rest ignored
        {"  +2", true},         // white space and sign allowed
        {"4294967296", true},   // 0 as a 32-bit value, but the index is 2^32
        {"99999999999999999999", false}, // saturates to LONG_MAX: -1 as 32 bits
        {"abc", false},         // no digits: device 0
        {"", false},
        {"0", false},
        {" 0x1", false},        // decimal only: reads 0
    };
    for (const Case& c : cases) {
        const kwtest::Result r = probe({"--live-resolution"}, {{std::string("KW_GPU_ID=") + c.id}});
        EXPECT_EQ(r.status, 0) << c.id;
        EXPECT_EQ(r.out, "0\n") << c.id;
        std::string rest = r.err;
        if (c.out_of_list) {
            ASSERT_EQ(rest.rfind(out_of_list, 0), 0u) << c.id << ": " << r.err;
            rest.erase(0, sizeof out_of_list - 1);
        }
        EXPECT_TRUE(std::regex_match(rest, live_line)) << c.id << ": " << r.err;
    }
}

// Every argument other than the two modes runs the format check; the device
// lacks blits for one scene format, so that is its one line and the check fails.
TEST(GpuProbe, FormatCheckReportsTheLackingFormat) {
    const std::string expected = "GPU scene scaling: " + device_name() + " lacks blit support for B10G11R11\n";
    const std::vector<std::vector<std::string>> invocations = {
        {}, {"--help"}, {"--lis"}, {"--list-devices"}, {""}, {"--help", "--list"}};
    for (const auto& args : invocations) {
        const std::string what = args.empty() ? "(none)" : args[0];
        const kwtest::Result r = probe(args);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, expected) << what;
    }
}

TEST(GpuProbe, FormatCheckWarnsOfAnOutOfListKwGpuIdFirst) {
    const kwtest::Result r = probe({}, {{"KW_GPU_ID=1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out_of_list + ("GPU scene scaling: " + device_name() + " lacks blit support for B10G11R11\n"));
}

TEST(GpuProbe, WithoutADriverEveryModeFailsToCreateTheInstance) {
    kwtest::TempDir dir;
    const Env no_driver{{"VK_DRIVER_FILES=" + dir.file("none.json"), "VK_ICD_FILENAMES=" + dir.file("none.json")}};
    for (const char* mode : {"--list", "--live-resolution", "--help"}) {
        const kwtest::Result r = probe({mode}, no_driver);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(r.err, "GPU scene scaling: cannot create Vulkan instance\n") << mode;
    }
}

// It is started on machines where only the loader can be assumed.
TEST(GpuProbe, NeedsOnlyTheLoaderAndLibc) {
    const kwtest::Result r = kwtest::run({"/usr/bin/readelf", "-d", kwtest::gpuprobe_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> needed;
    const std::regex entry("\\(NEEDED\\)[^\\[]*\\[([^\\]]+)\\]");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
#if defined(KW_ASAN) || defined(KW_TSAN)
        // A sanitizer build links its runtimes (GCC's or clang's) into every program.
        if (std::regex_match(name, std::regex("lib(a|ub|t)san\\.so\\.[0-9]+|libclang_rt\\.[a-z_]+-x86_64\\.so"))) {
            continue;
        }
#endif
        needed.push_back(name);
    }
    EXPECT_EQ(needed, (std::vector<std::string>{"libvulkan.so.1", "libc.so.6"}));
}

} // namespace
