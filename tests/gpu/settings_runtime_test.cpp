/*
 * Exercises the settings that change while the game runs: the engine frame rate and its ceiling,
 * the fallback from an upscaler the device lacks, the render preset, and which edits need a
 * restart. Nearly all of it works on the global KwSettings::Values, so those tests run in a child
 * process and report through its exit status and output. The environment is prepared before Load,
 * and the game's variables are registered before a cycle or a sync.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kw_settings.h"
#include "kwgpu.h"
#include "process.h"
#include "settings_support.h"

namespace {

using KwSettings::Values;

// KW_ENGINE_FPS=144 sets the ceiling, so the steps from 60 are 100, 120, 144 and back to 60.
// Reading the file after each call shows that the cycle itself saves the new rate; nothing here
// calls Save.
TEST(EngineFps, CyclesUpToTheCeilingAndSaves) {
    kwtest::TempDir dir;
    const std::string path = dir.file("kilnward.ini");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        setenv("KW_ENGINE_FPS", "144", 1);
        KwSettings::Load();
        // Static because kw_engine_fps_globals keeps the addresses, not the values.
        static float fps = 60.0f;
        static int fps_int = 60;
        kw_engine_fps_globals(&fps, &fps_int);
        for (int i = 0; i < 4; ++i) {
            std::printf("%d ", KwSettings::CycleEngineFps());
            std::printf("%s ", SettingsMap(ReadWhole(path)).at("engine_fps").c_str());
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "100 100 120 120 144 144 60 60 ");
}

// Two reasons to refuse, one per round: with 144 no game variable is registered; with 90 the
// variables are there, but 90 is no accepted rate and the ceiling stays 60. A refusal returns 0,
// leaves the rate alone and writes no file.
TEST(EngineFps, NoCycleWithoutGameVariableOrCeiling) {
    kwtest::TempDir dir;
    const std::string path = dir.file("kilnward.ini");
    for (const char* engine : {"144", "90"}) {
        const auto r = kwtest::run_in_child([&] {
            ClearSettingsEnvironment();
            setenv("KW_CONFIG", path.c_str(), 1);
            setenv("KW_ENGINE_FPS", engine, 1);
            KwSettings::Load();
            static float fps = 60.0f;
            static int fps_int = 60;
            if (std::string(engine) == "90") {
                kw_engine_fps_globals(&fps, &fps_int); // registered, but the ceiling is 60
            }
            return KwSettings::CycleEngineFps() == 0 && Values.engine_fps == 60 ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << engine;
        EXPECT_FALSE(std::filesystem::exists(path)) << engine;
    }
}

// The file asks for 240 and the variable caps it at 144, so the next step wraps to 60. The child
// returns that rate as its exit status, which works because 60 fits in the range 0 to 255; 1 is
// the failure code.
TEST(EngineFps, RateAboveTheCeilingCyclesToSixty) {
    kwtest::TempDir dir;
    const std::string path = dir.write("kilnward.ini", "engine_fps=240\n");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        setenv("KW_ENGINE_FPS", "144", 1);
        KwSettings::Load();
        if (KwSettings::EngineFpsNow() != 144) {
            return 1;
        }
        static float fps = 60.0f;
        static int fps_int = 60;
        kw_engine_fps_globals(&fps, &fps_int);
        return KwSettings::CycleEngineFps();
    });
    EXPECT_EQ(r.status, 60);
}

TEST(EngineFps, SyncWritesTheGameVariablesOnce) {
    const auto r = kwtest::run_in_child([] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", "/nonexistent/kilnward.ini", 1);
        setenv("KW_ENGINE_FPS", "144", 1);
        KwSettings::Load();
        static float fps = 30.0f;
        static int fps_int = 30;
        kw_engine_fps_globals(&fps, &fps_int);
        KwSettings::SyncEngineFps();
        // A setting of 60 is written as 59.94 to the float but as 60 to the int, while 120 below
        // goes out unchanged to both.
        if (fps != 59.94f || fps_int != 60) {
            return 1;
        }
        KwSettings::SyncEngineFps(); // unchanged: prints nothing
        Values.engine_fps = 120;
        KwSettings::SyncEngineFps();
        if (fps != 120.0f || fps_int != 120) {
            return 2;
        }
        // A zero in the float holds back the write even though the rate has changed to 100, and no
        // third line is printed.
        fps = 0.0f; // the game has not set its variable yet
        Values.engine_fps = 100;
        KwSettings::SyncEngineFps();
        return fps == 0.0f ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Engine FPS: 60\nEngine FPS: 120\n");
}

// The fallback changes Values.upscaler and leaves upscaler_at_start alone, records a reason and
// prints one line. Three calls give two lines, as the last one supports the choice.
TEST(Upscaler, FallsBackWhenTheDeviceCannotRunTheChoice) {
    const auto r = kwtest::run_in_child([] {
        Values.upscaler = KwSettings::UpscalerFsr411;
        Values.upscaler_at_start = 3;
        KwSettings::ConfigureUpscalerSupport(true, false);
        if (Values.upscaler != KwSettings::UpscalerFsr3 || Values.upscaler_at_start != 3 || !Values.fsr4_supported ||
            Values.fsr411_supported) {
            return 1;
        }
        if (std::string(Values.upscaler_fallback_reason.get()) !=
            "GPU does not support the selected FSR 4 shaders; using FSR 3.1") {
            return 2;
        }
        // Same choice with FSR 4.1.1 missing only because FSR 4 is.
        Values.upscaler = KwSettings::UpscalerFsr4;
        // The second argument is true, yet fsr411_supported ends up false: FSR 4.1.1 counts as
        // supported only together with FSR 4.
        KwSettings::ConfigureUpscalerSupport(false, true);
        if (Values.upscaler != KwSettings::UpscalerFsr3 || Values.fsr411_supported) {
            return 3;
        }
        Values.upscaler = KwSettings::UpscalerFsr4;
        KwSettings::ConfigureUpscalerSupport(true, true);
        return Values.upscaler == KwSettings::UpscalerFsr4 ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first frame\n"
                     "Upscaler: fsr4 unsupported on this GPU; falling back to FSR 3.1 before the first frame\n");
}

// A missing reason stays null in Values, while the printed line puts a standard text in its place.
// With taa chosen the reason is stored, but nothing is printed and the choice stays.
TEST(Upscaler, DlssFallback) {
    const auto r = kwtest::run_in_child([] {
        Values.upscaler = KwSettings::UpscalerDlss;
        KwSettings::ConfigureDlssSupport(false, nullptr);
        if (Values.upscaler != KwSettings::UpscalerFsr3 || Values.dlss_unavailable_reason.get() != nullptr) {
            return 1;
        }
        Values.upscaler = KwSettings::UpscalerTaa;
        KwSettings::ConfigureDlssSupport(false, "no driver");
        if (Values.upscaler != KwSettings::UpscalerTaa ||
            std::string(Values.dlss_unavailable_reason.get()) != "no driver") {
            return 2;
        }
        Values.upscaler = KwSettings::UpscalerDlss;
        KwSettings::ConfigureDlssSupport(false, "old card");
        Values.upscaler = KwSettings::UpscalerDlss;
        // Support wins over the reason passed with it, and it also clears the "old card" left by
        // the call before.
        KwSettings::ConfigureDlssSupport(true, "ignored");
        return Values.upscaler == KwSettings::UpscalerDlss && Values.dlss_supported &&
                       Values.dlss_unavailable_reason.get() == nullptr
                   ? 0
                   : 3;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Upscaler: DLSS unavailable (kw_dlss.dll or nvngx_dlss.dll missing); falling back to FSR 3.1\n"
                     "Upscaler: DLSS unavailable (old card); falling back to FSR 3.1\n");
}

// Indexes outside 0 to 4 are clamped: -3 gives the scale of preset 0, 9 that of preset 4.
TEST(Presets, ScalesNamesAndRenderPreset) {
    EXPECT_EQ(KwSettings::PresetScale(-3), 1.0f);
    EXPECT_EQ(KwSettings::PresetScale(2), 1.7f);
    EXPECT_EQ(KwSettings::PresetScale(9), 3.0f);
    EXPECT_STREQ(KwSettings::PresetName(4), "Ultra Performance");
    EXPECT_STREQ(KwSettings::PresetName(-1), "Native AA");

    const auto r = kwtest::run_in_child([] {
        ClearSettingsEnvironment();
        Values.preset = 2;
        Values.preset_at_start = 1;
        if (KwSettings::RenderPreset() != 2) {
            return 1;
        }
        Values.upscaler = KwSettings::UpscalerTaa;
        if (KwSettings::RenderPreset() != 0) {
            return 2;
        }
        // With a fixed render size the preset taken at start counts, 1 here, even though preset is
        // now 2 and the upscaler is taa.
        setenv("KW_RENDER_RES", "1280x720", 1);
        return KwSettings::RenderPreset() == 1 ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
}

// Load takes the at-start copies that later edits are compared with. The steps build on each
// other, so the exit status names the first expectation that broke.
TEST(Restart, WhichChangesNeedARestart) {
    const auto r = kwtest::run_in_child([] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", "/nonexistent/kilnward.ini", 1);
        KwSettings::Load();
        if (KwSettings::GraphicsNeedRestart() || KwSettings::ResolutionNeedsRestart()) {
            return 1;
        }
        // Without a fixed render size nothing about the resolution needs a restart.
        Values.preset = 3;
        Values.upscaler = KwSettings::UpscalerOff;
        if (KwSettings::ResolutionNeedsRestart()) {
            return 2;
        }
        setenv("KW_RENDER_RES", "1280x720", 1);
        if (!KwSettings::ResolutionNeedsRestart()) {
            return 3;
        }
        Values.preset = 0;
        if (!KwSettings::ResolutionNeedsRestart()) { // off at start is fsr3, now off
            return 4;
        }
        Values.upscaler = KwSettings::UpscalerFsr4; // neither is off or taa
        if (KwSettings::ResolutionNeedsRestart()) {
            return 5;
        }
        Values.output_res = 2;
        if (!KwSettings::ResolutionNeedsRestart()) {
            return 6;
        }
        Values.anisotropy = 8;
        if (!KwSettings::GraphicsNeedRestart()) {
            return 7;
        }
        Values.anisotropy = 0;
        Values.glyph_style = 1;
        return KwSettings::GraphicsNeedRestart() ? 0 : 8;
    });
    EXPECT_EQ(r.status, 0);
}

} // namespace
