// The choice dialog that the runtime's system dialogs open and poll, and the
// text-entry box that mirrors the window's own text entry.
#include <imgui.h>

#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"

namespace KwOverlay {

namespace {

using Detail::state;

// One dialog exists at a time and every BeginChoice reuses this object. The strings and vectors
// are filled under the state mutex, while the atomics can be read without it. Result holds -1
// while a dialog waits for an answer, an index into items once one is confirmed, and -2 for a
// cancel.
struct Choice {
    std::atomic<bool> open{false};
    // No dialog has opened yet: a poll reads as cancelled, never pending.
    std::atomic<int> result{-2};
    std::string title;
    std::string text;
    std::vector<std::string> items;
    int selected = 0;
    // Decoded pictures waiting for upload: entry i belongs to item i, and a message's own picture
    // follows at index items.size(). The slots made from them keep the same order.
    std::vector<KwPng::Image> pending;
    std::vector<Texture*> slots;
    // Textures given up by a dialog but not yet reported destroyed by the renderer;
    // UpdateChoiceTextures frees them on a later frame.
    std::vector<Texture*> retired;
    // Mirrors whether retired holds anything, so that Visible can keep the overlay drawing without
    // the mutex until the last texture is freed.
    std::atomic<bool> textures_pending{false};
};
Choice choice;

struct TextEntry {
    std::atomic<bool> shown{false};
    std::string title;
    std::string text;
};
TextEntry entry;

void Publish(int value) {
    // The result before the flag: a poller that sees the dialog closed also
    // sees its result.
    choice.result.store(value, std::memory_order_release);
    choice.open.store(false, std::memory_order_release);
    RetireChoiceTextures();
}

// Wraps at both ends. The inner remainder can be negative in C++, hence the added n: with 3 items,
// -1 from index 0 gives -1 % 3 = -1, then 2, the last item. An empty list is left alone, as the
// remainder would divide by zero.
void Move(int step) {
    const int n = static_cast<int>(choice.items.size());
    if (n > 0) {
        choice.selected = ((choice.selected + step) % n + n) % n;
    }
}

// An empty list has no index to report, so confirming it reads as a cancel.
void Confirm() { Publish(choice.items.empty() ? -2 : choice.selected); }

} // namespace

// Returns at once; the caller learns the answer from PollChoice. A dialog still open is replaced.
// No texture is created here: the pictures wait in pending until Render calls
// UpdateChoiceTextures.
void BeginChoice(const std::string& title, const std::vector<std::string>& items, std::vector<KwPng::Image> pictures,
                 int default_index, const std::string& message, KwPng::Image picture) {
    std::scoped_lock lock{state().mutex};
    // Must come before pending is filled, because it clears pending as well as the old slots.
    RetireChoiceTextures();
    choice.pending = std::move(pictures);
    // Pads with empty pictures or cuts surplus ones, which fixes the message's picture at index n.
    // With 3 items and 1 picture, entries 1 and 2 are empty and the message's picture becomes
    // entry 3.
    choice.pending.resize(items.size());
    choice.text = message;
    if (!message.empty()) {
        choice.pending.push_back(std::move(picture));
    }
    choice.title = title;
    choice.items = items;
    const int n = static_cast<int>(items.size());
    // A default outside the list falls back to the first item: 5 with 3 items gives 0.
    choice.selected = default_index >= 0 && default_index < n ? default_index : 0;
    // Reset before the flag is raised, so whoever sees the new dialog open does not read the
    // previous one's answer.
    choice.result.store(-1, std::memory_order_release);
    choice.open.store(true, std::memory_order_release);
    // Replacing an open dialog leaves the look's choice bit as it was; the change count is what
    // makes NeedsRedraw notice the new content.
    Detail::NoteChange();
}

// Reading does not consume the answer: it stays until the next BeginChoice resets it to -1.
int PollChoice() { return choice.result.load(std::memory_order_acquire); }

bool Ready() { return state().initialised.load(std::memory_order_acquire); }

// Returns whether the event was taken. Key and pad button events all are, releases and unassigned
// buttons included; other events, such as mouse motion, are left to the caller. Key repeats are
// not filtered, so a held arrow keeps stepping.
bool HandleChoiceEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
        switch (event.key.key) {
        case SDLK_S:
        case SDLK_DOWN:
            Move(1);
            break;
        case SDLK_W:
        case SDLK_UP:
            Move(-1);
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER:
            Confirm();
            break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
            Publish(-2);
            break;
        default:
            break;
        }
        return true;
    case SDL_EVENT_KEY_UP:
        return true;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        switch (event.gbutton.button) {
        case SDL_GAMEPAD_BUTTON_DPAD_UP:
            Move(-1);
            break;
        case SDL_GAMEPAD_BUTTON_DPAD_DOWN:
            Move(1);
            break;
        // SDL names face buttons by position, so the bottom one confirms whatever its label:
        // Cross, A, or B on a Nintendo pad, as the hint in DrawChoice says.
        case SDL_GAMEPAD_BUTTON_SOUTH:
            Confirm();
            break;
        case SDL_GAMEPAD_BUTTON_EAST:
            Publish(-2);
            break;
        default:
            break;
        }
        return true;
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        return true;
    default:
        return false;
    }
}

