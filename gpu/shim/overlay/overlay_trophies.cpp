// The trophy list: handed over once by the runtime, its icons decoded on a
// thread of their own, and shown as a page with F8 or R3 + R2. Icons become
// textures only while the page is open, a few a frame, and go when it
// closes: a list nobody opens costs no device memory.
#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include <imgui.h>

#include "kwgpu.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"

namespace KwOverlay {

namespace {

using Detail::state;

// A game's list holds at most 128 trophies (the unlock mask's bits); room
// for twice that, and no more, whatever the runtime hands over.
constexpr int kMaxTrophies = 256;
// Icons are 240 x 240 on the console; a larger one is not decoded.
constexpr u32 kMaxIconSide = 512;
// Textures made per frame while the page opens, so that no frame uploads
// the whole list.
constexpr int kUploadsPerFrame = 16;

// One row of the page. The decoded pixels stay for good while the texture comes and goes, so a
// null texture means a closed page, an upload still to come or no usable icon.
struct TrophyEntry {
    s32 id = 0;
    std::string name;
    std::string detail;
    KwPng::Image icon;
    Texture* texture = nullptr; // made by Render while the page is open
};

struct Record {
    s32 id = 0;
    std::string name;
    std::string detail;
    std::vector<u8> icon;
};

using Labels = std::array<std::string, 9>;

// The order is fixed, as texts are picked by index: 4 to 6 are the filter names in the order of
// filter's values, and 7 is the pattern CountLine fills.
Labels DefaultLabels() {
    return {"Trophies",
            "TROPHY UNLOCKED",
            "UNLOCKED",
            "LOCKED",
            "All trophies",
            "Unlocked",
            "Locked",
            "{} of {} unlocked",
            "Up/Down: scroll   Left/Right: filter   F8 / R3+R2 / Esc: close"};
}

// Under the overlay mutex, but for the flags.
std::vector<TrophyEntry> entries;
Labels labels = DefaultLabels();
// The caller's own unlock words, kept by pointer and read again on every draw, so a trophy
// unlocked later shows without a new setup. They must stay valid for as long as the list can be
// drawn.
const u32* mask = nullptr;
std::atomic<bool> setup_started{false};
// Set last, once entries, labels and mask are in place, and never cleared. UpdateTrophyTextures
// leaves entries alone until then.
std::atomic<bool> ready{false};
std::atomic<bool> open{false};
// Textures of a closed page, freed once the renderer has destroyed them.
std::vector<Texture*> retired;
// Counts the textures held by entries. One moved to retired has already left this count, even if
// the renderer still has to destroy it.
std::atomic<int> live_textures{0};
int filter = 0;
// In pixels from the top of the list. The event handler may push it past either end, since
// DrawTrophyList clamps it before use.
float scroll = 0.0f;

// Decodes into a local vector and takes the mutex only to swap the result in, so nobody waits on
// it for the PNG work. The arguments come by value because the thread is detached and may outlive
// the setup call.
void DecodeTrophyIcons(std::vector<Record> records, Labels names, const u32* unlocked) {
    std::vector<TrophyEntry> decoded(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        decoded[i].id = records[i].id;
        decoded[i].name = std::move(records[i].name);
        decoded[i].detail = std::move(records[i].detail);
        // An empty icon is skipped without a message. One that fails to decode is only reported:
        // the entry keeps its place and its texts.
        if (!records[i].icon.empty() &&
            !KwPng::DecodeRgba(records[i].icon.data(), records[i].icon.size(), decoded[i].icon, kMaxIconSide)) {
            std::printf("Trophies: icon of trophy %d not shown (not a PNG of at most %ux%u)\n", decoded[i].id,
                        kMaxIconSide, kMaxIconSide);
        }
    }
    std::scoped_lock lock{state().mutex};
    entries = std::move(decoded);
    labels = std::move(names);
    mask = unlocked;
    ready.store(true, std::memory_order_release);
}

bool Unlocked(const TrophyEntry& entry) {
    // The mask is 4 words of 32 bits, so an id outside 0 to 127 would read past it. Such a trophy
    // counts as locked, as does every trophy while there is no mask.
    if (!mask || entry.id < 0 || entry.id > 127) {
        return false;
    }
    // Id 45 is bit 13 of word 1 (45 / 32 = 1, 45 % 32 = 13). The load is atomic because the bits
    // may be set during a draw; relaxed is enough, as no other data is read on the strength of a
    // bit.
    const u32 word = __atomic_load_n(&mask[entry.id / 32], __ATOMIC_RELAXED);
    return (word >> (entry.id % 32)) & 1;
}

std::string CountLine(std::size_t unlocked, std::size_t total) {
    std::string text = labels[7];
    for (const std::size_t value : {unlocked, total}) {
        // The first placeholder is digits after its turn, so the same search then finds the
        // second: 5 and 40 give "5 of 40 unlocked". A text with fewer placeholders ends the loop
        // and leaves the remaining number out.
        const std::size_t at = text.find("{}");
        if (at == std::string::npos) {
            break;
        }
        text.replace(at, 2, std::to_string(value));
    }
    return text;
}

void Close() { SetTrophyListOpen(false); }

// Callers pass 1 for forward and 2 for back: adding 2 modulo 3 is one step back without a negative
// remainder, so 0 becomes 2. The scroll restarts because the new filter shows other rows.
void StepFilter(int step) {
    filter = (filter + step) % 3;
    scroll = 0.0f;
}

} // namespace

// Opening and closing both reset the page, so it starts at the top with all trophies. Textures are
// left to UpdateTrophyTextures, which sees the flag on its next call and makes or retires them.
void SetTrophyListOpen(bool value) {
    open.store(value, std::memory_order_release);
    scroll = 0.0f;
    filter = 0;
    Detail::NoteChange();
}

// Must go on being called after the page closes: the first call then retires the textures, and
// later ones free each once the renderer has destroyed it. While the page is open, 40 icons that
// all upload take three calls, with 16, 16 and 8.
void UpdateTrophyTextures() {
    if (ready.load(std::memory_order_acquire)) {
        const bool shown = open.load(std::memory_order_acquire);
        int made = 0;
        for (TrophyEntry& entry : entries) {
            if (!shown && entry.texture) {
                // The pixels stay for the next opening.
                Detail::RetireTexture(entry.texture);
                retired.push_back(entry.texture);
                entry.texture = nullptr;
                live_textures.fetch_sub(1, std::memory_order_relaxed);
            } else if (shown && !entry.texture && !entry.icon.empty() && made < kUploadsPerFrame) {
                entry.texture = Detail::CreateTexture(entry.icon);
                live_textures.fetch_add(entry.texture ? 1 : 0, std::memory_order_relaxed);
                ++made;
            }
        }
    }
    std::erase_if(retired, [](Texture* texture) {
        if (!Detail::TextureDestroyed(texture)) {
            return false;
        }
        Detail::FreeTexture(texture);
        return true;
    });
}

// Returns true for an event the page uses up. Key and pad button events are taken even when they
// do nothing here, while axis motion is passed on except for the pull that closes the page.
bool HandleTrophyListEvent(const SDL_Event& event) {
    Detail::State& s = state();
    // One row with its gap, the same 86 units as row_step in DrawTrophyList, so one press moves by
    // exactly one row.
    const float step = 86.0f * s.ui_scale;
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
        switch (event.key.key) {
        case SDLK_A:
        case SDLK_LEFT:
            StepFilter(2);
            break;
        case SDLK_D:
        case SDLK_RIGHT:
            StepFilter(1);
            break;
        case SDLK_HOME:
            scroll = 0.0f;
            break;
        case SDLK_S:
        case SDLK_DOWN:
            scroll += step;
            break;
        case SDLK_W:
        case SDLK_UP:
            scroll -= step;
            break;
        case SDLK_PAGEDOWN:
            scroll += 4.0f * step;
            break;
        case SDLK_PAGEUP:
            scroll -= 4.0f * step;
            break;
        case SDLK_END:
            // Far beyond the longest list: 256 rows at scale 1 are about 22,000 pixels high. The
            // clamp in DrawTrophyList turns it into the real end.
            scroll = 1'000'000.0f;
            break;
        case SDLK_F8:
        case SDLK_INSERT:
        case SDLK_BACKSPACE:
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_ESCAPE:
            // A held key repeats, so without this test the F8 press that opened the page would
            // close it again.
            if (!event.key.repeat) {
                Close();
            }
            break;
        default:
            break;
        }
        return true;
    case SDL_EVENT_KEY_UP:
        return true;
    case SDL_EVENT_MOUSE_WHEEL:
        scroll -= event.wheel.y * step;
        return true;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        if (event.gaxis.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) {
            const bool past = event.gaxis.value > 16000;
            // Acts only on the crossing. The axis sends many events during one pull, and
            // right_trigger_past, set before Close, keeps the later ones from acting again.
            if (past && s.r3_held && !s.right_trigger_past) {
                s.right_trigger_past = true;
                Close();
                return true;
            }
            s.right_trigger_past = past;
        } else if (event.gaxis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) {
            s.left_trigger_past = event.gaxis.value > 16000;
        }
        return false;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        switch (event.gbutton.button) {
        case SDL_GAMEPAD_BUTTON_RIGHT_STICK:
            s.r3_held = true;
            // The combination works in either order; here the trigger was pulled before the stick
            // was pressed.
            if (s.right_trigger_past) {
                Close();
            }
            break;
        case SDL_GAMEPAD_BUTTON_DPAD_UP:
            scroll -= step;
            break;
        case SDL_GAMEPAD_BUTTON_DPAD_DOWN:
            scroll += step;
            break;
        case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER:
        case SDL_GAMEPAD_BUTTON_DPAD_LEFT:
            StepFilter(2);
            break;
        case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER:
        case SDL_GAMEPAD_BUTTON_DPAD_RIGHT:
            StepFilter(1);
            break;
        case SDL_GAMEPAD_BUTTON_SOUTH:
        case SDL_GAMEPAD_BUTTON_EAST:
            Close();
            break;
        default:
            break;
        }
        return true;
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        if (event.gbutton.button == SDL_GAMEPAD_BUTTON_RIGHT_STICK) {
            s.r3_held = false;
        }
        return true;
    default:
        return false;
    }
}

