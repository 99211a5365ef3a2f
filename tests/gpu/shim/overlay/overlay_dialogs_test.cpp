// The choice dialog, the text-entry box, toasts and the trophy list on
// lavapipe, with synthetic SDL events and an injected clock; every scenario
// in its own process with the validation layer on.
#include <gtest/gtest.h>

#include <png.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "eventually.h"
#include "kw_settings.h"
#include "kwgpu.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_renderer.h"
#include "overlay_harness.h"
#include "overlay_picture.h"

namespace {

using namespace overlay_test;
using KwOverlay::HandleEvent;
using KwOverlay::PollChoice;

std::vector<u8> Png(u32 width, u32 height, u8 red) {
    std::vector<u8> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = red;
        pixels[i + 3] = 255;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<u8> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    return out;
}

KwPng::Image Picture(u8 red) {
    const std::vector<u8> file = Png(8, 4, red);
    KwPng::Image image;
    KwPng::DecodeRgba(file.data(), file.size(), image);
    return image;
}

TEST(OverlayChoice, KeysMoveConfirmAndCancel) {
    OnDevice([] {
        OVERLAY_CHECK(!KwOverlay::Ready());
        Device device;
        device.Init();
        OVERLAY_CHECK(KwOverlay::Ready());
        OVERLAY_CHECK(PollChoice() == -2);

        // Three items, default 5: item 0; up wraps to item 2.
        KwOverlay::BeginChoice("Pick", {"a", "b", "c"}, {}, 5, "", {});
        OVERLAY_CHECK(PollChoice() == -1);
        OVERLAY_CHECK(KwOverlay::CapturesInput());
        OVERLAY_CHECK(KwOverlay::ChoiceState().selected == 0);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_UP)));
        OVERLAY_CHECK(KwOverlay::ChoiceState().selected == 2);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_DOWN, true, true)));
        OVERLAY_CHECK(KwOverlay::ChoiceState().selected == 0);
        // The dialog takes every key (Insert opens no menu) but not the mouse.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
        OVERLAY_CHECK(!KwOverlay::Detail::state().menu_open);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT, false)));
        OVERLAY_CHECK(!HandleEvent(Mouse(SDL_EVENT_MOUSE_MOTION)));
        OVERLAY_CHECK(!HandleEvent(Mouse(SDL_EVENT_MOUSE_BUTTON_DOWN)));
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 30000)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(PollChoice() == -2);
        OVERLAY_CHECK(!KwOverlay::CapturesInput());

        // Enter on item 1 of two: 1, and the keys go back to the game.
        KwOverlay::BeginChoice("Pick", {"a", "b"}, {}, 1, "", {});
        OVERLAY_CHECK(HandleEvent(Key(SDLK_RETURN)));
        OVERLAY_CHECK(PollChoice() == 1);
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_RETURN)));
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_A)));

        // The pad: d-pad down, east cancels; no items: south cancels too.
        KwOverlay::BeginChoice("Pick", {"a", "b"}, {}, 0, "", {});
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_DPAD_DOWN)));
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, false)));
        OVERLAY_CHECK(KwOverlay::ChoiceState().selected == 1);
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_EAST)));
        OVERLAY_CHECK(PollChoice() == -2);
        KwOverlay::BeginChoice("Nothing", {}, {}, 0, "", {});
        OVERLAY_CHECK(HandleEvent(Key(SDLK_RETURN)));
        OVERLAY_CHECK(PollChoice() == -2);
        KwOverlay::BeginChoice("Nothing", {}, {}, 0, "", {});
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_SOUTH)));
        OVERLAY_CHECK(PollChoice() == -2);
    });
}