// Ends the use of the current pictures without freeing anything: uploaded textures move to
// retired, and pictures never uploaded are dropped. Textures of earlier dialogs may still be in
// retired, so the flag is computed from the whole list.
void RetireChoiceTextures() {
    for (Texture*& slot : choice.slots) {
        if (slot) {
            Detail::RetireTexture(slot);
            choice.retired.push_back(slot);
        }
    }
    choice.slots.clear();
    choice.pending.clear();
    choice.textures_pending.store(!choice.retired.empty(), std::memory_order_relaxed);
}

// Render calls this under the state mutex before ImGui's new frame, so a dialog's first drawn
// frame already has its textures.
void UpdateChoiceTextures() {
    if (!choice.pending.empty()) {
        // Overwrites the slots without retiring them, which relies on BeginChoice having emptied
        // them through RetireChoiceTextures. An empty picture leaves its slot null.
        choice.slots.assign(choice.pending.size(), nullptr);
        for (std::size_t i = 0; i < choice.pending.size(); ++i) {
            choice.slots[i] = Detail::CreateTexture(choice.pending[i]);
        }
        choice.pending.clear();
    }
    // Textures not yet destroyed stay in the list and are asked again on the next frame.
    std::erase_if(choice.retired, [](Texture* texture) {
        if (!Detail::TextureDestroyed(texture)) {
            return false;
        }
        Detail::FreeTexture(texture);
        return true;
    });
    choice.textures_pending.store(!choice.retired.empty(), std::memory_order_relaxed);
}

// May run several times for one picture, as Render repeats the layout while ImGui measures a new
// window, so it only reads the dialog's state.
void DrawChoice() {
    const float scale = state().ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 size = viewport->Size;
    const ImVec2 picture(228.0f * scale, 128.0f * scale);
    const float wrap = 0.7f * size.x;
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + size.x * 0.5f, viewport->Pos.y + size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // On a 1920x1080 viewport the window is 691 to 1536 wide and at most 864 high.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.36f * size.x, 0.0f), ImVec2(0.8f * size.x, 0.8f * size.y));
    ImGui::SetNextWindowBgAlpha(0.94f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::Begin("##choice", nullptr, flags)) {
        // ImGui wants End after every Begin, even one that returned false.
        ImGui::End();
        return;
    }
    const std::string& title = choice.title;
    std::string heading = title;
    std::string rest;
    if (!choice.text.empty()) {
        // With a message, the title splits at its first blank line: "A\n\nB\n\nC" gives the
        // heading "A" and "B\n\nC" beside the message's picture. Without a message the whole title
        // is the heading.
        if (const std::size_t blank = title.find("\n\n"); blank != std::string::npos) {
            heading = title.substr(0, blank);
            rest = title.substr(blank + 2);
        }
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::PushStyleColor(ImGuiCol_Text, Detail::kLightAccent);
    Detail::PlainText(heading);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::Separator();

    const std::size_t n = choice.items.size();
    if (!choice.text.empty()) {
        ImGui::BeginGroup();
        Detail::PlainText(choice.text);
        Texture* extra = choice.slots.size() > n ? choice.slots[n] : nullptr;
        if (extra) {
            ImGui::Image(Detail::Id(extra), picture);
        } else {
            // Holds the picture's place when there is no texture, so the layout keeps its size.
            ImGui::Dummy(picture);
        }
        ImGui::EndGroup();
        if (!rest.empty()) {
            ImGui::SameLine();
            ImGui::BeginGroup();
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
            ImGui::PushStyleColor(ImGuiCol_Text, Detail::kLightGrey);
            Detail::PlainText(rest);
            ImGui::PopStyleColor();
            ImGui::PopTextWrapPos();
            ImGui::EndGroup();
        }
        ImGui::Separator();
    }

    bool has_pictures = false;
    static std::string line;
    // Slots may be empty or hold one more than the items; the message's picture must not count as
    // an item's.
    for (std::size_t i = 0; i < std::min(n, choice.slots.size()); ++i) {
        has_pictures |= choice.slots[i] != nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const bool selected = static_cast<int>(i) == choice.selected;
        ImGui::BeginGroup();
        Texture* texture = i < choice.slots.size() ? choice.slots[i] : nullptr;
        if (texture) {
            ImGui::Image(Detail::Id(texture), picture);
            ImGui::SameLine();
        } else if (has_pictures) {
            // Keeps the texts of items without a picture in line with the others.
            ImGui::Dummy(picture);
            ImGui::SameLine();
        }
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::PushStyleColor(ImGuiCol_Text, selected ? Detail::kLightAccent : Detail::kTextColour);
        // Drawn as given: ImGui's formatting would cut it at its 3 KB buffer.
        line.assign(selected ? "> " : "  ").append(choice.items[i]);
        Detail::PlainText(line);
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        if (selected && has_pictures) {
            const float grow = 3.0f * scale;
            // After EndGroup the last item is the whole group, so the frame encloses picture and
            // text.
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow),
                                                Detail::Packed(Detail::kLightAccent), 0.0f, 0, 2.0f * scale);
            ImGui::SetScrollHereY(0.5f);
        }
    }
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, Detail::kDisabledColour);
    // The glyph variant is picked first and then translated as a whole sentence, so a changed
    // wording needs its own row in kChineseTexts.
    ImGui::TextUnformatted(
        KwUi::Tr(GlyphText("Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel",
                           "Up/Down or D-pad: choose   Enter or A: OK   Esc or B: cancel",
                           "Up/Down or D-pad: choose   Enter or B: OK   Esc or A: cancel")));
    ImGui::PopStyleColor();
    ImGui::End();
}

