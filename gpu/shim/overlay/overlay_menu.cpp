// The settings menu: five tabs of rows that store every change at once, the
// restart line, and the restart, quit and close buttons.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <imgui.h>
#include <imgui_internal.h>
#include <SDL3/SDL.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"
#include "runtime_interface.h"

namespace KwOverlay {

namespace {

using Detail::state;
using KwSettings::Field;
using KwUi::Tr;

// What the menu remembers between frames but does not save; the saved values live in
// KwSettings::Values.
struct Menu {
    bool quit_confirm = false;
    // Not owned: rows point it at their hint text during a frame and Footer reads it in the same
    // frame, so the text must live at least that long. It holds the untranslated text.
    const char* hint = nullptr;
    // Empty until Title fills it.
    std::string title;
    u32 restart_frames = 0;
    // Set once ConfirmRestart has done its work, and never cleared again in this run.
    bool restart_confirmed = false;
};
Menu menu;

// The order is that of the number in menu_tab and of the switch in DrawMenu. A new tab also needs
// the loop in TabRow and the ranges 0 to 4 and modulo 5 in DrawMenu changed.
constexpr const char* kTabs[] = {"Image", "Performance", "Controls", "Overlay", "Game"};

KwSettings::Record& Settings() { return KwSettings::Values; }

// Only raises the flag; nothing is written to disk here. This file calls Save itself just before a
// restart or a quit, and when a restart is confirmed.
void Changed() { state().settings_changed = true; }

// Must come directly after the widget, because ImGui answers for the last item. Greyed widgets
// count as hovered, so a row can explain why it is off; focus covers keyboard and pad. When two
// rows qualify, the one drawn later wins.
void NoteHint(const char* hint) {
    if (hint && (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || ImGui::IsItemFocused())) {
        menu.hint = hint;
    }
}

// Draws the text as it comes, so callers translate it first. It goes through "%s" or PlainText,
// and a percent sign in it does no harm.
void DisabledLine(const char* text, bool wrapped) {
    ImGui::PushStyleColor(ImGuiCol_Text, Detail::kDisabledColour);
    if (wrapped) {
        ImGui::TextWrapped("%s", text);
    } else {
        Detail::PlainText(text);
    }
    ImGui::PopStyleColor();
}

// The label's cell, then the value's cell at full width.
void Label(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(Tr(label));
    ImGui::TableSetColumnIndex(1);
    // ImGui measures a negative width back from the right edge, so this tiny one fills the cell; 0
    // would mean the default width.
    ImGui::SetNextItemWidth(-FLT_MIN);
}

void ShownRow(const char* label, const std::string& value) {
    Label(label);
    Detail::PlainText(value);
}

float Scale() { return state().ui_scale; }

// Made on the first call and kept. If the game's info is not initialised by then, or has no title,
// the fallback name stays for the whole run.
const std::string& Title() {
    if (menu.title.empty()) {
        const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
        const std::string title = info.initialized && !info.title.empty() ? info.title : "KilnWard";
        menu.title = KwUi::HeadingCase(title);
    }
    return menu.title;
}

// Each comparison adds 0 or 1, so a changed resolution and a changed anisotropy give 2, and
// setting one back gives 1 again. The monitor and HDR have no row in these tabs but count as well.
// A new setting that needs a restart must be added here, or Footer will not offer one.
int RestartChanges() {
    const KwSettings::Record& v = Settings();
    return (v.render_resolution != v.render_resolution_at_start) + (v.monitor != v.monitor_at_start) +
           (v.hdr != v.hdr_at_start) + (v.deferred_readback != v.deferred_readback_at_start) +
           (v.stale_readback != v.stale_readback_at_start) + (v.anisotropy != v.anisotropy_at_start);
}

// The text is translated here, so callers pass the English one. A disabled button never reports a
// press.
bool Button(const char* text, bool enabled = true) {
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::Button(Tr(text));
    ImGui::EndDisabled();
    return pressed;
}

} // namespace

// Call EndTable only when this returns true; ImGui expects no end for a table that did not begin.
bool BeginSettingsTable(const char* id) {
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.52f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.48f);
    return true;
}

