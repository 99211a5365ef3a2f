// What the overlay's own files share: the state of the core, the clock, the
// fonts, the textures and the windows each file draws. Everything here runs
// under the overlay mutex unless it says otherwise.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>

#include "common/types.h"
#include "overlay/kw_overlay.h"

namespace KwSettings {
template <typename T>
class Field;
}

namespace KwOverlay {

class Texture;

// The overlay's windows and helpers by name, as the other files call them.
void CycleEngineFps();
void SetMenuOpen(bool open);
void SetTrophyListOpen(bool open);
void ApplyTheme(ImGuiStyle& style);
ImFont* SystemFont(ImFontAtlas* atlas, const char* file_name);
const char* GlyphText(const char* playstation, const char* xbox, const char* nintendo);

// Status displays.
void DrawLoadingScreen();
void DrawPerfLine();
void DrawBadges(float& y);
void DrawBackgroundBadge();
std::string PerfText();
// Menu and its rows: a two-column table, and rows that store their
// setting at once and mark the settings changed.
void DrawMenu();
void ConfirmRestart();
bool BeginSettingsTable(const char* id);
void CheckboxRow(const char* label, KwSettings::Field<bool>& field, const char* hint);
void SliderRow(const char* label, KwSettings::Field<s32>& field, int minimum, int maximum, const char* hint);
void ComboRow(const char* label, KwSettings::Field<s32>& field, const char* const* items, const s32* values,
              int count, const char* hint);
void SectionHeading(const char* text);
void HintLine(const char* text);
// Choice dialog and text entry.
bool HandleChoiceEvent(const SDL_Event& event);
void RetireChoiceTextures();
void UpdateChoiceTextures();
void DrawChoice();
void DrawTextEntry();
// Toasts and the trophy list.
void UpdateToastTextures();
void UpdateTrophyTextures();
void DrawToasts();
void DrawTrophyList();
bool HandleTrophyListEvent(const SDL_Event& event);
void DrawTrophyEmblem(ImDrawList* draw, ImVec2 centre, float radius, float alpha);

namespace Detail {

// The clock of the load status (steady-clock ns unless replaced).
using KwLoadStatus::NowMs;
using KwLoadStatus::NowNs;

struct State {
    std::mutex mutex;
    std::mutex notice_mutex;
    std::atomic<bool> initialised{false};
    const Vulkan::Instance* instance = nullptr;
    float ui_scale = 1.0f;
    s64 last_frame_ns = 0;  // the last new frame's Render
    s64 last_render_ns = 0; // the last Render of any frame
    float smoothed_ms = 0.0f;
    std::atomic<bool> menu_open{false};
    bool settings_changed = false;
    std::string notice_text;
    std::atomic<s64> notice_expiry_ms{0};
    bool left_trigger_past = false;
    bool right_trigger_past = false;
    bool r3_held = false;
    // The display fonts of the system; none on this platform.
    ImFont* headline = nullptr;
    ImFont* numeric = nullptr;
    ImFont* japanese = nullptr;
    // The main font baked at the sizes the windows use, times the UI scale.
    ImFont* font18 = nullptr;
    ImFont* font19 = nullptr;
    ImFont* font22 = nullptr;
    ImFont* font40 = nullptr;
};
State& state();

// The kind of window of notices, badges and dialogs: no title, no input,
// sized to its content, never focused by appearing.
inline constexpr ImGuiWindowFlags kPassiveWindow = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoInputs |
                                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                                   ImGuiWindowFlags_NoFocusOnAppearing;

// The first font slot that is set, else the main font at that size.
ImFont* FontOr(ImFont* slot, ImFont* fallback);

// The overlay's colours.
inline constexpr ImVec4 Rgb(int r, int g, int b, float a = 1.0f) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, a);
}
inline constexpr ImVec4 kAccent = Rgb(22, 128, 216);
inline constexpr ImVec4 kLightAccent = Rgb(76, 180, 255);
inline constexpr ImVec4 kTextColour = Rgb(230, 237, 245);
inline constexpr ImVec4 kDisabledColour = Rgb(127, 141, 160);
inline constexpr ImVec4 kBorderColour = Rgb(29, 40, 54);
inline constexpr ImVec4 kLightGrey = Rgb(190, 201, 214);
inline constexpr ImVec4 kOrange = Rgb(240, 166, 64);
inline ImU32 Packed(ImVec4 colour, float alpha = 1.0f) {
    colour.w *= alpha;
    return ImGui::ColorConvertFloat4ToU32(colour);
}

// Managed textures: made and retired on the render thread, drawn through
// the ImTextureID they return.
Texture* CreateTexture(const KwPng::Image& image);
// Asks the renderer to destroy it once the frames that drew it are done.
void RetireTexture(Texture* texture);
// The renderer destroyed it: it may be freed.
bool TextureDestroyed(const Texture* texture);
void FreeTexture(Texture* texture);
inline ImTextureID Id(Texture* texture) { return static_cast<ImTextureID>(texture); }

// Text drawn as given, never read as a format.
inline void PlainText(const std::string& text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }
inline void PlainText(const char* text) { ImGui::TextUnformatted(text); }

// What one overlay frame shows, as far as it can change while no flip
// comes: the windows it draws, the figures they show, and a count of the
// changes that leave no other trace (input the overlay took, a new notice,
// dialog or text). Equal looks draw the same picture, animations aside.
struct Look {
    u64 changes = 0;
    u32 windows = 0; // LookWindow bits
    u64 loading = 0; // the loading screen's done and total
    u64 prefetch = 0;
    u64 background = 0;
    u32 compile_reports = 0;
    u64 perf_sample = 0; // the performance sampler's sample number
    bool operator==(const Look&) const = default;
};
enum LookWindow : u32 {
    kLookLoading = 1u << 0,
    kLookMenu = 1u << 1,
    kLookPerf = 1u << 2,
    kLookNotice = 1u << 3,
    kLookPrefetchBadge = 1u << 4,
    kLookCompileBadge = 1u << 5,
    kLookBackgroundBadge = 1u << 6,
    kLookTextEntry = 1u << 7,
    kLookChoice = 1u << 8,
    kLookTrophyList = 1u << 9,
    kLookToasts = 1u << 10,
    kLookVisible = 1u << 11, // anything at all; a frame without the overlay has no window bit
};
// Something changed what the overlay draws; any thread.
void NoteChange();
// The status displays' part of the look: the loading screen, the badges and
// the performance line as a frame would draw them now.
void StatusLook(Look& look, bool menu);

// Status for Visible.
bool LoadingShown();
bool StatusKeepsVisible();
bool ChoiceOpen();
bool ChoiceTexturesPending();
bool TextEntryShown();
bool ToastsPending();
bool TrophyListOpen();
// Icon textures of the trophy page still alive: the frames after it closes
// release them.
bool TrophyTexturesHeld();
bool TrophyListReady();

// Label i of the trophy labels (1: the line above every toast's title).
const std::string& TrophyLabel(std::size_t index);

} // namespace Detail

} // namespace KwOverlay
