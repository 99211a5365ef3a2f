// The overlay core: initialisation, the composition of one frame, notices,
// the engine-rate hotkey, the theme, the menu's test hook and the managed
// textures' road to the renderer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_fonts.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_renderer.h"
#include "overlay/overlay_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "window/input_hooks.h"

namespace KwOverlay {

namespace Detail {

namespace {

std::unique_ptr<Renderer> renderer;
// Textures retired and not yet freed: they keep the overlay drawing.
std::atomic<u32> retiring{0};

std::atomic<u64> changes{0};
// The look of the last frame that reached the window, and whether the one
// before it looked the same: ImGui settles some changes over two frames
// (scrolling to a new selection, the size of a window's new content).
std::mutex drawn_mutex;
Look drawn{};
bool settled = true;

} // namespace

void NoteChange() { changes.fetch_add(1, std::memory_order_relaxed); }

State& state() {
    static State s;
    return s;
}

ImFont* FontOr(ImFont* slot, ImFont* fallback) {
    return slot && !KwUi::chinese.load(std::memory_order_relaxed) ? slot : fallback;
}

Texture* CreateTexture(const KwPng::Image& image) {
    if (!renderer || image.empty()) {
        return nullptr;
    }
    return renderer->Create(image.width, image.height, image.rgba.data());
}

void RetireTexture(Texture* texture) {
    if (renderer && texture) {
        renderer->Retire(texture);
        retiring.fetch_add(1, std::memory_order_relaxed);
    }
}

bool TextureDestroyed(const Texture* texture) { return texture && texture->status == Texture::Status::Destroyed; }

void FreeTexture(Texture* texture) {
    if (renderer && texture) {
        renderer->Free(texture);
        retiring.fetch_sub(1, std::memory_order_relaxed);
    }
}

} // namespace Detail

namespace Rules {

float TargetScale(u32 height) { return std::max(0.75f, static_cast<float>(height) / 1080.0f); }

bool ScaleChanges(float current, float target) { return std::fabs(target - current) > 0.01f; }

FrameStep StepFrameTime(float smoothed_ms, double gap_ms) {
    if (!(gap_ms > 0.0 && gap_ms < 1000.0)) {
        return {smoothed_ms, 1.0f / 60.0f};
    }
    const float gap = static_cast<float>(gap_ms);
    const bool first = smoothed_ms == 0.0f || std::isnan(smoothed_ms);
    return {first ? gap : 0.05f * gap + 0.95f * smoothed_ms, static_cast<float>(gap_ms / 1000.0)};
}

int MenuTourStep(double since_first_s, double at_s) {
    const double t = since_first_s - at_s;
    return t < 0.0 ? -1 : static_cast<int>(t * 0.25);
}

} // namespace Rules

using Detail::state;

namespace {

// Passes of one frame's composition beyond the first while a window is
// still being measured, and ImGui's clock step for each (it must move).
constexpr int kMeasurePasses = 2;
constexpr float kMeasureStepS = 1e-6f;

// KW_GLYPHS, read once: 1 xbox, 2 nintendo, 0 anything else.
int GlyphStyle() {
    static const int style = [] {
        const char* value = KwSettings::EnvText(KwSettings::Env::Glyphs);
        if (value && std::strcmp(value, "xbox") == 0) {
            return 1;
        }
        if (value && std::strcmp(value, "nintendo") == 0) {
            return 2;
        }
        return 0;
    }();
    return style;
}

double MenuAt() {
    static const double at = [] {
        const char* value = KwSettings::EnvText(KwSettings::Env::MenuAt);
        return value ? std::strtod(value, nullptr) : 0.0;
    }();
    return at;
}

// The KW_MENU_AT tour, for pictures of the menu: the menu opens by itself and
// shows its five tabs in turn, four seconds each.
void TourMenu() {
    const double at = MenuAt();
    if (!(at > 0.0)) {
        return;
    }
    static std::atomic<s64> first_ns{0};
    static int last_step = -1;
    const s64 now = Detail::NowNs();
    s64 expected = 0;
    first_ns.compare_exchange_strong(expected, now);
    const s64 first = first_ns.load();
    const int step = Rules::MenuTourStep(static_cast<double>(now - first) / 1e9, at);
    if (step < 0) {
        return;
    }
    Detail::State& s = state();
    std::scoped_lock lock{s.mutex};
    if (!s.initialised.load() || step == last_step) {
        return;
    }
    last_step = step;
    SetMenuOpen(true);
    KwSettings::Values.menu_tab = step % 5;
}

// The windows of one frame after the loading screen and the menu.
void DrawNotice(float& y) {
    Detail::State& s = state();
    const s64 now = Detail::NowMs();
    if (now >= s.notice_expiry_ms.load(std::memory_order_relaxed)) {
        return;
    }
    static std::string text;
    {
        std::scoped_lock lock{s.notice_mutex};
        text.assign(s.notice_text);
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float scale = s.ui_scale;
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x - 12.0f * scale, y), ImGuiCond_Always,
                            ImVec2(1.0f, 1.0f));
    ImGui::SetNextWindowBgAlpha(0.6f);
    if (ImGui::Begin("##notice", nullptr, Detail::kPassiveWindow)) {
        Detail::PlainText(KwUi::Tr(text.c_str()));
    }
    y -= ImGui::GetWindowHeight() + 6.0f * scale;
    ImGui::End();
}

void ApplyScale(u32 height) {
    Detail::State& s = state();
    const float target = Rules::TargetScale(height);
    if (!Rules::ScaleChanges(s.ui_scale, target)) {
        return;
    }
    ImGui::GetStyle().ScaleAllSizes(target / s.ui_scale);
    s.ui_scale = target;
    // The fonts are baked at their sizes times the scale, so the style's
    // own font scale stays 1.
    Detail::BuildFonts(target);
}

void DrawWindows() {
    Detail::State& s = state();
    const bool loading = Detail::LoadingShown();
    const bool menu = s.menu_open.load(std::memory_order_relaxed);
    if (loading) {
        DrawLoadingScreen();
    }
    if (menu) {
        DrawMenu();
    }
    if (KwSettings::Values.show_fps && !menu) {
        DrawPerfLine();
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    float y = viewport->Pos.y + viewport->Size.y - 12.0f * s.ui_scale;
    DrawNotice(y);
    if (!loading && !menu) {
        DrawBadges(y);
        DrawBackgroundBadge();
    }
    if (Detail::TextEntryShown()) {
        DrawTextEntry();
    }
    if (Detail::ChoiceOpen() && !menu) {
        DrawChoice();
    }
    if (Detail::TrophyListOpen() && !menu) {
        DrawTrophyList();
    }
    if (Detail::ToastsPending()) {
        DrawToasts();
    }
}

Detail::Look CurrentLook() {
    Detail::Look look;
    // Also while nothing is shown: a key the overlay took may ask for a
    // picture (a screenshot).
    look.changes = Detail::changes.load(std::memory_order_relaxed);
    if (!Visible()) {
        return look;
    }
    Detail::State& s = state();
    look.windows = Detail::kLookVisible;
    const bool menu = s.menu_open.load(std::memory_order_relaxed);
    if (menu) {
        look.windows |= Detail::kLookMenu;
    }
    Detail::StatusLook(look, menu);
    if (Detail::NowMs() < s.notice_expiry_ms.load(std::memory_order_relaxed)) {
        look.windows |= Detail::kLookNotice;
    }
    if (Detail::TextEntryShown()) {
        look.windows |= Detail::kLookTextEntry;
    }
    if (Detail::ChoiceOpen() && !menu) {
        look.windows |= Detail::kLookChoice;
    }
    if (Detail::TrophyListOpen() && !menu) {
        look.windows |= Detail::kLookTrophyList;
    }
    if (Detail::ToastsPending()) {
        look.windows |= Detail::kLookToasts;
    }
    return look;
}

// The overlay moves by itself: toasts slide, fade and count down, and
// retired textures drain through the renderer over frames.
bool Animating() {
    return Detail::ToastsPending() || Detail::retiring.load(std::memory_order_relaxed) != 0 ||
           Detail::ChoiceTexturesPending();
}

void NoteDrawn(const Detail::Look& look) {
    std::scoped_lock lock{Detail::drawn_mutex};
    // A frame without the overlay needs no second one to settle.
    Detail::settled = look == Detail::drawn || look.windows == 0;
    Detail::drawn = look;
}

// Whether ImGui kept a window of this frame hidden while it measures it: a
// window it meets for the first time is sized in a frame that does not
// show it.
bool WindowsMeasuring() {
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && window->Hidden &&
            (window->HiddenFramesCannotSkipItems > 0 || window->HiddenFramesCanSkipItems > 0)) {
            return true;
        }
    }
    return false;
}

