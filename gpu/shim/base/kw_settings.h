// The one record of user options, its settings file and the tables of
// accepted values. Fields are written with single atomic exchanges and read
// with single relaxed loads, from any thread, without locks.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace KwSettings {

template <typename T>
class Field {
public:
    constexpr Field(T initial) noexcept : value(initial) {}
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    T get() const noexcept { return value.load(std::memory_order_relaxed); }
    void set(T next) noexcept { value.exchange(next, std::memory_order_relaxed); }
    operator T() const noexcept { return get(); }
    Field& operator=(T next) noexcept {
        set(next);
        return *this;
    }

private:
    std::atomic<T> value;
};

enum Upscaler : s32 {
    UpscalerOff = 0,
    UpscalerFsr3 = 1,
    UpscalerFsr4 = 2,
    UpscalerFsr411 = 3,
    UpscalerTaa = 4,
    UpscalerDlss = 5,
};

struct Record {
    Field<Upscaler> upscaler{UpscalerFsr3};
    Field<s32> preset{0};
    Field<bool> sharpen{true};
    Field<float> sharpness{0.3f};
    Field<bool> jitter{true};
    Field<bool> reactive{false};
    Field<bool> object_motion{true};
    Field<float> reactive_scale{1.0f};
    Field<float> reactive_threshold{0.2f};
    Field<float> reactive_max{0.9f};
    Field<s32> debug_view{0};
    Field<bool> show_fps{false};
    Field<u32> overlay_items{7};
    Field<s32> overlay_scale{100};
    Field<s32> overlay_corner{1};
    Field<s32> overlay_opacity{50};
    Field<s32> overlay_layout{0};
    Field<s32> menu_tab{0};
    Field<s32> display_mode{0};
    Field<bool> vsync{true};
    Field<bool> match_refresh{true};
    Field<s32> monitor{-1};
    Field<bool> hdr{false};
    Field<s32> monitor_at_start{-1};
    Field<bool> hdr_at_start{false};
    // Written only by the window thread while it creates the window.
    std::vector<s32> monitors;
    Field<s32> fps_limit{0};
    Field<bool> async_shaders{true};
    Field<bool> fsr1{false};
    Field<bool> rcas{true};
    Field<s32> rcas_strength{75};
    // Live status of the presenter's frame preparation, for the overlay:
    // the game image's size, the prepared frame's size, and whether the FSR
    // pass sharpens the frame.
    Field<u32> present_source_width{0};
    Field<u32> present_source_height{0};
    Field<u32> present_frame_width{0};
    Field<u32> present_frame_height{0};
    Field<bool> present_sharpening{false};
    Field<s32> frames_queued{1};
    Field<s32> vibration{100};
    Field<s32> glyph_style{0};
    Field<s32> glyph_style_at_start{0};
    Field<s32> mouse_prompt_distance{48};
    Field<bool> mouse_lock{true};
    Field<s32> mouse_aim_style{0};
    Field<s32> mouse_aim_sensitivity{100};
    Field<bool> cheat_no_damage{false};
    Field<bool> cheat_infinite_breath{false};
    Field<bool> cheat_all_grolm{false};
    Field<s32> cheats_found{0};
    Field<bool> achievements{true};
    Field<bool> japanese_voices{false};
    Field<bool> discord_status{true};
    Field<s32> discord_state{0};
    Field<s32> render_resolution{0};
    Field<s32> engine_fps{60};
    Field<bool> deferred_readback{true};
    Field<bool> stale_readback{true};
    Field<s32> anisotropy{0};
    Field<s32> anisotropy_at_start{0};
    Field<bool> restart_unconfirmed{false};
    Field<s32> render_resolution_at_start{0};
    Field<s32> engine_fps_ceiling{60};
    Field<float*> engine_fps_var{nullptr};
    Field<s32*> engine_fps_int_var{nullptr};
    Field<bool> deferred_readback_at_start{true};
    Field<bool> stale_readback_at_start{true};
    Field<bool> fsr4_auto_exposure{true};
    Field<bool> fsr4_invert_jitter{false};
    Field<s32> scene_width{1920};
    Field<s32> scene_height{1080};
    Field<s32> output_res{1};
    Field<s32> live_resolution{0};
    Field<const char*> upscaler_fallback_reason{nullptr};
    Field<bool> fsr4_supported{false};
    Field<bool> fsr411_supported{false};
    Field<bool> dlss_supported{false};
    Field<const char*> dlss_unavailable_reason{nullptr};
    Field<s32> preset_at_start{0};
    Field<s32> upscaler_at_start{1};
    Field<bool> object_motion_at_start{true};
    Field<s32> output_res_at_start{1};
    Field<s32> live_resolution_at_start{0};
};

