// The exported settings getters and setters.
#include "kw_settings.h"
#include "kwgpu.h"

// The getters here ask for the settings record at every call and keep no copy of their own.
extern "C" int kwgpu_vibration_percent() { return KwSettings::Get()->vibration; }

// Packs the switches into bits: no damage and all grolm without infinite breath gives 1 | 4 = 5.
extern "C" uint32_t kwgpu_cheats() {
    const KwSettings::Record& v = *KwSettings::Get();
    return (v.cheat_no_damage ? 1u : 0u) | (v.cheat_infinite_breath ? 2u : 0u) | (v.cheat_all_grolm ? 4u : 0u);
}

extern "C" void kwgpu_cheats_found(int mask) { KwSettings::Get()->cheats_found = mask; }

extern "C" bool kwgpu_achievements_enabled() { return KwSettings::Get()->achievements; }

extern "C" bool kwgpu_japanese_voices() { return KwSettings::Get()->japanese_voices; }

extern "C" bool kwgpu_discord_status() { return KwSettings::Get()->discord_status; }

extern "C" void kwgpu_discord_state(int state) { KwSettings::Get()->discord_state = state; }

extern "C" int kwgpu_mouse_prompt_distance() { return KwSettings::Get()->mouse_prompt_distance; }

extern "C" int kwgpu_mouse_aim_style() { return KwSettings::Get()->mouse_aim_style; }

extern "C" int kwgpu_mouse_aim_sensitivity() { return KwSettings::Get()->mouse_aim_sensitivity; }

// Stores the two addresses and not the values behind them, so both variables must outlive every
// use made through the settings record.
extern "C" void kw_engine_fps_globals(float* fps, int* fps_int) {
    KwSettings::Get()->engine_fps_int_var = fps_int;
    KwSettings::Get()->engine_fps_var = fps;
}