// The window thread's input goes through the overlay first while it runs;
// the functions answer as before Init once it has shut down.
constexpr Frontend::InputHooks kInputHooks{SetTextEntry, CapturesInput, WantsTextInput, HandleEvent};

bool Start(const Vulkan::Instance& instance, vk::Format surface_format, u32 image_count,
           Vulkan::Scheduler& present_scheduler) {
    Detail::State& s = state();
    std::scoped_lock lock{s.mutex};
    // One attempt per process: a renderer that failed to start leaves the
    // overlay off for good.
    static bool attempted = false;
    if (std::exchange(attempted, true)) {
        return false;
    }
    // The swapchain's image count matters to a renderer that keeps memory
    // per image; this one keeps it per present tick.
    (void)image_count;
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasVtxOffset;
    io.IniFilename = nullptr;
    io.BackendPlatformName = "kilnward";
    io.BackendRendererName = "kilnward-vulkan";

    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    ApplyTheme(style);

    const char* language = KwSettings::EnvText(KwSettings::Env::UiLanguage);
    Detail::AddFirstFonts(io.Fonts, language ? language : "");
    s.headline = SystemFont(io.Fonts, "impact.ttf");
    s.numeric = SystemFont(io.Fonts, "bahnschrift.ttf");
    s.japanese = SystemFont(io.Fonts, "YuGothB.ttc");

    Detail::renderer = Renderer::Start(instance, present_scheduler, surface_format);
    if (!Detail::renderer) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        ImGui::DestroyContext();
        KwUi::chinese.store(false);
        return false;
    }
    Detail::UploadFonts();
    s.instance = &instance;
    s.initialised.store(true);
    std::printf("Overlay: menu ready (Insert or R3+L2)\n");
    return true;
}

} // namespace