// The process-wide record, constant-initialised (no constructor runs at load).
extern constinit Record Values;

inline constexpr u32 OutputWidths[] = {1280, 1920, 2560, 3840};
inline constexpr u32 OutputHeights[] = {720, 1080, 1440, 2160};

Record* Get();

// "kilnward.ini", or KW_CONFIG when it is set and non-empty.
std::string SettingsPath();
// File, then KW_UPSCALER and the environment overrides, then the copies
// taken at start. Called once, by kwgpu_init.
void Load();
// A key of the settings file and the environment variable that overrides it
// at load (nullptr: none), in the order Save writes them.
struct Key {
    const char* name;
    const char* environment;
};
std::span<const Key> Keys();
// Applies one key=value pair with its key's rule; unknown keys are ignored.
void Set(Record* values, const char* key, const char* value);
// Writes the whole file through a temporary file in the same folder.
void Save();
// The file text that Save writes for a record.
std::string SettingsText(const Record& values);
// Replaces the file that path names with text. Symbolic links are followed
// to the file they name, which is the one replaced: the links stay. The text
// goes to a temporary file beside that file, is flushed and synced, gets the
// old file's owner and mode, and is renamed over it. A file that the rename
// would change (more than one hard link, an owner the new file cannot be
// given) is rewritten in place instead. after_temp_written runs between the
// sync and the rename (tests stop the process there). False, with errno set,
// on failure.
bool ReplaceFile(const std::filesystem::path& path, std::string_view text,
                 const std::function<void()>& after_temp_written = {});

const char* UpscalerName(int upscaler);

// Settings at run time.
s32 EngineFpsNow();
void SyncEngineFps();
s32 CycleEngineFps();
// The bounds of a fixed render size (KW_RENDER_RES).
inline constexpr struct {
    u32 width;
    u32 height;
} kRenderSizeMin{64, 64}, kRenderSizeMax{7680, 4320};
// "WIDTHxHEIGHT", digits only and nothing after, each side within the
// bounds above; false (and nothing stored) for anything else.
bool ParseRenderSize(const char* text, u32& width, u32& height);
// KW_RENDER_RES holds a render size that parses: the session renders at it.
bool FixedRenderSession();
s32 RenderPreset();
float PresetScale(int preset);
const char* PresetName(int preset);
void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok);
void ConfigureDlssSupport(bool ok, const char* reason);
bool GraphicsNeedRestart();
bool ResolutionNeedsRestart();

} // namespace KwSettings

namespace KwGraphics {

struct ResolutionSizeEntry {
    const char* name;
    u32 width;
    u32 height;
};

struct Size {
    u32 width;
    u32 height;
};

inline constexpr const char* Resolutions[] = {
    "native",    "480p",      "720p",      "900p",      "1440p",     "1800p",     "4K",        "2560x1080",
    "3440x1440", "3840x1600", "5120x1440", "1920x1200", "2560x1600", "1280x800",  "1440x900",  "1360x768",
    "1280x960",  "1440x1080", "1920x1440", "2048x1536", "2560x1920", "5120x2160", "8K",        "3840x1080",
};
inline constexpr ResolutionSizeEntry ResolutionSizes[] = {
    {"native", 1920, 1080}, {"480p", 854, 480},    {"720p", 1280, 720}, {"900p", 1600, 900},
    {"1440p", 2560, 1440},  {"1800p", 3200, 1800}, {"4K", 3840, 2160},  {"8K", 7680, 4320},
};
inline constexpr s32 FpsLimits[] = {30, 60, 100, 120, 144, 180, 240, 0};
inline constexpr s32 EngineFps[] = {60, 100, 120, 144, 180, 240};
inline constexpr s32 Anisotropies[] = {0, 2, 4, 8, 16};
inline constexpr s32 FramesQueued[] = {1, 2, 0};
inline constexpr const char* DisplayModeKeys[] = {"windowed", "borderless", "fullscreen"};
inline constexpr const char* DisplayModeNames[] = {"Windowed", "Borderless", "Fullscreen"};
inline constexpr const char* UpscalerNames[] = {"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
inline constexpr const char* PresetNames[] = {"Native AA", "Quality", "Balanced", "Performance",
                                              "Ultra Performance"};
inline constexpr const char* GlyphStyleNames[] = {"off", "xbox", "nintendo", "keyboard", "auto"};

// The 24 built-in names, then the new pieces of KW_EXTRA_RESOLUTIONS (split at ';').
std::vector<std::string> ResolutionNames();
Size ResolutionSize(std::string_view name);
// Position of name in ResolutionNames(), 0 when absent.
s32 ParseResolution(std::string_view name);

} // namespace KwGraphics
