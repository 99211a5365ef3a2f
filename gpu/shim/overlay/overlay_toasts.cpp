// Toasts: short notes of the runtime (trophy unlocks, messages that need no
// answer) sliding in at the top right for five seconds.
#include <algorithm>
#include <cstdio>

#include <imgui.h>
#include <imgui_internal.h>

#include "kwgpu.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"

namespace KwOverlay {

namespace {

using Detail::state;

// In nanoseconds, to match NowNs. DrawToasts divides the remaining time by 5 s for its bar, so the
// two must change together.
constexpr s64 kLifeNs = 5'000'000'000;
// At most this many toasts stay on screen; a newer one pushes out the oldest.
constexpr std::size_t kMaxShown = 6;

// An entry of the queue, guarded by toast_mutex. The icon holds the decoded pixels only until
// UpdateToastTextures has made the texture from them.
struct Toast {
    std::string title;
    std::string detail;
    s64 start = 0;
    s64 expiry = 0;
    KwPng::Image icon;
    Texture* texture = nullptr;
    bool pushed_out = false;
};

struct Shown {
    std::string title;
    std::string detail;
    float age = 0;       // s since queued
    float remaining = 0; // s until expiry
    Texture* texture = nullptr;
};

// Guards queue and retired. The atomic flag beside them lets ToastsPending answer without the
// lock.
std::mutex toast_mutex;
std::vector<Toast> queue;
// Textures whose toast is gone but whose device objects may still be in use; each waits here until
// it is reported destroyed.
std::vector<Texture*> retired;
std::atomic<bool> pending{false};
// The frame's copy of the survivors, drawn outside the toast mutex.
std::vector<Shown> snapshot;

// Call with toast_mutex held, after each change to either list. Retired textures count too, so the
// flag stays set until the last one is freed.
void UpdatePending() { pending.store(!queue.empty() || !retired.empty(), std::memory_order_release); }

void Queue(const char* title, const char* detail, const void* png, size_t length) {
    if (!title || !*title) {
        return;
    }
    // Decoded before the lock is taken, so a large picture does not hold up the drawing. If the
    // icon stays empty, the toast gets the drawn emblem instead.
    KwPng::Image icon;
    if (png && length > 0) {
        KwPng::DecodeRgba(static_cast<const unsigned char*>(png), length, icon);
    }
    std::scoped_lock lock{toast_mutex};
    const s64 now = Detail::NowNs();
    // A pushed-out toast stays in the queue until the next TakeSnapshot, so it must not count
    // towards the limit.
    const auto live = std::count_if(queue.begin(), queue.end(), [](const Toast& t) { return !t.pushed_out; });
    if (static_cast<std::size_t>(live) >= kMaxShown) {
        // The oldest that is still shown: toasts queued within one frame
        // each push out a different one.
        const auto oldest = std::find_if(queue.begin(), queue.end(), [](const Toast& t) { return !t.pushed_out; });
        // Expiring now makes the next TakeSnapshot drop it. If eight toasts arrive before that,
        // the seventh pushes out the first and the eighth the second.
        oldest->expiry = now;
        oldest->pushed_out = true;
    }
    queue.push_back({title, detail ? detail : "", now, now + kLifeNs, std::move(icon), nullptr, false});
    UpdatePending();
    Detail::NoteChange();
}

void TakeSnapshot() {
    std::scoped_lock lock{toast_mutex};
    const s64 now = Detail::NowNs();
    // The toast leaves at once, but its texture moves to retired, because earlier frames may still
    // be drawing it.
    std::erase_if(queue, [now](Toast& t) {
        if (now < t.expiry) {
            return false;
        }
        if (t.texture) {
            Detail::RetireTexture(t.texture);
            retired.push_back(t.texture);
        }
        return true;
    });
    // Entries are assigned in place, so their strings can reuse their memory from frame to frame.
    snapshot.resize(queue.size());
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const Toast& t = queue[i];
        Shown& s = snapshot[i];
        s.title.assign(t.title);
        s.detail.assign(t.detail);
        s.age = static_cast<float>(static_cast<double>(now - t.start) / 1e9);
        s.remaining = static_cast<float>(static_cast<double>(t.expiry - now) / 1e9);
        s.texture = t.texture;
    }
    UpdatePending();
}

// Where the column starts: below the performance line when that sits in
// the top-right quarter.
float ColumnTop(const ImGuiViewport* viewport, float scale) {
    float y = viewport->Pos.y + 20.0f * scale;
    const ImGuiWindow* fps = ImGui::FindWindowByName("##fps");
    const ImVec2 middle = viewport->GetCenter();
    // ImGui still finds a window that was not drawn this frame, hence the check of Active. That
    // flag is set by Begin, so the performance line has to be drawn before the toasts.
    if (fps && fps->Active && fps->Pos.y < middle.y && fps->Pos.x + fps->Size.x > middle.x) {
        y = std::max(y, fps->Pos.y + fps->Size.y + 10.0f * scale);
    }
    return y;
}

} // namespace

