/*
 * Checks how the environment variables turn into emulator settings, including unset, malformed and
 * out-of-range values. Each case runs in a forked child that prepares the environment before its
 * first call of a getter, and the value comes back to the parent as the child's exit status.
 * Expected numbers must therefore fit in 0 to 255, so some getters are shifted or scaled before
 * they are returned.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "emulator_settings.h"
#include "process.h"

namespace {

// Each getter reads its variable once per process: every case runs in a child.
int InChild(const char* name, const char* value, const std::function<int()>& read) {
    const auto r = kwtest::run_in_child([&] {
        if (value) {
            setenv(name, value, 1);
        } else {
            // Clears a value inherited from the shell that runs the tests, which would otherwise
            // hide the default.
            unsetenv(name);
        }
        const int first = read();
        setenv(name, "0", 1); // later changes are not seen
        // 200 marks a getter that read the variable again: with KW_GPU_ID at "2" the first read
        // gives 12, while a fresh read of "0" would give 10.
        return read() == first ? first : 200;
    });
    return r.status;
}

// Only the first character counts and case matters: "10" is on, "Yes" is off. An empty value is
// off for both switches, unlike an unset one.
TEST(EmulatorSettings, SwitchesStartWithOneYOrT) {
    const struct {
        const char* value;
        int off_default; // IsDumpShaders (off when unset)
        int on_default;  // IsPipelineCacheEnabled (on when unset)
    } cases[] = {
        {nullptr, 0, 1}, {"", 0, 0},      {"1", 1, 1},   {"yes", 1, 1}, {"true", 1, 1},
        {"0", 0, 0},     {"no", 0, 0},    {"Yes", 0, 0}, {"10", 1, 1},  {"t", 1, 1},
    };
    for (const auto& c : cases) {
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(InChild("KW_DUMP_SHADERS", c.value, [] { return EmulatorSettingsImpl::IsDumpShaders() ? 1 : 0; }),
                  c.off_default)
            << label;
        EXPECT_EQ(InChild("KW_PIPELINE_CACHE", c.value,
                          [] { return EmulatorSettingsImpl::IsPipelineCacheEnabled() ? 1 : 0; }),
                  c.on_default)
            << label;
    }
}

TEST(EmulatorSettings, Integers) {
    // The offset keeps the unset value of -1 representable: it arrives as 9, while "abc" reads as
    // 0 and arrives as 10.
    const auto gpu_id = [] { return EmulatorSettingsImpl::GetGpuId() + 10; };
    EXPECT_EQ(InChild("KW_GPU_ID", nullptr, gpu_id), 9);
    EXPECT_EQ(InChild("KW_GPU_ID", "2", gpu_id), 12);
    EXPECT_EQ(InChild("KW_GPU_ID", "abc", gpu_id), 10);
    const auto readbacks = [] { return EmulatorSettingsImpl::GetReadbacksMode(); };
    EXPECT_EQ(InChild("KW_READBACKS", nullptr, readbacks), 1);
    EXPECT_EQ(InChild("KW_READBACKS", "3", readbacks), 3);
    // 480 would not fit an exit status; a quarter of it, 120, does.
    const auto vblank = [] { return EmulatorSettingsImpl::GetVblankFrequency() / 4; };
    EXPECT_EQ(InChild("KW_VBLANK_HZ", nullptr, vblank), 15);
    EXPECT_EQ(InChild("KW_VBLANK_HZ", "0", vblank), 120); // 480 Hz
    EXPECT_EQ(InChild("KW_VBLANK_HZ", "-5", vblank), 120);
    EXPECT_EQ(InChild("KW_VBLANK_HZ", "240", vblank), 60);
    EXPECT_EQ(InChild("KW_INTERNAL_WIDTH", nullptr, [] { return EmulatorSettingsImpl::GetInternalScreenWidth() / 10; }),
              192);
}

TEST(EmulatorSettings, FrameLimit) {
    // A limit of 0 or more is taken as given, and "0" wins even over a vblank of "0". A negative
    // limit acts as unset: the result is then 0, unless the vblank is "0", which gives min(144,
    // 120) = 120.
    const struct {
        const char* fps_limit;
        const char* vblank;
        int expected;
    } cases[] = {
        {nullptr, nullptr, 0}, {"45", nullptr, 45}, {"0", "0", 0}, {"-1", nullptr, 0},
        {"-1", "0", 120}, // the display's 144 Hz capped at 120
        {nullptr, "0", 120}, {nullptr, "60", 0},
    };
    for (const auto& c : cases) {
        // InChild handles one variable, and here the result depends on two.
        const auto r = kwtest::run_in_child([&] {
            c.fps_limit ? setenv("KW_FPS_LIMIT", c.fps_limit, 1) : unsetenv("KW_FPS_LIMIT");
            c.vblank ? setenv("KW_VBLANK_HZ", c.vblank, 1) : unsetenv("KW_VBLANK_HZ");
            return EmulatorSettingsImpl::GetFrameLimit();
        });
        EXPECT_EQ(r.status, c.expected) << (c.fps_limit ? c.fps_limit : "-") << " " << (c.vblank ? c.vblank : "-");
    }
}

} // namespace