// The label doubles as the ID, which keeps the "##value" widgets of different rows apart, so
// labels must differ within a table. It is pushed untranslated, and the ID does not depend on the
// language.
void CheckboxRow(const char* label, Field<bool>& field, const char* hint) {
    Label(label);
    ImGui::PushID(label);
    // ImGui needs a plain bool to write to; the field itself is touched only when the box was
    // clicked.
    bool value = field;
    if (ImGui::Checkbox("##value", &value)) {
        field = value;
        Changed();
    }
    NoteHint(hint);
    ImGui::PopID();
}

void SliderRow(const char* label, Field<s32>& field, int minimum, int maximum, const char* hint) {
    Label(label);
    ImGui::PushID(label);
    int value = field;
    // Returns true at each step of a drag, so the setting follows the slider live. The format
    // prints 35 as "35%". AlwaysClamp also holds numbers typed after Ctrl+click within the range.
    if (ImGui::SliderInt("##value", &value, minimum, maximum, "%d%%", ImGuiSliderFlags_AlwaysClamp)) {
        field = std::clamp(value, minimum, maximum);
        Changed();
    }
    NoteHint(hint);
    ImGui::PopID();
}

// With values null, the field stores the index of the item; otherwise it stores values[index], and
// both arrays need count entries. Corner passes null, so "Bottom left" is stored as 2. The count
// must be at least 1, since items[current] is read in any case.
void ComboRow(const char* label, Field<s32>& field, const char* const* items, const s32* values, int count,
              const char* hint) {
    Label(label);
    ImGui::PushID(label);
    const auto value_of = [&](int i) { return values ? values[i] : i; };
    // A stored value that matches no entry shows the first item, but the field keeps its value
    // until the user picks something.
    int current = 0;
    for (int i = 0; i < count; ++i) {
        if (value_of(i) == field) {
            current = i;
        }
    }
    if (ImGui::BeginCombo("##value", Tr(items[current]))) {
        for (int i = 0; i < count; ++i) {
            if (ImGui::Selectable(Tr(items[i]), i == current)) {
                field = value_of(i);
                Changed();
            }
        }
        ImGui::EndCombo();
    }
    NoteHint(hint);
    ImGui::PopID();
}

void SectionHeading(const char* text) {
    Detail::State& s = state();
    const float scale = Scale();
    ImGui::Dummy(ImVec2(0.0f, 6.0f * scale));
    ImGui::PushFont(Detail::FontOr(s.headline, s.font22));
    ImGui::PushStyleColor(ImGuiCol_Text, Detail::kLightAccent);
    const std::string heading = KwUi::HeadingCase(Tr(text));
    Detail::PlainText(heading);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // The line goes through the draw list, which does not move the cursor. It sits just above the
    // cursor, in the gap under the text, and the Dummy after it makes the room below.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y - scale),
                                        ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y - scale),
                                        Detail::Packed(Detail::kBorderColour), scale);
    ImGui::Dummy(ImVec2(0.0f, 4.0f * scale));
}

// Takes the English text, unlike DisabledLine, which expects a translated one.
void HintLine(const char* text) { DisabledLine(Tr(text), false); }