void DrawTrophyEmblem(ImDrawList* draw, ImVec2 p, float r, float a) {
    // The shapes are laid out on a grid where the radius is 10: with r = 28 one unit is 2.8
    // pixels.
    const float u = r / 10.0f;
    const auto at = [&](float x, float y) { return ImVec2(p.x + x * u, p.y + y * u); };
    const ImU32 dark = Detail::Packed(Detail::Rgb(31, 20, 5), a);
    draw->AddCircleFilled(p, r, Detail::Packed(Detail::Rgb(245, 189, 51), a), 48);
    draw->AddCircle(p, r, Detail::Packed(Detail::Rgb(255, 235, 153), a), 48, std::max(1.5f, 0.07f * r));
    draw->AddCircle(at(-5.4f, -2.6f), 2.2f * u, dark, 20, 1.3f * u);
    draw->AddCircle(at(5.4f, -2.6f), 2.2f * u, dark, 20, 1.3f * u);
    draw->AddQuadFilled(at(-4.6f, -5.8f), at(4.6f, -5.8f), at(2.4f, 1.6f), at(-2.4f, 1.6f), dark);
    draw->AddRectFilled(at(-0.9f, 1.6f), at(0.9f, 4.4f), dark);
    draw->AddRectFilled(at(-3.2f, 4.4f), at(3.2f, 6.0f), dark, 0.5f * u);
}

void UpdateToastTextures() {
    std::scoped_lock lock{toast_mutex};
    for (Toast& t : queue) {
        if (!t.texture && !t.icon.empty()) {
            t.texture = Detail::CreateTexture(t.icon);
            // The pixels are dropped whatever the call returned, so creation is tried once per
            // toast.
            t.icon = {};
        }
    }
    // Freeing has to wait for the destroyed state, since the renderer still needs the object to
    // release its image.
    std::erase_if(retired, [](Texture* texture) {
        if (!Detail::TextureDestroyed(texture)) {
            return false;
        }
        Detail::FreeTexture(texture);
        return true;
    });
    UpdatePending();
}