// Reached through the input hooks that Init installs. The strings are replaced even when the box
// is being hidden.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::scoped_lock lock{state().mutex};
    entry.title = prompt;
    entry.text = text;
    entry.shown.store(active, std::memory_order_release);
    // Typing leaves the look's text-entry bit unchanged, so each edit has to be counted to get
    // drawn.
    Detail::NoteChange();
}

void DrawTextEntry() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 size = viewport->Size;
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + 0.5f * size.x, viewport->Pos.y + 0.42f * size.y),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.32f * size.x, 0.0f), ImVec2(0.8f * size.x, FLT_MAX));
    ImGui::SetNextWindowBgAlpha(0.92f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##text_entry", nullptr, flags)) {
        ImGui::PushStyleColor(ImGuiCol_Text, Detail::kLightAccent);
        Detail::PlainText(entry.title);
        ImGui::PopStyleColor();
        ImGui::Separator();
        ImGui::SetWindowFontScale(1.4f);
        // The underscore stands for the cursor. Drawn as given: ImGui's
        // formatting would cut a long entry at its 3 KB buffer.
        static std::string shown;
        shown.assign(entry.text).push_back('_');
        Detail::PlainText(shown);
        // The scale belongs to the window and would otherwise enlarge the hints below too.
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Separator();
        ImGui::PushStyleColor(ImGuiCol_Text, Detail::kDisabledColour);
        ImGui::TextUnformatted(KwUi::Tr("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel"));
        ImGui::TextUnformatted(KwUi::Tr(GlyphText("Controller: Cross (A) = OK, Circle (B) = cancel",
                                                  "Controller: A = OK, B = cancel", "Controller: B = OK, A = cancel")));
        ImGui::PopStyleColor();
    }
    ImGui::End();
}

namespace Detail {

bool ChoiceOpen() { return choice.open.load(std::memory_order_acquire); }
bool ChoiceTexturesPending() { return choice.textures_pending.load(std::memory_order_relaxed); }
bool TextEntryShown() { return entry.shown.load(std::memory_order_acquire); }

} // namespace Detail

// A copy taken under the mutex, so the caller can inspect it while the dialog moves on.
ChoiceView ChoiceState() {
    std::scoped_lock lock{state().mutex};
    ChoiceView out;
    out.open = choice.open.load();
    out.title = choice.title;
    out.text = choice.text;
    out.items = choice.items;
    out.selected = choice.selected;
    out.pending_pictures = choice.pending.size();
    // True only between BeginChoice and the upload, which empties pending; afterwards that picture
    // is counted in textures.
    out.extra_picture = !choice.text.empty() && choice.pending.size() > choice.items.size() &&
                        !choice.pending.back().empty();
    for (Texture* t : choice.slots) {
        out.textures += t != nullptr;
    }
    out.retired = choice.retired.size();
    return out;
}

TextEntryView TextEntryState() {
    std::scoped_lock lock{state().mutex};
    return {entry.shown.load(), entry.title, entry.text};
}

} // namespace KwOverlay