namespace {

void ImageTab() {
    KwSettings::Record& v = Settings();
    SectionHeading("Display");
    if (BeginSettingsTable("##display")) {
        ComboRow("Display mode", v.display_mode, KwGraphics::DisplayModeNames, nullptr, 3,
                 "Windowed, borderless window or exclusive fullscreen.");
        CheckboxRow("VSync", v.vsync, "Waits for the monitor: no tearing, a little more input delay.");
        CheckboxRow("Match refresh rate", v.match_refresh,
                    "Borderless and fullscreen: a display whose refresh rate is not a multiple of 60 (144 Hz) runs at "
                    "one that is (120 Hz) while the game runs, so every frame lasts the same.");
        ImGui::EndTable();
    }
    SectionHeading("Sharpening");
    if (BeginSettingsTable("##scaling")) {
        // Both are copied before the rows are drawn, so a click on the checkbox changes the
        // greying from the next frame on.
        const bool rcas = v.rcas;
        const bool acting = v.present_sharpening;
        const char* hint = "Sharpens the final image.";
        // Switched on but not applied: the sizes give the reason. A 3840 x 2160 image in a 1920 x
        // 1080 window takes the first text, a 1280 x 720 image in the same window the second.
        if (rcas && !acting) {
            hint = v.present_frame_width < v.present_source_width || v.present_frame_height < v.present_source_height
                       ? "No effect: the game's image is larger than the window."
                       : "No effect: the game's image is smaller than the window.";
        }
        // Greyed only while sharpening is on without effect; while it is off the box stays usable,
        // so it can be switched on. The strength below needs both, on and applied.
        ImGui::BeginDisabled(rcas && !acting);
        CheckboxRow("Sharpening (RCAS)", v.rcas, hint);
        ImGui::EndDisabled();
        ImGui::BeginDisabled(!rcas || !acting);
        SliderRow("Sharpening strength", v.rcas_strength, 0, 100, "How strong the sharpening is.");
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    SectionHeading("Textures (applied on restart)");
    if (BeginSettingsTable("##textures")) {
        static constexpr const char* kNames[] = {"Game default", "2x", "4x", "8x", "16x"};
        // The names and KwGraphics::Anisotropies run in step: entry i of one labels entry i of the
        // other.
        ComboRow("Anisotropic filtering", v.anisotropy, kNames, KwGraphics::Anisotropies, 5,
                 "Sharper floors and walls seen at an angle. Little cost on most GPUs.");
        ImGui::EndTable();
    }
    HintLine("F12 saves a screenshot to the user\\screenshots folder.");
    SectionHeading("Information");
    if (BeginSettingsTable("##image_info")) {
        char text[64];
        // A Field object cannot go through printf's variable arguments; get and the cast give the
        // int that %d reads.
        std::snprintf(text, sizeof text, "%d x %d", static_cast<int>(v.present_source_width.get()),
                      static_cast<int>(v.present_source_height.get()));
        ShownRow("Game image", text);
        std::snprintf(text, sizeof text, "%d x %d", static_cast<int>(v.present_frame_width.get()),
                      static_cast<int>(v.present_frame_height.get()));
        ShownRow("Window", text);
        ShownRow("Sharpening", Tr(v.present_sharpening ? "applied" : "not applied"));
        ImGui::EndTable();
    }
}

void PerformanceTab() {
    KwSettings::Record& v = Settings();
    SectionHeading("Live");
    if (BeginSettingsTable("##live")) {
        static constexpr const char* kLimits[] = {"30", "60", "100", "120", "144", "180", "240", "Unlimited"};
        ComboRow("Frame rate limit", v.fps_limit, kLimits, KwGraphics::FpsLimits, 8,
                 "Caps the frame rate. BRONTAGE itself runs at up to 60 frames per second.");
        const s32 engine = KwSettings::EngineFpsNow();
        // Shown when the engine, not the limit, holds the rate down; a limit of 0 counts as none.
        // A limit of 120 with the engine at 60 shows 60, a limit of 30 shows no row.
        if (v.fps_limit == 0 || engine < v.fps_limit) {
            char text[64];
            // The translation is the format here, so every language must keep exactly one %d.
            // Longer text is cut to fit the buffer.
            std::snprintf(text, sizeof text, Tr("%d FPS (engine frame rate)"), engine);
            ShownRow("Effective limit", text);
        }
        // A rate above 60 is set but the ceiling allows no more than 60, so the row says why it
        // has no effect.
        if (v.engine_fps_ceiling <= 60 && v.engine_fps > 60) {
            ShownRow("Engine frame rate", Tr("60 FPS: the frame rate patch is not available for this game build"));
        }
        static constexpr const char* kQueued[] = {"1 (lowest latency)", "2", "Unlimited"};
        ComboRow("Frames queued", v.frames_queued, kQueued, KwGraphics::FramesQueued, 3,
                 "More frames queued: steadier FPS, slower response to input.");
        CheckboxRow("Compile new shaders in the background", v.async_shaders,
                    "Fewer stutters in new areas; an object or effect may appear a moment later.");
        ImGui::EndTable();
    }
    SectionHeading("Applied on restart");
    if (BeginSettingsTable("##restart")) {
        // Labels by position for KwGraphics::ResolutionNames, so the order must match that list.
        // These are 24 entries; a name at index 24 or later is shown as the list has it.
        static constexpr const char* kShown[] = {
            "Native · 1920 × 1080 · 16:9", "480p · 854 × 480 · 16:9",        "720p · 1280 × 720 · 16:9",
            "900p · 1600 × 900 · 16:9",    "1440p · 2560 × 1440 · 16:9",     "1800p · 3200 × 1800 · 16:9",
            "4K · 3840 × 2160 · 16:9",     "2560 × 1080 · 21:9 (beta)",      "3440 × 1440 · 21:9",
            "3840 × 1600 · 21:9",          "5120 × 1440 · 32:9",             "1920 × 1200 · 16:10",
            "2560 × 1600 · 16:10",         "1280 × 800 · 16:10",             "1440 × 900 · 16:10",
            "1360 × 768 · 16:9",           "1280 × 960 · 4:3",               "1440 × 1080 · 4:3 (beta)",
            "1920 × 1440 · 4:3",           "2048 × 1536 · 4:3 (beta)",       "2560 × 1920 · 4:3 (beta)",
            "5120 × 2160 · 21:9",          "8K · 7680 × 4320 · 16:9 (beta)", "3840 × 1080 · 32:9 (beta)",
        };
        static const std::vector<std::string> names = KwGraphics::ResolutionNames();
        // Holds pointers into the strings of names, so names is static too and must not change
        // after this is built. Both are made once, on the first draw of this tab.
        static const std::vector<const char*> items = [] {
            std::vector<const char*> out;
            for (std::size_t i = 0; i < names.size(); ++i) {
                out.push_back(i < std::size(kShown) ? kShown[i] : names[i].c_str());
            }
            return out;
        }();
        // The index is what gets stored, so a resolution put in the middle of the list would give
        // saved settings another meaning.
        ComboRow("Render resolution", v.render_resolution, items.data(), nullptr, static_cast<int>(items.size()),
                 "The resolution the game draws at. Higher is sharper and slower.");
        CheckboxRow("Game reads GPU data without waiting", v.stale_readback,
                    "Big FPS gain. Switch it off if lighting or objects look wrong.");
        CheckboxRow("Deferred GPU readbacks", v.deferred_readback,
                    "Fewer waits for the GPU. Switch it off if textures or shadows look wrong.");
        ImGui::EndTable();
    }
}

void ControlsTab() {
    KwSettings::Record& v = Settings();
    SectionHeading("Controller");
    if (BeginSettingsTable("##controller")) {
        SliderRow("Vibration", v.vibration, 0, 100, "Strength of the controller's vibration. 0% turns it off.");
        ImGui::EndTable();
    }
    SectionHeading("Mouse");
    if (BeginSettingsTable("##mouse")) {
        SliderRow("Camera speed", v.mouse_aim_sensitivity, 10, 200,
                  "How far the camera turns for the same mouse movement.");
        static constexpr const char* kStyles[] = {"Relative", "Absolute"};
        ComboRow("Camera style", v.mouse_aim_style, kStyles, nullptr, 2,
                 "Relative: the camera turns as fast as the mouse moves. Absolute: it turns by how far the mouse has "
                 "gone since it started moving, so a long slow movement turns fast too.");
        CheckboxRow("Keep mouse in window", v.mouse_lock,
                    "While you play, the mouse stays in the game window; this menu and other windows get it back.");
        ImGui::EndTable();
    }
    SectionHeading("Keys");
    DisabledLine(Tr("The keyboard keys are set on the launcher's Controls page (KilnWard.exe). The mouse always "
                    "moves the camera too."),
                 true);
}

// One bit of the performance-item mask as a checkbox.
void ItemRow(const char* label, u32 bit) {
    KwSettings::Record& v = Settings();
    ImGui::PushID(label);
    bool on = (v.overlay_items & bit) != 0;
    if (ImGui::Checkbox(Tr(label), &on)) {
        // Sets or clears this one bit and leaves the others: from 5, ticking bit 2 gives 7, and
        // unticking bit 4 then gives 3.
        v.overlay_items = on ? (v.overlay_items | bit) : (v.overlay_items & ~bit);
        Changed();
    }
    ImGui::PopID();
}

void OverlayTab() {
    KwSettings::Record& v = Settings();
    if (BeginSettingsTable("##overlay_on")) {
        CheckboxRow("Show overlay", v.show_fps, "The performance overlay in a corner of the screen.");
        ImGui::EndTable();
    }
    // Greys everything down to the matching EndDisabled before "About". The pair stands outside
    // the table checks, so it stays balanced when a table is not drawn.
    ImGui::BeginDisabled(!v.show_fps);
    SectionHeading("What to show");
    if (ImGui::BeginTable("##overlay_items", 2)) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        // Item i owns bit i of overlay_items: FPS is 1, Frametime 2, and so on up to 64 for VRAM.
        // Another order would change what a stored mask shows.
        static constexpr const char* kItems[] = {"FPS",        "Frametime",          "Upscaler",
                                                 "GPU (name and use)", "CPU (game)", "RAM (game / total)",
                                                 "VRAM (used / available)"};
        for (u32 i = 0; i < std::size(kItems); ++i) {
            ItemRow(kItems[i], 1u << i);
        }
        ImGui::TableSetColumnIndex(1);
        DisabledLine(Tr("Preview"), false);
        if (ImGui::BeginChild("##preview", ImVec2(0, 0),
                              ImGuiChildFlags_Border | ImGuiChildFlags_AutoResizeX | ImGuiChildFlags_AutoResizeY)) {
            // The scale belongs to the child window alone, so at 150 the preview grows to 1.5
            // times while the menu's own text keeps its size.
            ImGui::SetWindowFontScale(static_cast<float>(v.overlay_scale) / 100.0f);
            const std::string text = PerfText();
            Detail::PlainText(text.empty() ? Tr("(nothing selected)") : Tr(text.c_str()));
        }
        // A child needs its end whatever BeginChild returned, unlike a table.
        ImGui::EndChild();
        ImGui::EndTable();
    }
    SectionHeading("Appearance");
    if (BeginSettingsTable("##appearance")) {
        SliderRow("Font size", v.overlay_scale, 50, 300, "Size of the overlay text.");
        static constexpr const char* kCorners[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
        ComboRow("Corner", v.overlay_corner, kCorners, nullptr, 4, "Where the overlay sits.");
        SliderRow("Background opacity", v.overlay_opacity, 0, 100, "0% is no background.");
        static constexpr const char* kLayouts[] = {"One line", "One item per line"};
        ComboRow("Layout", v.overlay_layout, kLayouts, nullptr, 2, "Items side by side or stacked.");
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    SectionHeading("About");
    if (BeginSettingsTable("##about")) {
        const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
        const std::string_view serial = info.initialized ? std::string_view(info.game_serial) : std::string_view();
        const std::string_view version = info.initialized ? std::string_view(info.app_ver) : std::string_view();
        char text[128];
        // A string_view need not end in a zero byte, so the length goes along as the precision.
        std::snprintf(text, sizeof text, "%.*s v%.*s", static_cast<int>(serial.size()), serial.data(),
                      static_cast<int>(version.size()), version.data());
        ShownRow("Game", text);
        const Progress background = BackgroundLoading();
        if (background.total > 0) {
            // A total of 0 never reaches the division. The product is made in 64 bits and the
            // result rounded down: 199 of 200 shows 99%, so 100% appears only when all is done.
            // Translations must keep the %u and the %%.
            std::snprintf(text, sizeof text, Tr("loading %u%%"),
                          static_cast<u32>(u64{background.done} * 100 / background.total));
            ShownRow("Shader cache", text);
        } else {
            ShownRow("Shader cache", Tr("ready"));
        }
        ImGui::EndTable();
    }
}

// The row is usable only if its bit is in found: with found at 5, the cheats of bits 1 and 4 work
// and that of bit 2 is greyed. Its hint still shows, since NoteHint accepts disabled items.
void CheatRow(const char* label, Field<bool>& field, s32 found, s32 bit, const char* hint) {
    ImGui::BeginDisabled((found & bit) == 0);
    CheckboxRow(label, field, hint);
    ImGui::EndDisabled();
}

void GameTab() {
    KwSettings::Record& v = Settings();
    SectionHeading("Voices");
    if (BeginSettingsTable("##voices")) {
        CheckboxRow("Japanese voices", v.japanese_voices,
                    "The original Japanese voice acting, with subtitles and text in the game language. Changes from "
                    "the next line spoken.");
        ImGui::EndTable();
    }
    SectionHeading("Cheats");
    const s32 found = v.cheats_found;
    // 7 is 1 + 2 + 4, the bits of the three rows below; a fourth cheat needs this number raised.
    // With 0 the first text is shown, with 5 the second.
    if (found != 7) {
        DisabledLine(Tr(found == 0 ? "Unavailable: game version or code signature mismatch."
                                   : "Some are unavailable: game version or code signature mismatch."),
                     true);
    }
    if (BeginSettingsTable("##cheats")) {
        CheatRow("No damage", v.cheat_no_damage, found, 1, "Brontage's health is full again the moment he is hit.");
        CheatRow("Infinite zorvic breath", v.cheat_infinite_breath, found, 2,
                 "The temperature is at its maximum again right after each zorvic breath.");
        CheatRow("Unlock all grolm", v.cheat_all_grolm, found, 4,
                 "Every grolm is unlocked to play. The game saves them as unlocked: they stay unlocked when this is "
                 "turned off.");
        ImGui::EndTable();
    }
    SectionHeading("Achievements");
    if (BeginSettingsTable("##achievements")) {
        CheckboxRow("Unlock achievements", v.achievements,
                    "Off: the game unlocks no trophies and shows no notices. Those already unlocked stay.");
        ImGui::EndTable();
    }
    SectionHeading("Discord");
    if (BeginSettingsTable("##discord")) {
        CheckboxRow("Discord status", v.discord_status,
                    "Your Discord profile shows that you are playing BRONTAGE, the mode and for how long, while the "
                    "Discord app runs on this computer.");
        ImGui::EndTable();
    }
    static constexpr const char* kPresence[] = {
        "Off.",
        "Discord is not running on this computer: it is shown once Discord starts.",
        "Shown on your Discord profile now.",
        "The Discord app turned Kiln Ward away (the log has its reason).",
        "Not available in this build.",
        "Off in test runs.",
    };
    const s32 presence = v.discord_state;
    // The state is the index into the texts above; a number outside them draws no line.
    if (presence >= 0 && presence < static_cast<s32>(std::size(kPresence))) {
        DisabledLine(Tr(kPresence[presence]), true);
    }
}

void Header(float scale) {
    Detail::State& s = state();
    const ImVec2 window = ImGui::GetWindowPos();
    const float width = ImGui::GetWindowWidth();
    ImGui::GetWindowDrawList()->AddRectFilled(window, ImVec2(window.x + width, window.y + 3.0f * scale),
                                              Detail::Packed(Detail::kAccent), ImGui::GetStyle().WindowRounding,
                                              ImDrawFlags_RoundCornersTop);
    ImGui::PushFont(Detail::FontOr(s.headline, s.font40));
    Detail::PlainText(Title());
    ImGui::PopFont();
    // Lines the smaller text up with the foot of the title: with the title's bottom at 100, a line
    // height of 18 and scale 1, it starts at 77. The line height is taken after PopFont, so it is
    // that of the smaller font.
    const float title_bottom = ImGui::GetItemRectMax().y;
    ImGui::SameLine(0.0f, 14.0f * scale);
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, title_bottom - ImGui::GetTextLineHeight() - 5.0f * scale));
    ImGui::TextDisabled("%s", Tr("Kiln Ward · port menu"));
    const char* keys = GlyphText("Insert / R3+L2", "Insert / RS+LT", "Insert / RS+ZL");
    ImGui::SameLine();
    // Right-aligned by its width: with the edge at 754 and a text 120 wide, it starts at 634. Both
    // the edge and SetCursorPosX count from the window's corner.
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(keys).x);
    ImGui::TextDisabled("%s", keys);
    ImGui::Dummy(ImVec2(0.0f, 10.0f * scale));
}