void DrawToasts() {
    TakeSnapshot();
    const float s = state().ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float fs = ImGui::GetFontSize();
    const float width = 380.0f * s;
    const float text_x = 96.0f * s;
    const float text_width = width - text_x - 16.0f * s;
    const float right = viewport->Pos.x + viewport->Size.x - 20.0f * s;
    float y = ColumnTop(viewport, s);
    const std::string& label = Detail::TrophyLabel(1);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const Shown& toast = snapshot[i];
        // The title is drawn at 1.3 times the font size but measured at the normal one. So the
        // wrap width is divided by 1.3 and the height multiplied by it: 268 pixels are measured as
        // about 206.
        const float th = ImGui::CalcTextSize(toast.title.c_str(), nullptr, false, text_width / 1.3f).y * 1.3f;
        const float dh =
            toast.detail.empty() ? 0.0f : ImGui::CalcTextSize(toast.detail.c_str(), nullptr, false, text_width).y;
        // Label line, title and optional detail. With a 16 pixel font at scale 1 and one line
        // each: 18.4 + 20.8 + 20 = 59.2, plus 28 is 87.2, which the minimum raises to 88.
        const float ct = th + 1.15f * fs + (dh > 0.0f ? dh + 4.0f * s : 0.0f);
        const float h = std::max(ct + 28.0f * s, 88.0f * s);
        // Fades in over the first 0.2 s and out over the last 0.5 s; with 0.25 s remaining the
        // alpha is 0.5.
        const float a = std::clamp(std::min(toast.age / 0.2f, toast.remaining * 2.0f), 0.0f, 1.0f);
        // Falls from 1 to 0 in 0.4 s, and its cube makes the slide slow down at the end. At scale
        // 1 the toast starts 400 pixels to the right, just outside the viewport, and after 0.2 s
        // is 50 pixels from its place.
        const float k = 1.0f - std::min(toast.age / 0.4f, 1.0f);
        const float edge = right + k * k * k * (20.0f * s + width);
        const float bar = std::clamp(toast.remaining / 5.0f, 0.0f, 1.0f);

        char name[48];
        // The name follows the position in the list, so a toast takes over another window when an
        // older one leaves. Position and size are set every frame, so nothing of the former toast
        // sticks.
        std::snprintf(name, sizeof name, "##trophy_toast_%zu", i);
        ImGui::SetNextWindowPos(ImVec2(edge, y), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(width, h));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f * s);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f * s);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, Detail::Rgb(11, 15, 21, 0.94f * a));
        ImGui::PushStyleColor(ImGuiCol_Border, Detail::Rgb(76, 180, 255, 0.9f * a));
        const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoInputs |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                       ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar;
        if (ImGui::Begin(name, nullptr, flags)) {
            ImDrawList* draw = ImGui::GetWindowDrawList();
            const ImVec2 w = ImGui::GetWindowPos();
            const auto at = [&](float x, float yy) { return ImVec2(w.x + x, w.y + yy); };
            draw->AddRectFilled(at(0, 0), at(6.0f * s, h), Detail::Packed(Detail::kLightAccent, a), 10.0f * s,
                                ImDrawFlags_RoundCornersLeft);
            if (toast.texture) {
                // Centred in the part above the 8 pixel strip of the time bar: a height of 88 puts
                // the icon 8 pixels from the top.
                const ImVec2 p0 = at(18.0f * s, (h - 8.0f * s - 64.0f * s) / 2.0f);
                const ImVec2 p1(p0.x + 64.0f * s, p0.y + 64.0f * s);
                draw->AddImage(Detail::Id(toast.texture), p0, p1, ImVec2(0, 0), ImVec2(1, 1),
                               Detail::Packed(ImVec4(1, 1, 1, 1), a));
                draw->AddRect(p0, p1, Detail::Packed(Detail::kLightAccent, a), 3.0f * s, 0, 2.0f * s);
            } else {
                DrawTrophyEmblem(draw, at(52.0f * s, (h - 8.0f * s) / 2.0f), 28.0f * s, a);
            }
            // The bar shrinks towards the left as time runs out: with 2.5 s remaining it covers
            // 176 of 352 pixels at scale 1.
            draw->AddRectFilled(at(14.0f * s, h - 8.0f * s), at(14.0f * s + bar * (width - 28.0f * s), h - 5.0f * s),
                                Detail::Packed(Detail::kLightAccent, 0.75f * a), 1.5f * s);
            const float t0 = std::max((h - 8.0f * s - ct) / 2.0f, 8.0f * s);
            ImFont* font = ImGui::GetFont();
            draw->AddText(font, fs, at(text_x, t0), Detail::Packed(Detail::kLightAccent, a), label.c_str(), nullptr,
                          text_width);
            draw->AddText(font, fs * 1.3f, at(text_x, t0 + 1.15f * fs), Detail::Packed(Detail::kTextColour, a),
                          toast.title.c_str(), nullptr, text_width);
            if (!toast.detail.empty()) {
                draw->AddText(font, fs, at(text_x, t0 + 1.15f * fs + th + 4.0f * s),
                              Detail::Packed(Detail::kLightGrey, a), toast.detail.c_str(), nullptr, text_width);
            }
        }
        ImGui::End();
        // These counts must match the two colours and three style variables pushed above, or the
        // rest would leak into later windows.
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(3);
        y += h + 10.0f * s;
    }
}

namespace Detail {

// The acquire load pairs with the release store in UpdatePending.
bool ToastsPending() { return pending.load(std::memory_order_acquire); }

} // namespace Detail

} // namespace KwOverlay

extern "C" void kwgpu_toast_trophy(const char* title, const char* detail, const void* png, size_t png_size) {
    KwOverlay::Queue(title, detail, png, png_size);
}

extern "C" void kwgpu_toast_icon(const char* text, const void* png, size_t png_size) {
    // The text takes the title's place, so a null or empty one queues nothing.
    kwgpu_toast_trophy(text, nullptr, png, png_size);
}

extern "C" void kwgpu_toast(const char* text) { kwgpu_toast_trophy(text, nullptr, nullptr, 0); }