void Init(const Vulkan::Instance& instance, vk::Format surface_format, u32 image_count,
          Vulkan::Scheduler& present_scheduler) {
    if (Start(instance, surface_format, image_count, present_scheduler)) {
        Frontend::SetInputHooks(&kInputHooks);
    }
}

void Shutdown() {
    Frontend::SetInputHooks(nullptr);
    Detail::State& s = state();
    std::scoped_lock lock{s.mutex};
    if (!s.initialised.exchange(false)) {
        return;
    }
    Detail::renderer.reset();
    s.instance = nullptr;
}

bool Visible() {
    TourMenu();
    Detail::State& s = state();
    if (!s.initialised.load(std::memory_order_acquire)) {
        return false;
    }
    return Detail::LoadingShown() || Detail::StatusKeepsVisible() || s.menu_open.load(std::memory_order_relaxed) ||
           Detail::TextEntryShown() || Detail::ChoiceOpen() || Detail::ChoiceTexturesPending() ||
           Detail::ToastsPending() || Detail::TrophyListOpen() || Detail::TrophyTexturesHeld() || KwSettings::Values.show_fps ||
           Detail::NowMs() < s.notice_expiry_ms.load(std::memory_order_relaxed) ||
           Detail::retiring.load(std::memory_order_relaxed) != 0;
}

void Render(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent, vk::Format format, bool new_frame) {
    Detail::State& s = state();
    const s64 now = Detail::NowNs();
    const auto gap_ms = [now](s64 since) { return since == 0 ? 0.0 : static_cast<double>(now - since) / 1e6; };
    // ImGui's clock follows every frame drawn; the frame time only the new ones.
    const Rules::FrameStep step = Rules::StepFrameTime(s.smoothed_ms, gap_ms(s.last_render_ns));
    s.last_render_ns = now;
    if (new_frame) {
        s.smoothed_ms = Rules::StepFrameTime(s.smoothed_ms, gap_ms(s.last_frame_ns)).smoothed_ms;
        s.last_frame_ns = now;
    }
    ConfirmRestart();
    const Detail::Look look = CurrentLook();
    if (!(look.windows & Detail::kLookVisible)) {
        NoteDrawn(look);
        return;
    }
    std::scoped_lock lock{s.mutex};
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(extent.width), static_cast<float>(extent.height));
    io.DeltaTime = step.delta_s;
    ApplyScale(extent.height);
    UpdateChoiceTextures();
    UpdateToastTextures();
    UpdateTrophyTextures();
    Detail::FreeRetiredFonts();
    ImGui::NewFrame();
    DrawWindows();
    ImGui::Render();
    // A window that appears is composed once more before the picture goes
    // out, so that the one frame a loading screen or a redraw between the
    // game's flips gets shows it. The input of the frame was taken by the
    // first pass; the second only lays out again.
    for (int pass = 0; pass < kMeasurePasses && WindowsMeasuring(); ++pass) {
        io.DeltaTime = kMeasureStepS;
        ImGui::NewFrame();
        DrawWindows();
        ImGui::Render();
    }
    Detail::renderer->Record(cmdbuf, view, extent, format, ImGui::GetDrawData());
    NoteDrawn(look);
}

void NoteFrameWithoutOverlay() {
    Detail::Look look;
    look.changes = Detail::changes.load(std::memory_order_relaxed);
    NoteDrawn(look);
}

bool NeedsRedraw() {
    if (!state().initialised.load(std::memory_order_acquire)) {
        return false;
    }
    const Detail::Look look = CurrentLook();
    if ((look.windows & Detail::kLookVisible) && Animating()) {
        return true;
    }
    std::scoped_lock lock{Detail::drawn_mutex};
    return look != Detail::drawn || !Detail::settled;
}