void TabRow(float scale) {
    Detail::State& s = state();
    KwSettings::Record& v = Settings();
    ImGui::PushFont(Detail::FontOr(s.numeric, s.font19));
    const float line = ImGui::GetTextLineHeight();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    float x = start.x;
    // Keyboard and pad navigation skips the tabs; DrawMenu switches them with Q, E, L1 and R1
    // instead.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    for (int i = 0; i < 5; ++i) {
        const std::string text = KwUi::HeadingCase(Tr(kTabs[i]));
        const float tw = ImGui::CalcTextSize(text.c_str()).x;
        ImGui::SetCursorScreenPos(ImVec2(x, start.y));
        ImGui::PushID(i);
        // ImGui does not accept a button of zero width, hence the minimum of 1. The height covers
        // the text and the underline, so both can be clicked.
        const bool clicked = ImGui::InvisibleButton("##tab", ImVec2(std::max(tw, 1.0f), 10.0f * scale + line));
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        const bool selected = v.menu_tab == i;
        if (clicked && !selected) {
            v.menu_tab = i;
            Changed();
        }
        draw->AddText(ImVec2(x, start.y),
                      Detail::Packed(selected  ? Detail::kLightAccent
                                     : hovered ? Detail::kTextColour
                                               : Detail::kDisabledColour),
                      text.c_str());
        if (selected) {
            draw->AddRectFilled(ImVec2(x, start.y + line + 6.0f * scale), ImVec2(x + tw, start.y + line + 9.0f * scale),
                                Detail::Packed(Detail::kLightAccent));
        }
        x += tw + 30.0f * scale;
    }
    ImGui::PopItemFlag();
    ImGui::PopFont();
    // The draw list works in screen coordinates and the content region in window ones, so the
    // window's position is added.
    const float content_left = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x;
    const float content_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    draw->AddLine(ImVec2(content_left, start.y + line + 9.0f * scale),
                  ImVec2(content_right, start.y + line + 9.0f * scale), Detail::Packed(Detail::kBorderColour), scale);
    // The tabs were placed by hand, so the cursor goes back to the left edge below the line;
    // otherwise the body would start beside the last tab.
    ImGui::SetCursorScreenPos(ImVec2(content_left, start.y + line + 16.0f * scale));
}