// Draws the page by hand into one ImGui window. Lengths are multiples of ui_scale, plus the font
// size where text sets the height. At scale 1 a 1920 x 1080 viewport gives a page of 780 x 660; a
// small viewport keeps 20 pixels free at each side and 30 above and below.
void DrawTrophyList() {
    using Detail::Packed;
    const float s = state().ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float fs = ImGui::GetFontSize();
    const float w = std::min(viewport->Size.x - 40.0f * s, 780.0f * s);
    const float h = std::min(viewport->Size.y - 60.0f * s, 660.0f * s);
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Detail::Rgb(11, 15, 21, 0.97f));
    ImGui::PushStyleColor(ImGuiCol_Border, Detail::kBorderColour);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoNav;
    const bool shown = ImGui::Begin("##trophy_list", nullptr, flags);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    if (!shown) {
        ImGui::End();
        return;
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetWindowPos();
    const auto at = [&](float x, float y) { return ImVec2(o.x + x, o.y + y); };
    ImFont* font = ImGui::GetFont();

    // Static to reuse its capacity from frame to frame. The pointers lead into entries and are
    // collected anew on each draw, so none is used past its frame.
    static std::vector<const TrophyEntry*> visible;
    visible.clear();
    std::size_t unlocked = 0;
    for (const TrophyEntry& entry : entries) {
        const bool on = Unlocked(entry);
        unlocked += on;
        if (filter == 0 || (filter == 1 && on) || (filter == 2 && !on)) {
            visible.push_back(&entry);
        }
    }

    // Header.
    const float hh = 2.5f * fs + 42.0f * s;
    draw->AddRectFilled(at(0, 0), at(w, hh), Packed(Detail::Rgb(6, 8, 12)), 12.0f * s, ImDrawFlags_RoundCornersTop);
    draw->AddText(font, fs * 1.5f, at(24.0f * s, 16.0f * s), Packed(Detail::kLightAccent), labels[0].c_str());
    const std::string count = CountLine(unlocked, entries.size());
    const float count_width = ImGui::CalcTextSize(count.c_str()).x;
    draw->AddText(at(w - 24.0f * s - count_width, 0.25f * fs + 16.0f * s), Packed(Detail::kTextColour),
                  count.c_str());

    // Filters.
    float fx = 24.0f * s;
    const float fy = 1.5f * fs + 26.0f * s;
    for (int i = 0; i < 3; ++i) {
        const std::string& name = labels[4 + static_cast<std::size_t>(i)];
        const float tw = ImGui::CalcTextSize(name.c_str()).x;
        const bool current = i == filter;
        draw->AddText(at(fx, fy), Packed(current ? Detail::kLightAccent : Detail::kDisabledColour), name.c_str());
        if (current) {
            draw->AddRectFilled(at(fx, fy + fs + 3.0f * s), at(fx + tw, fy + fs + 5.0f * s),
                                Packed(Detail::kLightAccent), s);
        }
        fx += tw + 28.0f * s;
    }

    // The list.
    const float list_top = hh;
    const float list_bottom = h - (22.0f * s + fs);
    const float list_height = list_bottom - list_top;
    const float row_step = 86.0f * s;
    // Example at scale 1 with a 16 pixel font and a 660 high page: the list runs from 82 to 622,
    // so it is 540 high. 6 rows need 12 + 516 = 528 and fit; 7 need 614 and scroll by up to 74.
    const float content = 12.0f * s + static_cast<float>(visible.size()) * row_step;
    const float max_scroll = std::max(0.0f, content - list_height);
    // Clamped on every draw, because a resized viewport or another filter can shorten the range as
    // much as a key press can overshoot it.
    scroll = std::clamp(scroll, 0.0f, max_scroll);
    const bool scrolls = max_scroll > 0.0f;
    const float row_right = scrolls ? w - 24.0f * s : w - 16.0f * s;
    // The wider of the two states, so that the status column starts at the same x in every row.
    const float status_width =
        std::max(ImGui::CalcTextSize(labels[2].c_str()).x, ImGui::CalcTextSize(labels[3].c_str()).x);
    draw->PushClipRect(at(0, list_top), at(w, list_bottom), true);
    for (std::size_t j = 0; j < visible.size(); ++j) {
        const float top = list_top + 8.0f * s + static_cast<float>(j) * row_step - scroll;
        const float bottom = top + 80.0f * s;
        if (bottom < list_top || top > list_bottom) {
            continue;
        }
        const TrophyEntry& entry = *visible[j];
        const bool on = Unlocked(entry);
        const ImVec2 r0 = at(16.0f * s, top);
        const ImVec2 r1 = at(row_right, bottom);
        draw->AddRectFilled(r0, r1, Packed(on ? Detail::Rgb(18, 26, 36) : Detail::Rgb(13, 18, 26)), 8.0f * s);
        draw->AddRect(r0, r1, Packed(on ? Detail::kAccent : Detail::kBorderColour, on ? 0.9f : 1.0f), 8.0f * s, 0,
                      1.5f * s);
        draw->PushClipRect(r0, r1, true);
        const float icon = 56.0f * s;
        const ImVec2 i0(r0.x + 12.0f * s, r0.y + (80.0f * s - icon) / 2.0f);
        const ImVec2 i1(i0.x + icon, i0.y + icon);
        if (entry.texture) {
            draw->AddImage(Detail::Id(entry.texture), i0, i1, ImVec2(0, 0), ImVec2(1, 1),
                           Packed(ImVec4(1, 1, 1, 1), on ? 1.0f : 0.35f));
        }
        draw->AddRect(i0, i1, Packed(on ? Detail::kLightAccent : Detail::kBorderColour), 3.0f * s, 0, 1.5f * s);
        const float text_x = i0.x + icon + 14.0f * s;
        const float status_x = r1.x - 16.0f * s - status_width;
        // ImGui wraps only at a width above 0, so a very narrow page gets 1 rather than text that
        // runs on unwrapped.
        const float wrap = std::max(status_x - 12.0f * s - text_x, 1.0f);
        draw->AddText(font, fs * 1.15f, ImVec2(text_x, r0.y + 9.0f * s),
                      Packed(on ? Detail::kTextColour : Detail::kDisabledColour), entry.name.c_str(), nullptr, wrap);
        if (!entry.detail.empty()) {
            draw->AddText(font, fs, ImVec2(text_x, r0.y + 9.0f * s + 1.15f * fs + 4.0f * s),
                          on ? Packed(Detail::kLightGrey) : Packed(Detail::kDisabledColour, 0.8f),
                          entry.detail.c_str(), nullptr, wrap);
        }
        const std::string& status = on ? labels[2] : labels[3];
        draw->AddText(ImVec2(status_x, r0.y + (80.0f * s - fs) / 2.0f),
                      Packed(on ? Detail::kLightAccent : Detail::kDisabledColour), status.c_str());
        draw->PopClipRect();
    }
    draw->PopClipRect();

    if (scrolls) {
        const float track = list_height - 16.0f * s;
        // The thumb is to the track as the visible height is to the content: 540 of 4312 (50 rows)
        // on a track of 524 gives about 66. The lower bound keeps it visible for long lists.
        const float thumb = std::max(list_height * track / content, 24.0f * s);
        // The quotient runs from 0 to 1, so the thumb covers just the free part of the track.
        // max_scroll is above 0 in this branch, so it can divide.
        const float thumb_top = scroll / max_scroll * (track - thumb) + list_top + 8.0f * s;
        draw->AddRectFilled(at(w - 14.0f * s, thumb_top), at(w - 8.0f * s, thumb_top + thumb),
                            Packed(Detail::kLightAccent, 0.7f), 3.0f * s);
    }

    const float footer_width = ImGui::CalcTextSize(labels[8].c_str()).x;
    draw->AddText(at(std::max((w - footer_width) / 2.0f, 12.0f * s), list_bottom + 10.0f * s),
                  Packed(Detail::kDisabledColour), labels[8].c_str());
    ImGui::End();
}