void ShowNotice(const std::string& text, int duration_ms) {
    Detail::State& s = state();
    {
        std::scoped_lock lock{s.notice_mutex};
        s.notice_text = text;
    }
    s.notice_expiry_ms.store(Detail::NowMs() + duration_ms, std::memory_order_relaxed);
    Detail::NoteChange();
}

void CycleEngineFps() {
    const s32 rate = KwSettings::CycleEngineFps();
    if (rate > 0) {
        ShowNotice(std::string(KwUi::Tr("Engine frame rate: ")) + std::to_string(rate) + KwUi::Tr(" FPS"), 3000);
    } else {
        ShowNotice(KwUi::Tr("Engine frame rate: 60 FPS only (no frame rate patch for this game build)"), 3000);
    }
}

void SetMenuOpen(bool open) {
    Detail::State& s = state();
    if (s.menu_open.load(std::memory_order_relaxed) == open) {
        return;
    }
    s.menu_open.store(open, std::memory_order_relaxed);
    Detail::NoteChange();
    // The window hides the system cursor over the game, so ImGui draws its
    // own while the menu is open.
    if (ImGui::GetCurrentContext()) {
        ImGui::GetIO().MouseDrawCursor = open;
    }
    if (!open && s.settings_changed) {
        s.settings_changed = false;
        KwSettings::Save();
    }
}

const char* GlyphText(const char* playstation, const char* xbox, const char* nintendo) {
    switch (GlyphStyle()) {
    case 1:
        return xbox;
    case 2:
        return nintendo;
    default:
        return playstation;
    }
}

ImFont* SystemFont(ImFontAtlas*, const char*) {
    // No display font of another system is looked for here.
    return nullptr;
}

void ApplyTheme(ImGuiStyle& style) {
    using Detail::Rgb;
    ImVec4* c = style.Colors;
    const ImVec4 accent = Detail::kAccent;
    const ImVec4 light = Detail::kLightAccent;
    const ImVec4 border = Detail::kBorderColour;
    const ImVec4 frame = Rgb(18, 26, 36);
    const ImVec4 hovered = Rgb(26, 38, 53);
    const ImVec4 clear(0.0f, 0.0f, 0.0f, 0.0f);
    c[ImGuiCol_Text] = Detail::kTextColour;
    c[ImGuiCol_TextDisabled] = Detail::kDisabledColour;
    c[ImGuiCol_WindowBg] = Rgb(11, 15, 21, 0.95f);
    c[ImGuiCol_ChildBg] = clear;
    c[ImGuiCol_PopupBg] = Rgb(18, 26, 36, 0.98f);
    c[ImGuiCol_Border] = border;
    c[ImGuiCol_FrameBg] = frame;
    c[ImGuiCol_FrameBgHovered] = hovered;
    c[ImGuiCol_FrameBgActive] = Rgb(31, 46, 64);
    c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = Rgb(6, 8, 12);
    c[ImGuiCol_ScrollbarBg] = clear;
    c[ImGuiCol_ScrollbarGrab] = border;
    c[ImGuiCol_ScrollbarGrabHovered] = Rgb(42, 58, 78);
    c[ImGuiCol_ScrollbarGrabActive] = accent;
    c[ImGuiCol_CheckMark] = Rgb(255, 255, 255);
    c[ImGuiCol_SliderGrab] = accent;
    c[ImGuiCol_SliderGrabActive] = light;
    c[ImGuiCol_Button] = frame;
    c[ImGuiCol_ButtonHovered] = hovered;
    c[ImGuiCol_ButtonActive] = accent;
    c[ImGuiCol_Header] = Rgb(22, 128, 216, 0.35f);
    c[ImGuiCol_HeaderHovered] = Rgb(22, 128, 216, 0.55f);
    c[ImGuiCol_HeaderActive] = accent;
    c[ImGuiCol_Separator] = c[ImGuiCol_SeparatorHovered] = border;
    c[ImGuiCol_SeparatorActive] = accent;
    c[ImGuiCol_ResizeGrip] = clear;
    c[ImGuiCol_ResizeGripHovered] = Rgb(22, 128, 216, 0.5f);
    c[ImGuiCol_ResizeGripActive] = accent;
    c[ImGuiCol_PlotHistogram] = accent;
    c[ImGuiCol_PlotHistogramHovered] = light;
    c[ImGuiCol_TableBorderStrong] = c[ImGuiCol_TableBorderLight] = border;
    c[ImGuiCol_TextSelectedBg] = Rgb(22, 128, 216, 0.4f);
    // This ImGui's name for the navigation cursor's colour.
    c[ImGuiCol_NavHighlight] = light;
}

} // namespace KwOverlay
