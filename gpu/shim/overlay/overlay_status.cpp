// The overlay's status displays: the loading screen of the blocking warm-up,
// the shader badges and the performance line, drawn from the load status.
#include <algorithm>
#include <cstdlib>

#include <imgui.h>

#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace KwOverlay {

namespace {

using Detail::state;

// done * 100 / total in 64 bits; the caller has made sure that total > 0.
u32 Percent(Progress p) { return static_cast<u32>(u64{p.done} * 100 / p.total); }

// The environment is read once, on the first call, so a later change has no effect while the
// process runs. Both shader badges depend on this switch.
bool ShaderNotes() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::ShaderNotes);
    return on;
}

// Shown while entries are left to read, and after that until PrefetchShownUntil, so that the
// closing "ready" text can be seen. A total of 0 means no badge, which also keeps a zero divisor
// away from Percent.
bool PrefetchBadge(Progress p, s64 now) {
    return ShaderNotes() && p.total != 0 && (p.done < p.total || now < KwLoadStatus::PrefetchShownUntil());
}

bool CompileBadge(s64 now) {
    return ShaderNotes() && (ShaderCompiles().pending != 0 || now < KwLoadStatus::CompilesShownUntil());
}

// Leaves the window open: the caller adds its content and must call ImGui::End. The pivot is the
// point of the window that lands on (x, y), so (1, 1) pins its bottom right corner and the badge
// grows up and to the left.
void BadgeAt(float x, float y, ImVec2 pivot, const char* name) {
    ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always, pivot);
    ImGui::SetNextWindowBgAlpha(0.35f);
    ImGui::Begin(name, nullptr, Detail::kPassiveWindow);
}

void DisabledText(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, Detail::kDisabledColour);
    Detail::PlainText(text);
    ImGui::PopStyleColor();
}

} // namespace

void DrawLoadingScreen() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A height of 0 lets ImGui fit the window to its content; the width is 40 % of the viewport,
    // 768 of 1920.
    ImGui::SetNextWindowSize(ImVec2(0.4f * viewport->Size.x, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoInputs |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar;
    if (ImGui::Begin("##loading", nullptr, flags)) {
        const Progress p = KwLoadStatus::LoadingProgress();
        ImGui::SetWindowFontScale(1.6f);
        // Without a total there is nothing to divide by, so a text without figures stands in for
        // the bar.
        if (p.total > 0) {
            Detail::PlainText(KwUi::Tr("Loading shader cache..."));
            ImGui::SetWindowFontScale(1.0f);
            char text[64];
            std::snprintf(text, sizeof text, "%u / %u (%u%%)", p.done, p.total, Percent(p));
            // With 300 of 1200 done the label reads "300 / 1200 (25%)" and the bar stands at 0.25.
            // The cap keeps the bar within its frame should done pass total.
            const float fraction = std::min(static_cast<float>(p.done) / static_cast<float>(p.total), 1.0f);
            ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f), text);
        } else {
            Detail::PlainText(KwUi::Tr("Preparing graphics..."));
            ImGui::SetWindowFontScale(1.0f);
        }
        ImGui::PushStyleColor(ImGuiCol_Text, Detail::kDisabledColour);
        Detail::PlainText(KwUi::Tr("The first start after an update takes longer."));
        ImGui::PopStyleColor();
    }
    // ImGui wants an End for every Begin, even one that returned false, so this stays outside the
    // if.
    ImGui::End();
}

// On entry y is the bottom edge of the lowest badge. The prefetch badge moves it up, so the
// compile badge stacks above it, or takes its place when it is not shown.
void DrawBadges(float& y) {
    const float scale = state().ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float x = viewport->Pos.x + viewport->Size.x - 12.0f * scale;
    const s64 now = Detail::NowMs();
    const Progress prefetch = ShaderPrefetch();
    if (PrefetchBadge(prefetch, now)) {
        BadgeAt(x, y, ImVec2(1.0f, 1.0f), "##shader_prefetch");
        const u32 total = std::max(prefetch.total, 1u);
        char text[96];
        if (prefetch.done < total) {
            std::snprintf(text, sizeof text, "Reading shader cache %u%% (%u/%u)", Percent({prefetch.done, total}),
                          prefetch.done, total);
            DisabledText(text);
            ImGui::ProgressBar(static_cast<float>(prefetch.done) / static_cast<float>(total),
                               ImVec2(-FLT_MIN, 4.0f * scale), "");
        } else {
            std::snprintf(text, sizeof text, "Shader cache ready (%u)", total);
            DisabledText(text);
        }
        // The height must be read before End, while the badge is still the current window. At
        // scale 1 a badge 40 high takes y from 700 to 654.
        y -= ImGui::GetWindowHeight() + 6.0f * scale;
        ImGui::End();
    }
    if (CompileBadge(now)) {
        BadgeAt(x, y, ImVec2(1.0f, 1.0f), "##shader_compiles");
        char text[96];
        const u32 pending = ShaderCompiles().pending;
        const u32 count = KwLoadStatus::RecentCompiles();
        if (pending != 0) {
            std::snprintf(text, sizeof text, "Compiling shaders (%u left)", pending);
        } else {
            std::snprintf(text, sizeof text, "Compiled %u new shader%s", count, count == 1 ? "" : "s");
        }
        DisabledText(text);
        ImGui::End();
    }
}