namespace Detail {

bool TrophyListOpen() { return open.load(std::memory_order_acquire); }
bool TrophyListReady() { return ready.load(std::memory_order_acquire); }
bool TrophyTexturesHeld() { return live_textures.load(std::memory_order_relaxed) != 0; }
const std::string& TrophyLabel(std::size_t index) { return labels[index]; }

} // namespace Detail

} // namespace KwOverlay

// Copies texts and encoded icons before it returns, so the caller may free them; only the unlock
// words are kept by pointer. The call does not wait for the decoding.
extern "C" void kwgpu_trophy_setup(const char* const given[9], const trophy_info* trophies, int count,
                                   const uint32_t unlocked[4]) {
    using namespace KwOverlay;
    // The exchange is tested last, so a call without trophies does not use up the one setup. After
    // a call with some, every later one returns here.
    if (!trophies || count < 1 || setup_started.exchange(true)) {
        return;
    }
    if (count > kMaxTrophies) {
        std::printf("Trophies: the list holds %d entries; the first %d are shown\n", count, kMaxTrophies);
        count = kMaxTrophies;
    }
    std::vector<Record> records(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const trophy_info& t = trophies[i];
        Record& r = records[static_cast<std::size_t>(i)];
        r.id = t.id;
        r.name = t.name ? t.name : "";
        r.detail = t.detail ? t.detail : "";
        if (t.icon && t.icon_size > 0) {
            const auto* bytes = static_cast<const u8*>(t.icon);
            r.icon.assign(bytes, bytes + t.icon_size);
        }
    }
    // A null list keeps every default, as empty texts do.
    Labels names = DefaultLabels();
    for (std::size_t i = 0; given && i < names.size(); ++i) {
        if (given[i] && *given[i]) {
            names[i] = given[i];
        }
    }
    std::thread(DecodeTrophyIcons, std::move(records), std::move(names), unlocked).detach();
}