// Pictures become textures with the next frame; a second dialog retires
// them, and they are freed once the renderer destroyed them.
TEST(OverlayChoice, PicturesAndTheirLayout) {
    OnDevice([] {
        Device device;
        device.Init();
        std::vector<KwPng::Image> pictures;
        pictures.push_back(Picture(200));
        pictures.push_back({});
        KwOverlay::BeginChoice("Load", {"first", "second"}, std::move(pictures), 0, "", {});
        device.Frame();
        device.Frame();
        KwOverlay::ChoiceView state = KwOverlay::ChoiceState();
        OVERLAY_CHECK(state.textures == 1 && state.pending_pictures == 0);
        Drawn drawn = DrawnBy("##choice");
        const DrawnText* first = drawn.Find("> first");
        const DrawnText* second = drawn.Find("second");
        const DrawnText* keys = drawn.Find("Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel");
        OVERLAY_CHECK(first && second && keys && drawn.images.size() == 1);
        // The item without its picture keeps the picture's space: its text
        // stands where the first item's does, right of the picture, and
        // the line below it is a picture's height further down.
        const float scale = KwOverlay::Detail::state().ui_scale;
        const DrawnImage& picture = drawn.images[0];
        OVERLAY_CHECK(std::fabs(picture.max.y - picture.min.y - 128.0f * scale) < 0.5f);
        OVERLAY_CHECK(std::fabs(picture.max.x - picture.min.x - 228.0f * scale) < 0.5f);
        OVERLAY_CHECK(first->min.x > picture.max.x && second->min.x > picture.max.x);
        OVERLAY_CHECK(second->min.y >= picture.max.y);
        OVERLAY_CHECK(keys->min.y - second->min.y >= 128.0f * scale - 0.5f);

        // A confirmation with a two-part title beside the text and picture.
        KwOverlay::BeginChoice("A\n\nB", {"Yes", "No"}, {}, 0, "Overwrite?", Picture(50));
        state = KwOverlay::ChoiceState();
        OVERLAY_CHECK(state.retired == 1);
        OVERLAY_CHECK(PollChoice() == -1);
        device.Frame();
        device.Frame();
        // The heading is the title's first part; the rest stands beside the
        // text and its picture, in another colour.
        drawn = DrawnBy("##choice");
        const DrawnText* heading = drawn.Find("A");
        const DrawnText* text = drawn.Find("Overwrite?");
        const DrawnText* rest = drawn.Find("B");
        OVERLAY_CHECK(heading && text && rest && drawn.images.size() == 1);
        const DrawnImage& large = drawn.images[0];
        OVERLAY_CHECK(rest->colour != heading->colour);
        OVERLAY_CHECK(rest->min.x >= text->max.x && rest->min.x >= large.max.x);
        OVERLAY_CHECK(rest->min.y < large.max.y);
        OVERLAY_CHECK(large.min.y > text->min.y && large.max.y - text->min.y >= 128.0f * scale);
        OVERLAY_CHECK(KwOverlay::ChoiceState().retired == 0);

        // Without a text the heading is the whole title.
        KwOverlay::BeginChoice("A\n\nB", {"Yes", "No"}, {}, 0, "", {});
        device.Frame();
        device.Frame();
        // Without a text the heading is the whole title: both parts in its
        // colour, a blank line between them.
        drawn = DrawnBy("##choice");
        const DrawnText* top = drawn.Find("A");
        const DrawnText* below = drawn.Find("B");
        OVERLAY_CHECK(top && below && below->colour == top->colour);
        OVERLAY_CHECK(below->min.y - top->min.y > 1.5f * (top->max.y - top->min.y));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_SPACE)));
        OVERLAY_CHECK(PollChoice() == 0);
        // Frames until the retired picture is gone; then nothing is shown.
        for (int i = 0; i < 4 && KwOverlay::Visible(); ++i) {
            device.Frame();
        }
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
}

TEST(OverlayTextEntry, MirrorsTheWindowsEntryOverTheMenu) {
    OnDevice([] {
        Device device;
        device.Init();
        KwOverlay::SetTextEntry(true, "Name", "Bro");
        OVERLAY_CHECK(KwOverlay::CapturesInput());
        OVERLAY_CHECK(KwOverlay::Visible());
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_F8)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
        device.Frame();
        device.Frame();
        OVERLAY_CHECK(ImGui::FindWindowByName("##text_entry")->Active);
        const KwOverlay::TextEntryView entry = KwOverlay::TextEntryState();
        OVERLAY_CHECK(entry.shown && entry.title == "Name" && entry.text == "Bro");
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
        KwOverlay::SetTextEntry(false, "Name", "Bro");
        OVERLAY_CHECK(!KwOverlay::CapturesInput());
    });
}