// Has to run after the tab, whose rows fill menu.hint. DrawMenu reserves the height for it, so
// another line here needs more room there.
void Footer() {
    ImGui::Separator();
    const char* hint = menu.hint ? menu.hint
                                 : GlyphText("L1 / R1 or Q / E: switch tabs. Settings are saved in kilnward.ini.",
                                             "LB / RB or Q / E: switch tabs. Settings are saved in kilnward.ini.",
                                             "L / R or Q / E: switch tabs. Settings are saved in kilnward.ini.");
    ImGui::PushStyleColor(ImGuiCol_Text, Detail::kDisabledColour);
    ImGui::TextWrapped("%s", Tr(hint));
    ImGui::PopStyleColor();

    const int changes = RestartChanges();
    if (changes > 0) {
        char text[160];
        // The two %s make the English plural: "1 change needs", "2 changes need". A translation
        // must take %d, %s and %s in this order.
        std::snprintf(text, sizeof text, Tr("%d change%s need%s a restart (unsaved progress is lost)."), changes,
                      changes != 1 ? "s" : "", changes != 1 ? "" : "s");
        ImGui::TextColored(Detail::kOrange, "%s", text);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Button, Detail::kAccent);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, Detail::kAccent);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Detail::kLightAccent);
        // Greyed unless the environment switches the restart command on.
        const bool pressed = Button("Apply and restart", KwSettings::EnvOn(KwSettings::Env::RestartCommand));
        ImGui::PopStyleColor(3);
        if (pressed) {
            // Set before Save, so that the next start finds the mark in its settings and
            // ConfirmRestart can clear it.
            Settings().restart_unconfirmed = true;
            KwSettings::Save();
            runtime_restart();
        }
    } else {
        // Takes the place of the restart line, so the buttons below do not jump when the first
        // change is made.
        ImGui::NewLine();
    }

    if (!menu.quit_confirm) {
        if (Button("Quit to desktop")) {
            menu.quit_confirm = true;
        }
    } else {
        ImGui::TextColored(Detail::kOrange, "%s", Tr("Quit to desktop? Unsaved progress is lost."));
        ImGui::SameLine();
        if (Button("Quit")) {
            KwSettings::Save();
            // Quitting goes through the event queue like a closed window, after the settings are
            // saved. SDL copies the event, so a local one will do.
            SDL_Event quit{};
            quit.type = SDL_EVENT_QUIT;
            SDL_PushEvent(&quit);
        }
        ImGui::SameLine();
        if (Button("Cancel")) {
            menu.quit_confirm = false;
        }
    }
    const char* close = Tr("Close");
    // The width ImGui will give the button, text plus padding on both sides, is needed before it
    // is drawn to put it at the right edge.
    const float close_width = ImGui::CalcTextSize(close).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - close_width);
    if (Button("Close")) {
        // Clears the question, so the menu does not open with it next time.
        menu.quit_confirm = false;
        SetMenuOpen(false);
    }
}

} // namespace

