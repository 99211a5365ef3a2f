// Video out in the library as the runtime loads it: registered by kwgpu_init
// after the graphics driver, with the present thread's status lines. Needs an
// X server (the suite runs under xvfb-run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "core/libraries/videoout/video_out.h"
#include "kwgpu.h"
#include "process.h"
#include "../../../require_display.h"

namespace {

// kwgpu_init in a child with the environment `env` ("NAME=value"), which
// runs for a few vblanks. Exits 0 when video out's 30 entries followed the
// graphics driver's 254.
kwtest::Result Init(const kwtest::TempDir& dir, const char* env = nullptr) {
    return kwtest::run_in_child([&] {
        setenv("KW_GPU_USER_DIR", dir.path().c_str(), 1);
        for (const char* name : {"KW_FPS_LIMIT", "KW_VBLANK_HZ", "KW_VBLANK_LOCK", "KW_GPU_LOG"}) {
            unsetenv(name);
        }
        if (env) {
            putenv(const_cast<char*>(env));
        }
        kwgpu_register_kernel();
        const u32 before = kwgpu_symbol_count();
        const gpu_init_params params{"T", "ID", nullptr, 0x4508101, 0, 1920, 1080};
        if (kwgpu_init(&params) != 0) {
            std::_Exit(10);
        }
        const bool ok = kwgpu_symbol_count() == before + 254 + 30 &&
                        kwgpu_resolve("Up36PTk687E#libSceVideoOut") ==
                            reinterpret_cast<const void*>(&Libraries::VideoOut::sceVideoOutOpen);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 11);
        return 1;
    });
}

TEST(VideoOutHost, InitRegistersVideoOutAndStartsTheVblankClock) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    const kwtest::Result r = Init(dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "VideoOut: vblank 60 Hz, frame limit 0 FPS")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "VideoOut: vblank on a timer (the display's refresh rate is not a multiple "
                                        "of 60 Hz, or its vblanks are not steady)"))
        << r.out;
    EXPECT_EQ(r.out.find("GPU: vblank follows"), std::string::npos) << r.out;
}

// Under Xvfb the display reports 60 Hz or no rate, which counts as 60.
TEST(VideoOutHost, AVblankFollowingTheDisplayLimitsFramesToItsRate) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    const kwtest::Result r = Init(dir, "KW_VBLANK_HZ=0");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nGPU: vblank follows the display refresh rate, [0-9]+ Hz\n")))
        << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "VideoOut: vblank 480 Hz, frame limit 60 FPS")) << r.out;
}

// The start-up line, then the check ends the run after binding.
TEST(VideoOutHost, TheRuntimeCountsTheLibrarysSymbols) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    kwtest::RunOptions options;
    options.cwd = dir.path();
    options.unset_env = {"KW_GPU_USER_DIR", "KW_GPU_LOG"};
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot.bin", "--check-imports", "--timeout", "120"},
                    options);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("GPU: window and Vulkan presenter ready; SDK 0x[0-9a-f]{8}, ([0-9]+) HLE "
                                             "symbols\n")))
        << r.out << r.err;
    // The event queues' 17, the graphics driver's 254 and video out's 30.
    EXPECT_GE(std::stoul(m[1]), 17u + 254u + 30u);
}

} // namespace