// Texts past ImGui's 3 KB format buffer are drawn whole: a change at the
// end of a long entry or of a long choice item reaches the picture.
TEST(OverlayTextEntry, TextsPastImGuisFormatBufferAreDrawnWhole) {
    const struct {
        const char* name;
        void (*show)(const std::string& text);
    } boxes[] = {
        {"text entry", [](const std::string& text) { KwOverlay::SetTextEntry(true, "Name", text); }},
        {"choice item", [](const std::string& text) { KwOverlay::BeginChoice("Pick", {text}, {}, 0, "", {}); }},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.name);
        OnDevice([&box] {
            Device device(vk::Format::eB8G8R8A8Unorm, {1920, 1080});
            device.Init();
            // 32 short lines, 3,232 bytes: the last one lies past 3 KB.
            std::string text;
            for (int line = 0; line < 32; ++line) {
                text += std::string(100, 'i') + "\n";
            }
            const auto picture = [&](const std::string& shown) {
                box.show(shown);
                device.Frame();
                device.Frame();
                device.target.At(0, 0);
                const u8* bytes = device.target.mapped;
                return std::vector<u8>(bytes, bytes + std::size_t{1920} * 1080 * 4);
            };
            std::string changed = text;
            changed.replace(changed.size() - 101, 100, std::string(100, 'W'));
            const std::vector<u8> before = picture(text);
            OVERLAY_CHECK(picture(text) == before); // settled
            OVERLAY_CHECK(picture(changed) != before);
        });
    }
}

// The toasts of the last frame: their windows, top to bottom (the lowest
// may lie below the screen's edge).
std::vector<const ImGuiWindow*> ToastWindows() {
    std::vector<const ImGuiWindow*> shown;
    for (int i = 0;; ++i) {
        const std::string name = "##trophy_toast_" + std::to_string(i);
        const ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
        if (!window || !window->Active) {
            return shown;
        }
        shown.push_back(window);
    }
}

