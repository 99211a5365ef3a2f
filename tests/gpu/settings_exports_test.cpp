/*
 * Checks the kwgpu_ functions as a view over KwSettings::Values: the getters before anything is
 * loaded, then both directions after a change. The changing test runs in a child process, so the
 * parent's Values keep the initial state the first test needs.
 */
#include <gtest/gtest.h>

#include "kw_settings.h"
#include "kwgpu.h"
#include "process.h"

namespace {

TEST(SettingsExports, InitialValuesBeforeInit) {
    EXPECT_EQ(kwgpu_vibration_percent(), 100);
    EXPECT_EQ(kwgpu_cheats(), 0u);
    EXPECT_TRUE(kwgpu_achievements_enabled());
    EXPECT_FALSE(kwgpu_japanese_voices());
    EXPECT_TRUE(kwgpu_discord_status());
    EXPECT_EQ(kwgpu_mouse_prompt_distance(), 48);
    EXPECT_EQ(kwgpu_mouse_aim_style(), 0);
    EXPECT_EQ(kwgpu_mouse_aim_sensitivity(), 100);
}

TEST(SettingsExports, ReadAndStoreTheirFields) {
    const auto r = kwtest::run_in_child([] {
        auto& v = KwSettings::Values;
        KwSettings::Set(&v, "cheat_no_damage", "1");
        KwSettings::Set(&v, "cheat_all_grolm", "1");
        KwSettings::Set(&v, "vibration", "35");
        KwSettings::Set(&v, "mouse_aim_style", "1");
        // Cheats come back as a bit mask: two switched on give 5, which is 1 + 4, and the bit
        // worth 2 stays clear.
        if (kwgpu_cheats() != 5u || kwgpu_vibration_percent() != 35 || kwgpu_mouse_aim_style() != 1) {
            return 1;
        }
        kwgpu_cheats_found(6);
        kwgpu_discord_state(3);
        float fps = 1.0f;
        int fps_int = 1;
        kw_engine_fps_globals(&fps, &fps_int);
        const bool stored = v.cheats_found == 6 && v.discord_state == 3;
        return stored && v.engine_fps_var == &fps && v.engine_fps_int_var == &fps_int ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
}

} // namespace
