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
#include "overlay_harness.h"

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
        KwOverlay::Detail::ChoiceLayout layout = KwOverlay::Detail::LastChoiceLayout();
        OVERLAY_CHECK(layout.item_groups.size() == 2);
        // The item without its picture keeps the picture's space.
        const float scale = KwOverlay::Detail::state().ui_scale;
        OVERLAY_CHECK(layout.item_groups[1].max.y - layout.item_groups[1].min.y >= 128.0f * scale - 0.5f);
        OVERLAY_CHECK(layout.item_groups[1].max.x - layout.item_groups[1].min.x > 228.0f * scale);

        // A confirmation with a two-part title beside the text and picture.
        KwOverlay::BeginChoice("A\n\nB", {"Yes", "No"}, {}, 0, "Overwrite?", Picture(50));
        state = KwOverlay::ChoiceState();
        OVERLAY_CHECK(state.retired == 1);
        OVERLAY_CHECK(PollChoice() == -1);
        device.Frame();
        device.Frame();
        layout = KwOverlay::Detail::LastChoiceLayout();
        OVERLAY_CHECK(layout.heading == "A");
        OVERLAY_CHECK(layout.rest_group.min.x >= layout.text_group.max.x);
        OVERLAY_CHECK(layout.rest_group.min.y < layout.text_group.max.y);
        OVERLAY_CHECK(layout.text_group.max.y - layout.text_group.min.y >= 128.0f * scale);
        OVERLAY_CHECK(KwOverlay::ChoiceState().retired == 0);

        // Without a text the heading is the whole title.
        KwOverlay::BeginChoice("A\n\nB", {"Yes", "No"}, {}, 0, "", {});
        device.Frame();
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::LastChoiceLayout().heading == "A\n\nB");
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
        OVERLAY_CHECK(KwOverlay::Detail::LastToastLooks().size() == 6);
        for (int i = 0; i < 7; ++i) {
            kwgpu_toast_icon("Burst", nullptr, 0);
        }
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::LastToastLooks().size() == 6);
        clock_ns += 6'000'000'000;
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::LastToastLooks().empty());

        // 4.8 s old: alpha 0.4, the bar at 4 %; a short title is 88 high.
        kwgpu_toast_trophy("Gold", nullptr, nullptr, 0);
        clock_ns += 4'800'000'000;
        device.Frame();
        std::vector<KwOverlay::Detail::ToastLook> looks = KwOverlay::Detail::LastToastLooks();
        const float scale = KwOverlay::Detail::state().ui_scale;
        OVERLAY_CHECK(looks.size() == 1);
        OVERLAY_CHECK(std::fabs(looks[0].alpha - 0.4f) < 1e-3f);
        OVERLAY_CHECK(std::fabs(looks[0].bar - 0.04f) < 1e-3f);
        OVERLAY_CHECK(std::fabs(looks[0].height - 88.0f * scale) < 1e-3f);
        OVERLAY_CHECK(std::fabs(looks[0].top - 20.0f * scale) < 1e-3f);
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
        looks = KwOverlay::Detail::LastToastLooks();
        const ImGuiWindow* fps = ImGui::FindWindowByName("##fps");
        OVERLAY_CHECK(fps && looks.size() == 2);
        OVERLAY_CHECK(std::fabs(looks[0].top - (fps->Pos.y + fps->Size.y + 10.0f * scale)) < 1e-3f);
        KwSettings::Get()->overlay_corner = 2;
        device.Frame();
        device.Frame();
        OVERLAY_CHECK(std::fabs(KwOverlay::Detail::LastToastLooks()[0].top - 20.0f * scale) < 1e-3f);
        KwSettings::Get()->show_fps = false;
        clock_ns += 6'000'000'000;
        for (int i = 0; i < 4 && KwOverlay::Visible(); ++i) {
            device.Frame();
        }
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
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
        OVERLAY_CHECK(KwOverlay::Detail::TrophyLabelsForTest()[7] == "{} of {} unlocked");
        // The icon thread decodes; no texture while the list is closed.
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::TrophyTextures() == 0);

        OVERLAY_CHECK(HandleEvent(Key(SDLK_F8)));
        OVERLAY_CHECK(KwOverlay::CapturesInput());
        OVERLAY_CHECK(HandleEvent(Key(SDLK_RIGHT)));
        // Sixteen icons a frame while it opens.
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::TrophyTextures() == 16);
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::TrophyTextures() == 32);
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::TrophyTextures() == 45);
        KwOverlay::Detail::TrophyPage page = KwOverlay::Detail::LastTrophyPage();
        OVERLAY_CHECK(page.filter == 1 && page.visible == 12);
        OVERLAY_CHECK(page.count_line == "12 of 45 unlocked");
        OVERLAY_CHECK(HandleEvent(Key(SDLK_LEFT)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_LEFT)));
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::LastTrophyPage().visible == 33);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_RIGHT)));
        // End, a frame, then up: one row step above the end.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_END)));
        device.Frame();
        page = KwOverlay::Detail::LastTrophyPage();
        OVERLAY_CHECK(page.visible == 45 && page.max_scroll > 0.0f && page.scroll == page.max_scroll);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_UP)));
        device.Frame();
        const KwOverlay::Detail::TrophyPage after = KwOverlay::Detail::LastTrophyPage();
        OVERLAY_CHECK(std::fabs(after.scroll - (page.max_scroll - page.row_step)) < 1e-3f);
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
        OVERLAY_CHECK(KwOverlay::Detail::TrophyTextures() == 0);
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
        const std::vector<std::string> labels = KwOverlay::Detail::TrophyLabelsForTest();
        OVERLAY_CHECK(labels[0] == "Trophies" && labels[1] == "TROPHY UNLOCKED");
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F8)));
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::LastTrophyPage().count_line == "1 of 1 unlocked");
    });
}

} // namespace