TEST(OverlayToasts, QueueFadeAndColumn) {
    OnDevice([] {
        KwLoadStatus::SetClock(TestClock);
        Device device;
        device.Init();
        kwgpu_toast("");
        kwgpu_toast(nullptr);
        OVERLAY_CHECK(!KwOverlay::Detail::ToastsPending());
        // Seven within one second, then seven within one frame: six shown.
        for (int i = 0; i < 7; ++i) {
            kwgpu_toast("Saved");
            clock_ns += 100'000'000;
        }
        device.Frame();
        OVERLAY_CHECK(ToastWindows().size() == 6);
        for (int i = 0; i < 7; ++i) {
            kwgpu_toast_icon("Burst", nullptr, 0);
        }
        device.Frame();
        OVERLAY_CHECK(ToastWindows().size() == 6);
        clock_ns += 6'000'000'000;
        device.Frame();
        OVERLAY_CHECK(ToastWindows().empty());

        // 4.8 s old: alpha 0.4, the bar at 4 %; a short title is 88 high.
        kwgpu_toast_trophy("Gold", nullptr, nullptr, 0);
        clock_ns += 4'800'000'000;
        device.Frame();
        std::vector<const ImGuiWindow*> toasts = ToastWindows();
        const float scale = KwOverlay::Detail::state().ui_scale;
        OVERLAY_CHECK(toasts.size() == 1);
        const Drawn gold = DrawnBy("##trophy_toast_0");
        const DrawnText* label = gold.Find("TROPHY UNLOCKED");
        OVERLAY_CHECK(label && gold.Find("Gold") && std::fabs(label->Alpha() - 0.4f) < 1e-3f);
        // The countdown bar: 8 to 5 px above the bottom, 14 px in, of a
        // full length of the width less 28 px.
        const ImVec2 at = toasts[0]->Pos;
        const float height = toasts[0]->Size.y;
        const DrawnShape* bar = nullptr;
        for (const DrawnShape& shape : gold.shapes) {
            if (std::fabs(shape.Top() - (at.y + height - 8.0f * scale)) < 0.5f &&
                std::fabs(shape.Left() - (at.x + 14.0f * scale)) < 0.5f) {
                bar = &shape;
            }
        }
        OVERLAY_CHECK(bar && std::fabs(bar->Height() - 3.0f * scale) < 0.5f);
        OVERLAY_CHECK(std::fabs(bar->Width() / (352.0f * scale) - 0.04f) < 2e-3f);
        OVERLAY_CHECK(std::fabs(height - 88.0f * scale) < 1e-3f);
        OVERLAY_CHECK(std::fabs(at.y - 20.0f * scale) < 1e-3f);
        clock_ns += 1'000'000'000;
        device.Frame();

        // With the performance line at the top right the column starts below it.
        KwSettings::Get()->show_fps = true;
        KwSettings::Get()->overlay_corner = 1;
        const std::vector<u8> icon = Png(16, 16, 90);
        kwgpu_toast_trophy("Silver", "Found the map", icon.data(), icon.size());
        kwgpu_toast_trophy("Bronze", "A broken icon", icon.data(), 20);
        device.Frame();
        device.Frame();
        toasts = ToastWindows();
        const ImGuiWindow* fps = ImGui::FindWindowByName("##fps");
        OVERLAY_CHECK(fps && toasts.size() == 2);
        // Windows stand at whole pixels.
        OVERLAY_CHECK(toasts[0]->Pos.y == std::floor(fps->Pos.y + fps->Size.y + 10.0f * scale));
        KwSettings::Get()->overlay_corner = 2;
        device.Frame();
        device.Frame();
        toasts = ToastWindows();
        OVERLAY_CHECK(!toasts.empty() && std::fabs(toasts[0]->Pos.y - 20.0f * scale) < 1e-3f);
        KwSettings::Get()->show_fps = false;
        clock_ns += 6'000'000'000;
        for (int i = 0; i < 4 && KwOverlay::Visible(); ++i) {
            device.Frame();
        }
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
}

// The trophy rows the page drew, top to bottom: their names and tops.
std::vector<const DrawnText*> TrophyRows(const Drawn& page) {
    std::vector<const DrawnText*> rows;
    for (const DrawnText& text : page.texts) {
        if (text.text.starts_with("Trophy ")) {
            rows.push_back(&text);
        }
    }
    return rows;
}

// The filter the page shows as chosen: the one of the three names drawn in
// the heading's colour.
int PageFilter(const Drawn& page) {
    const DrawnText* heading = page.Find("Trophies");
    int chosen = -1;
    for (int i = 0; i < 3; ++i) {
        const DrawnText* name = page.Find(std::array{"All trophies", "Unlocked", "Locked"}[static_cast<std::size_t>(i)]);
        if (heading && name && name->colour == heading->colour) {
            chosen = chosen == -1 ? i : -2;
        }
    }
    return chosen;
}

// Press a key, draw a frame, read the page.
Drawn PageAfter(Device& device, SDL_Keycode key) {
    OVERLAY_CHECK(HandleEvent(Key(key)));
    device.Frame();
    return DrawnBy("##trophy_list");
}

// The first and the last trophy of the list under the page's filter, read
// from the top of the list and from its end.
std::pair<std::string, std::string> FirstAndLast(Device& device) {
    const Drawn home = PageAfter(device, SDLK_HOME);
    const std::vector<const DrawnText*> top = TrophyRows(home);
    const Drawn end = PageAfter(device, SDLK_END);
    const std::vector<const DrawnText*> bottom = TrophyRows(end);

    OVERLAY_CHECK(!top.empty() && !bottom.empty());
    std::pair<std::string, std::string> out{top.front()->text, bottom.back()->text};
    PageAfter(device, SDLK_HOME);
    return out;
}

TEST(OverlayTrophies, SetupPageAndKeys) {
    OnDevice([] {
        Device device;
        device.Init();
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_F8)));
        static u32 mask[4] = {};
        static std::vector<std::string> names;
        std::vector<trophy_info> infos;
        const std::vector<u8> icon = Png(8, 8, 180);
        for (int i = 0; i < 45; ++i) {
            names.push_back("Trophy " + std::to_string(i));
        }
        for (int i = 0; i < 45; ++i) {
            // Ids 200 and -1 lie outside the mask: locked whatever it says.
            const s32 id = i == 43 ? 200 : i == 44 ? -1 : i;
            infos.push_back({id, names[static_cast<std::size_t>(i)].c_str(), i % 2 ? "detail" : nullptr,
                             icon.data(), icon.size()});
            if (i < 12) {
                mask[id / 32] |= 1u << (id % 32);
            }
        }
        const char* labels[9] = {"", "", nullptr, "", "", "", "", "", ""};
        kwgpu_trophy_setup(labels, infos.data(), 45, mask);
        kwgpu_trophy_setup(nullptr, infos.data(), 1, mask);
        OVERLAY_CHECK(Eventually([] { return KwOverlay::Detail::TrophyListReady(); }));
        // The icon thread decodes; no texture while the list is closed (a
        // frame of the performance line shows the renderer's own).
        KwSettings::Values.show_fps = true;
        device.Frame();
        KwSettings::Values.show_fps = false;
        device.Frame();
        OVERLAY_CHECK(renderer != nullptr);
        const std::size_t fonts = renderer->Textures();

        OVERLAY_CHECK(HandleEvent(Key(SDLK_F8)));
        OVERLAY_CHECK(KwOverlay::CapturesInput());
        OVERLAY_CHECK(HandleEvent(Key(SDLK_RIGHT)));
        // Sixteen icons a frame while it opens.
        device.Frame();
        OVERLAY_CHECK(renderer->Textures() == fonts + 16);
        device.Frame();
        OVERLAY_CHECK(renderer->Textures() == fonts + 32);
        device.Frame();
        OVERLAY_CHECK(renderer->Textures() == fonts + 45);
        // Unlocked: the twelve unlocked trophies; the empty count label
        // keeps its default.
        Drawn page = DrawnBy("##trophy_list");
        OVERLAY_CHECK(PageFilter(page) == 1 && page.Find("12 of 45 unlocked"));
        OVERLAY_CHECK(page.Find("UNLOCKED") && !page.Find("LOCKED"));
        OVERLAY_CHECK((FirstAndLast(device) == std::pair<std::string, std::string>{"Trophy 0", "Trophy 11"}));
        // Locked: the other 33, ids 200 and -1 among them.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_LEFT)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_LEFT)));
        device.Frame();
        OVERLAY_CHECK(PageFilter(DrawnBy("##trophy_list")) == 2);
        OVERLAY_CHECK((FirstAndLast(device) == std::pair<std::string, std::string>{"Trophy 12", "Trophy 44"}));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_RIGHT)));
        // All 45; End, a frame, then up: one row step above the end, which
        // a step down from there does not pass.
        page = PageAfter(device, SDLK_END);
        OVERLAY_CHECK(PageFilter(page) == 0);
        std::vector<const DrawnText*> rows = TrophyRows(page);
        OVERLAY_CHECK(rows.size() >= 2 && rows.back()->text == "Trophy 44" && rows.front()->text != "Trophy 0");
        const float row_step = 86.0f * KwOverlay::Detail::state().ui_scale;
        const float end_top = rows.back()->min.y;
        OVERLAY_CHECK(rows[rows.size() - 2]->text == "Trophy 43");
        const float before_end = rows[rows.size() - 2]->min.y;
        page = PageAfter(device, SDLK_DOWN);
        rows = TrophyRows(page);
        OVERLAY_CHECK(!rows.empty() && rows.back()->text == "Trophy 44" && rows.back()->min.y == end_top);
        // Up: the rows move down one step, the last below the list (text
        // stands at whole pixels).
        page = PageAfter(device, SDLK_UP);
        rows = TrophyRows(page);
        OVERLAY_CHECK(!rows.empty() && rows.back()->text == "Trophy 43");
        OVERLAY_CHECK(std::fabs(rows.back()->min.y - (before_end + row_step)) <= 1.0f);
        OVERLAY_CHECK(!HandleEvent(Mouse(SDL_EVENT_MOUSE_MOTION)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE, true, true)));
        OVERLAY_CHECK(KwOverlay::Detail::TrophyListOpen());
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(!KwOverlay::Detail::TrophyListOpen());
        // R3 + R2 opens it and closes it again.
        OVERLAY_CHECK(!HandleEvent(Button(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
        OVERLAY_CHECK(HandleEvent(Axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 20000)));
        OVERLAY_CHECK(KwOverlay::Detail::TrophyListOpen());
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0)));
        OVERLAY_CHECK(HandleEvent(Axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 20000)));
        OVERLAY_CHECK(!KwOverlay::Detail::TrophyListOpen());
        // Closed: the textures go.
        for (int i = 0; i < 4 && KwOverlay::Visible(); ++i) {
            device.Frame();
        }
        OVERLAY_CHECK(renderer->Textures() == fonts);
    });
}

TEST(OverlayTrophies, NullLabelsKeepTheDefaults) {
    OnDevice([] {
        Device device;
        device.Init();
        static const u32 mask[4] = {1, 0, 0, 0};
        const trophy_info one{0, nullptr, nullptr, nullptr, 0};
        kwgpu_trophy_setup(nullptr, &one, 1, mask);
        OVERLAY_CHECK(Eventually([] { return KwOverlay::Detail::TrophyListReady(); }));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F8)));
        device.Frame();
        const Drawn page = DrawnBy("##trophy_list");
        OVERLAY_CHECK(page.Find("Trophies") && page.Find("1 of 1 unlocked"));
        OVERLAY_CHECK(page.Find("Up/Down: scroll   Left/Right: filter   F8 / R3+R2 / Esc: close"));
        // The line above a toast's title, once it has slid in.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        KwLoadStatus::SetClock(TestClock);
        kwgpu_toast_trophy("Gold", nullptr, nullptr, 0);
        clock_ns += 1'000'000'000;
        device.Frame();
        OVERLAY_CHECK(DrawnBy("##trophy_toast_0").Find("TROPHY UNLOCKED"));
    });
}

} // namespace
