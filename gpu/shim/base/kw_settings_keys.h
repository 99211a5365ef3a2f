// The keys of the settings file, one row each, in the order Save writes them:
//   X(key, field of KwSettings::Record, rule, default, environment override)
// The row is the only place a key is named: reading the file (Set), writing
// it (SettingsText), the key list and the environment overrides are all made
// from it. A rule (KwSettings::Rules, kw_settings_rules.h) turns the file's
// text into the field's value and back; the default is what the rule falls
// back to where the key's text gives no usable value, and is the field's
// initial value in Record. The override is the environment variable that,
// when set and non-empty, replaces the file's value at load (nullptr: none).
#pragma once

#define KW_SETTINGS_KEYS(X)                                                                              \
    X("upscaler", upscaler, Named(KwGraphics::UpscalerNames, Unknown::Keep), UpscalerFsr3, nullptr)     \
    X("preset", preset, Clamped(0, 4), 0, "KW_UPSCALE_PRESET")                                          \
    X("sharpen", sharpen, Flag(), true, nullptr)                                                         \
    X("sharpness", sharpness, Real(0.0f, 2.0f), 0.3f, "KW_FSR_SHARPNESS")                                \
    X("jitter", jitter, Flag(), true, "KW_JITTER")                                                       \
    X("reactive", reactive, Flag(), false, "KW_REACTIVE")                                                \
    X("object_motion", object_motion, Flag(), true, "KW_OBJECT_MOTION")                                  \
    X("reactive_scale", reactive_scale, Real(0.0f, 16.0f), 1.0f, "KW_REACTIVE_SCALE")                    \
    X("reactive_threshold", reactive_threshold, Real(0.0f, 1.0f), 0.2f, "KW_REACTIVE_THRESHOLD")         \
    X("reactive_max", reactive_max, Real(0.0f, 1.0f), 0.9f, "KW_REACTIVE_MAX")                           \
    X("debug_view", debug_view, Clamped(0, 2), 0, nullptr)                                               \
    X("show_fps", show_fps, Flag(), false, nullptr)                                                      \
    X("fsr4_auto_exposure", fsr4_auto_exposure, Flag(), true, nullptr)                                   \
    X("fsr4_invert_jitter", fsr4_invert_jitter, Flag(), false, nullptr)                                  \
    X("output_res", output_res, OutputSize(), 1, nullptr)                                                \
    X("overlay_fps", overlay_items, Bit(0), 7u, nullptr)                                                 \
    X("overlay_frametime", overlay_items, Bit(1), 7u, nullptr)                                           \
    X("overlay_upscaler", overlay_items, Bit(2), 7u, nullptr)                                            \
    X("overlay_gpu", overlay_items, Bit(3), 7u, nullptr)                                                 \
    X("overlay_cpu", overlay_items, Bit(4), 7u, nullptr)                                                 \
    X("overlay_ram", overlay_items, Bit(5), 7u, nullptr)                                                 \
    X("overlay_vram", overlay_items, Bit(6), 7u, nullptr)                                                \
    X("overlay_scale", overlay_scale, Clamped(50, 300), 100, nullptr)                                    \
    X("overlay_corner", overlay_corner, InRange(0, 3), 1, nullptr)                                       \
    X("overlay_opacity", overlay_opacity, Clamped(0, 100), 50, nullptr)                                  \
    X("overlay_layout", overlay_layout, InRange(0, 1), 0, nullptr)                                       \
    X("menu_tab", menu_tab, InRange(0, 4), 0, nullptr)                                                   \
    X("display_mode", display_mode, Named(KwGraphics::DisplayModeKeys, Unknown::Default), 0, nullptr)    \
    X("vsync", vsync, Flag(), true, nullptr)                                                             \
    X("fps_limit", fps_limit, OneOf(KwGraphics::FpsLimits), 0, nullptr)                                  \
    X("async_shaders", async_shaders, Flag(), true, "KW_ASYNC_SHADERS")                                  \
    X("fsr1", fsr1, Flag(), false, "KW_FSR1")                                                            \
    X("rcas", rcas, Flag(), true, "KW_RCAS")                                                             \
    X("rcas_strength", rcas_strength, InRange(0, 100, Empty::Default), 75, nullptr)                      \
    X("frames_queued", frames_queued, QueueDepth(), 1, "KW_FRAMES_AHEAD")                                \
    X("render_resolution", render_resolution, Resolution(), 0, nullptr)                                  \
    X("engine_fps", engine_fps, OneOf(KwGraphics::EngineFps), 60, nullptr)                               \
    X("deferred_readback", deferred_readback, Flag(), true, "KW_DEFERRED_READBACK")                      \
    X("stale_readback", stale_readback, Flag(), true, "KW_STALE_READBACK")                               \
    X("restart_unconfirmed", restart_unconfirmed, Flag(), false, nullptr)                                \
    X("anisotropy", anisotropy, OneOf(KwGraphics::Anisotropies), 0, "KW_ANISOTROPY")                     \
    X("vibration", vibration, Clamped(0, 100, Empty::Default), 100, "KW_VIBRATION")                      \
    X("mouse_prompt_distance", mouse_prompt_distance, Clamped(16, 200, Empty::Default), 48,              \
      "KW_MOUSE_PROMPT_DISTANCE")                                                                        \
    X("mouse_lock", mouse_lock, Flag(Empty::Default), true, "KW_MOUSE_LOCK")                             \
    X("mouse_aim_style", mouse_aim_style, Clamped(0, 1), 0, "KW_MOUSE_AIM_STYLE")                        \
    X("mouse_aim_sensitivity", mouse_aim_sensitivity, Clamped(10, 200, Empty::Default), 100,             \
      "KW_MOUSE_AIM_SENSITIVITY")                                                                        \
    X("cheat_no_damage", cheat_no_damage, Flag(), false, nullptr)                                        \
    X("cheat_infinite_breath", cheat_infinite_breath, Flag(), false, nullptr)                            \
    X("cheat_all_grolm", cheat_all_grolm, Flag(), false, nullptr)                                        \
    X("achievements", achievements, Flag(Empty::Default), true, nullptr)                                 \
    X("japanese_voices", japanese_voices, Flag(), false, nullptr)                                        \
    X("discord_status", discord_status, Flag(Empty::Default), true, nullptr)                             \
    X("live_resolution", live_resolution, LiveResolution(), 0, nullptr)                                  \
    X("match_refresh", match_refresh, Flag(), true, nullptr)                                             \
    X("monitor", monitor, Monitor(), -1, "KW_MONITOR")                                                   \
    X("hdr", hdr, Flag(), false, "KW_HDR")                                                               \
    X("glyph_style", glyph_style, Named(KwGraphics::GlyphStyleNames, Unknown::Default), 0, "KW_GLYPH_STYLE")