void DrawMenu() {
    const float scale = Scale();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Position and size are set only when the window appears, so the user can move and resize it
    // while it is open.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // At scale 1 a 1920 x 1080 screen gives 780 x 720; on 1280 x 720 the height is held to 648,
    // nine tenths of the screen.
    ImGui::SetNextWindowSize(ImVec2(std::min(0.95f * viewport->Size.x, 780.0f * scale),
                                    std::min(0.9f * viewport->Size.y, 720.0f * scale)),
                             ImGuiCond_Appearing);
    ImGui::SetNextWindowBgAlpha(1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(26.0f * scale, 18.0f * scale));
    const bool shown = ImGui::Begin("##menu", nullptr,
                                    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoSavedSettings);
    // Begin has read the padding, so it is popped at once: the child windows do not inherit it,
    // and the early return leaves the style stack balanced.
    ImGui::PopStyleVar();
    if (!shown) {
        // ImGui wants End even when Begin returned false.
        ImGui::End();
        return;
    }
    // Cleared each frame, so a row's hint goes away once the row is neither hovered nor focused.
    menu.hint = nullptr;
    KwSettings::Record& v = Settings();
    // While a text field is active, as after Ctrl+click on a slider, E and Q are typed text and
    // must not switch tabs.
    if (!ImGui::GetIO().WantTextInput) {
        int step = 0;
        if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false) || ImGui::IsKeyPressed(ImGuiKey_E, false)) {
            step = 1;
        } else if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false) || ImGui::IsKeyPressed(ImGuiKey_Q, false)) {
            step = -1;
        }
        if (step != 0) {
            // The clamp brings a stored number outside the tabs back into range, and the + 5 keeps
            // the remainder from going negative: from tab 0 a step of -1 gives 4, from tab 4 a
            // step of 1 gives 0.
            v.menu_tab = (std::clamp<s32>(v.menu_tab, 0, 4) + step + 5) % 5;
            Changed();
        }
    }
    Header(scale);
    TabRow(scale);
    // Room for two rows of buttons and two lines of text. As a negative child height it leaves
    // that much free below the body.
    const float footer = 2.0f * ImGui::GetFrameHeightWithSpacing() + 2.0f * ImGui::GetTextLineHeightWithSpacing();
    const s32 tab = std::clamp<s32>(v.menu_tab, 0, 4);
    // Gives each tab a body of its own, so each keeps its own scroll position.
    ImGui::PushID(tab);
    if (ImGui::BeginChild("##body", ImVec2(0.0f, -footer))) {
        switch (tab) {
        case 0:
            ImageTab();
            break;
        case 1:
            PerformanceTab();
            break;
        case 2:
            ControlsTab();
            break;
        case 3:
            OverlayTab();
            break;
        default:
            GameTab();
            break;
        }
    }
    ImGui::EndChild();
    ImGui::PopID();
    Footer();
    ImGui::End();
}

// Clears the mark that "Apply and restart" saved, once the new settings have held for a while. If
// the program ends earlier, the mark stays in the saved settings.
void ConfirmRestart() {
    KwSettings::Record& v = Settings();
    // Calls during the loading screen do not count. After one confirmation nothing more happens in
    // this run, so a mark set again by Footer is kept for the next start.
    if (!v.restart_unconfirmed || Detail::LoadingShown() || menu.restart_confirmed) {
        return;
    }
    // True on the 600th counted call, about ten seconds at 60 calls a second.
    if (++menu.restart_frames > 599) {
        menu.restart_confirmed = true;
        v.restart_unconfirmed = false;
        KwSettings::Save();
        std::printf("Settings: graphics options confirmed after restart\n");
    }
}

} // namespace KwOverlay