void DrawBackgroundBadge() {
    const Progress p = BackgroundLoading();
    // Nothing is loading in the background; going on would also make Percent divide by zero.
    if (p.total == 0) {
        return;
    }
    const float scale = state().ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    BadgeAt(viewport->Pos.x + 12.0f * scale, viewport->Pos.y + viewport->Size.y - 12.0f * scale, ImVec2(0.0f, 1.0f),
            "##background_loading");
    char text[96];
    // The translated text serves as the format string, so a translation must keep exactly one %u
    // and write its percent sign as %%.
    std::snprintf(text, sizeof text, KwUi::Tr("Loading shader cache %u%%"), Percent(p));
    DisabledText(text);
    ImGui::End();
}

std::string PerfText() {
    const KwSettings::Record& settings = KwSettings::Values;
    const u32 mask = settings.overlay_items;
    Detail::State& s = state();
    // The sampler is started only when an item that needs it is switched on and the instance is
    // there to name the device. This runs on every call, not just the first.
    if ((mask & (KwPerfStats::Gpu | KwPerfStats::Cpu | KwPerfStats::Ram | KwPerfStats::Vram)) && s.instance) {
        const auto& name = s.instance->GetProperties().deviceName;
        KwPerfStats::StartSampler(std::string(name.data()));
    }
    KwPerfStats::Sample sample = KwPerfStats::Latest();
    // The rate comes from the smoothed gap, so 16.7 ms gives about 60. An average of 0 gives 0
    // instead of a division by zero.
    sample.fps = s.smoothed_ms > 0.0f ? 1000.0f / s.smoothed_ms : 0.0f;
    sample.frame_time_ms = s.smoothed_ms;
    static constexpr const char* kUpscalers[] = {"", "FSR 3.1", "FSR 4", "FSR 4.1.1", "TAA", "DLSS"};
    const s32 upscaler = settings.upscaler;
    // A setting outside 1 to 5 gets an empty label and never indexes the table.
    sample.label = upscaler >= 1 && upscaler <= 5 ? kUpscalers[upscaler] : "";
    return KwPerfStats::Format(sample, mask, settings.overlay_layout == 0);
}

void DrawPerfLine() {
    static std::string text;
    text = PerfText();
    // With no text the "##fps" window is not begun, so ColumnTop does not find it active and the
    // toasts start at their usual height.
    if (text.empty()) {
        return;
    }
    const KwSettings::Record& settings = KwSettings::Values;
    const float scale = state().ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Bit 0 picks the right side and bit 1 the bottom: 0 is top left, 1 top right, 2 bottom left,
    // 3 bottom right. The clamp brings other values to the nearest corner.
    const s32 corner = std::clamp<s32>(settings.overlay_corner, 0, 3);
    const bool right = corner == 1 || corner == 3;
    const bool bottom = corner >= 2;
    const float margin = 12.0f * scale;
    const ImVec2 pos(right ? viewport->Pos.x + viewport->Size.x - margin : viewport->Pos.x + margin,
                     bottom ? viewport->Pos.y + viewport->Size.y - margin : viewport->Pos.y + margin);
    // The pivot is the window's own matching corner, so a longer line or a larger font grows
    // inwards and keeps the margin.
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always, ImVec2(right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f));
    ImGui::SetNextWindowBgAlpha(static_cast<float>(settings.overlay_opacity) / 100.0f);
    if (ImGui::Begin("##fps", nullptr, Detail::kPassiveWindow)) {
        ImGui::SetWindowFontScale(static_cast<float>(settings.overlay_scale) / 100.0f);
        Detail::PlainText(KwUi::Tr(text.c_str()));
    }
    ImGui::End();
}

namespace Detail {

bool LoadingShown() { return KwLoadStatus::Loading(); }

// Notes what the status displays would show, using the same badge tests as the drawing code. A
// display with a new condition or figure needs it here too.
void StatusLook(Look& look, bool menu) {
    // Packs both counts into one value, done in the upper half, so that a change of either one
    // changes it: 3 of 10 becomes 0x30000000A.
    const auto pair = [](Progress p) { return (u64{p.done} << 32) | p.total; };
    const s64 now = NowMs();
    const bool loading = LoadingShown();
    if (loading) {
        look.windows |= kLookLoading;
        look.loading = pair(KwLoadStatus::LoadingProgress());
    }
    const KwSettings::Record& settings = KwSettings::Values;
    if (settings.show_fps && !menu) {
        look.windows |= kLookPerf;
        // The sampled figures change the line; the frame rate alone does
        // not call for a frame of its own.
        const u32 sampled = KwPerfStats::Gpu | KwPerfStats::Cpu | KwPerfStats::Ram | KwPerfStats::Vram;
        const u32 items = settings.overlay_items;
        if (items & sampled) {
            look.perf_sample = KwPerfStats::SampleNumber();
        }
    }
    // The badges are left out of the look during loading and under the menu; only the flags set
    // above remain.
    if (loading || menu) {
        return;
    }
    if (const Progress prefetch = ShaderPrefetch(); PrefetchBadge(prefetch, now)) {
        look.windows |= kLookPrefetchBadge;
        look.prefetch = pair(prefetch);
    }
    if (CompileBadge(now)) {
        look.windows |= kLookCompileBadge;
        look.compile_reports = ShaderCompiles().calls;
    }
    if (const Progress background = BackgroundLoading(); background.total != 0) {
        look.windows |= kLookBackgroundBadge;
        look.background = pair(background);
    }
}

// The loading screen and the performance line do not count here, only background loading and the
// two shader badges.
bool StatusKeepsVisible() {
    const s64 now = NowMs();
    return BackgroundLoading().total != 0 || PrefetchBadge(ShaderPrefetch(), now) || CompileBadge(now);
}

} // namespace Detail

} // namespace KwOverlay
