// The keys of the settings file, one row each, in the order Save writes them:
//   X(key, field of KwSettings::Record, rule, default, environment override)
// The row is the only place a key is named: reading the file (Set), writing
// it (SettingsText), the key list and the environment overrides are all made
// from it. A rule (KwSettings::Rules, kw_settings_rules.h) turns the file's
// text into the field's value and back; the default is what the rule falls
// back to where the key's text gives no usable value, and is the field's
// initial value in Record. The override is the environment variable (its id
// in kw_settings_environment.h) that, when set and non-empty, replaces the
// file's value at load (None: none).
#pragma once

// Seven overlay rows share the field overlay_items and each changes just its own bit, so their
// order in the file does not matter. The default 7u sets bits 0 to 2, the first three of these
// rows, and must stay the same in all seven. The choice of rule decides what a bad number does:
// preset=9 is moved to 4, but overlay_corner=9 gives the default 1. An empty value counts as 0
// under Flag, Clamped and InRange unless the row says Empty::Default, so an empty vsync means off
// while an empty mouse_lock means on.
#define KW_SETTINGS_KEYS(X)                                                                        \
    X("upscaler", upscaler, Named(KwGraphics::UpscalerNames, Unknown::Keep), UpscalerFsr3, None)   \
    X("preset", preset, Clamped(0, 4), 0, UpscalePreset)                                           \
    X("sharpen", sharpen, Flag(), true, None)                                                      \
    X("sharpness", sharpness, Real(0.0f, 2.0f), 0.3f, FsrSharpness)                                \
    X("jitter", jitter, Flag(), true, Jitter)                                                      \
    X("reactive", reactive, Flag(), false, Reactive)                                               \
    X("object_motion", object_motion, Flag(), true, ObjectMotion)                                  \
    X("reactive_scale", reactive_scale, Real(0.0f, 16.0f), 1.0f, ReactiveScale)                    \
    X("reactive_threshold", reactive_threshold, Real(0.0f, 1.0f), 0.2f, ReactiveThreshold)         \
    X("reactive_max", reactive_max, Real(0.0f, 1.0f), 0.9f, ReactiveMax)                           \
    X("debug_view", debug_view, Clamped(0, 2), 0, None)                                            \
    X("show_fps", show_fps, Flag(), false, None)                                                   \
    X("fsr4_auto_exposure", fsr4_auto_exposure, Flag(), true, None)                                \
    X("fsr4_invert_jitter", fsr4_invert_jitter, Flag(), false, None)                               \
    X("output_res", output_res, OutputSize(), 1, None)                                             \
    X("overlay_fps", overlay_items, Bit(0), 7u, None)                                              \
    X("overlay_frametime", overlay_items, Bit(1), 7u, None)                                        \
    X("overlay_upscaler", overlay_items, Bit(2), 7u, None)                                         \
    X("overlay_gpu", overlay_items, Bit(3), 7u, None)                                              \
    X("overlay_cpu", overlay_items, Bit(4), 7u, None)                                              \
    X("overlay_ram", overlay_items, Bit(5), 7u, None)                                              \
    X("overlay_vram", overlay_items, Bit(6), 7u, None)                                             \
    X("overlay_scale", overlay_scale, Clamped(50, 300), 100, None)                                 \
    X("overlay_corner", overlay_corner, InRange(0, 3), 1, None)                                    \
    X("overlay_opacity", overlay_opacity, Clamped(0, 100), 50, None)                               \
    X("overlay_layout", overlay_layout, InRange(0, 1), 0, None)                                    \
    X("menu_tab", menu_tab, InRange(0, 4), 0, None)                                                \
    X("display_mode", display_mode, Named(KwGraphics::DisplayModeKeys, Unknown::Default), 0, None) \
    X("vsync", vsync, Flag(), true, None)                                                          \
    X("fps_limit", fps_limit, OneOf(KwGraphics::FpsLimits), 0, None)                               \
    X("async_shaders", async_shaders, Flag(), true, AsyncShaders)                                  \
    X("fsr1", fsr1, Flag(), false, Fsr1)                                                           \
    X("rcas", rcas, Flag(), true, Rcas)                                                            \
    X("rcas_strength", rcas_strength, InRange(0, 100, Empty::Default), 75, None)                   \
    X("frames_queued", frames_queued, QueueDepth(), 1, FramesAhead)                                \
    X("render_resolution", render_resolution, Resolution(), 0, None)                               \
    X("engine_fps", engine_fps, OneOf(KwGraphics::EngineFps), 60, None)                            \
    X("deferred_readback", deferred_readback, Flag(), true, DeferredReadback)                      \
    X("stale_readback", stale_readback, Flag(), true, StaleReadback)                               \
    X("restart_unconfirmed", restart_unconfirmed, Flag(), false, None)                             \
    X("anisotropy", anisotropy, OneOf(KwGraphics::Anisotropies), 0, Anisotropy)                    \
    X("vibration", vibration, Clamped(0, 100, Empty::Default), 100, Vibration)                     \
    X("mouse_prompt_distance", mouse_prompt_distance, Clamped(16, 200, Empty::Default), 48,        \
      MousePromptDistance)                                                                         \
    X("mouse_lock", mouse_lock, Flag(Empty::Default), true, MouseLock)                             \
    X("mouse_aim_style", mouse_aim_style, Clamped(0, 1), 0, MouseAimStyle)                         \
    X("mouse_aim_sensitivity", mouse_aim_sensitivity, Clamped(10, 200, Empty::Default), 100,       \
      MouseAimSensitivity)                                                                         \
    X("cheat_no_damage", cheat_no_damage, Flag(), false, None)                                     \
    X("cheat_infinite_breath", cheat_infinite_breath, Flag(), false, None)                         \
    X("cheat_all_grolm", cheat_all_grolm, Flag(), false, None)                                     \
    X("achievements", achievements, Flag(Empty::Default), true, None)                              \
    X("japanese_voices", japanese_voices, Flag(), false, None)                                     \
    X("discord_status", discord_status, Flag(Empty::Default), true, None)                          \
    X("live_resolution", live_resolution, LiveResolution(), 0, None)                               \
    X("match_refresh", match_refresh, Flag(), true, None)                                          \
    X("monitor", monitor, Monitor(), -1, Monitor)                                                  \
    X("hdr", hdr, Flag(), false, Hdr)                                                              \
    X("glyph_style", glyph_style, Named(KwGraphics::GlyphStyleNames, Unknown::Default), 0, GlyphStyle)
