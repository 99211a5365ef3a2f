// The loading screen, the shader badges, the performance line and the
// settings menu on lavapipe, with an injected clock and synthetic input;
// every scenario in its own process with the validation layer on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>
#include <SDL3/SDL.h>

#include "fake_runtime.h"
#include "kw_settings.h"
#include "overlay/overlay_internal.h"
#include "overlay_harness.h"

namespace {

using namespace overlay_test;
using KwOverlay::HandleEvent;
using KwOverlay::Detail::LastMenuFrame;
using KwOverlay::Detail::MenuFrame;

bool Shows(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

const MenuFrame::Row* RowOf(const MenuFrame& frame, const std::string& label) {
    for (const MenuFrame::Row& row : frame.rows) {
        if (row.label == label) {
            return &row;
        }
    }
    return nullptr;
}

const MenuFrame::Button* ButtonOf(const MenuFrame& frame, const std::string& text) {
    for (const MenuFrame::Button& button : frame.buttons) {
        if (button.text == text) {
            return &button;
        }
    }
    return nullptr;
}

// A left click in the middle of the box, one event a frame. A button acts
// in the frame of the release, so one more frame shows its effect.
void Click(Device& device, KwOverlay::Detail::Box box) {
    SDL_Event move{};
    move.type = SDL_EVENT_MOUSE_MOTION;
    move.motion.x = (box.min.x + box.max.x) / 2.0f;
    move.motion.y = (box.min.y + box.max.y) / 2.0f;
    OVERLAY_CHECK(HandleEvent(move));
    device.Frame();
    SDL_Event press{};
    press.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    press.button.button = SDL_BUTTON_LEFT;
    press.button.down = true;
    OVERLAY_CHECK(HandleEvent(press));
    device.Frame();
    press.type = SDL_EVENT_MOUSE_BUTTON_UP;
    press.button.down = false;
    OVERLAY_CHECK(HandleEvent(press));
    device.Frame();
    device.Frame();
}

void OpenMenu(Device& device) {
    OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
    device.Frame();
    device.Frame();
}

TEST(OverlayBadges, ReadAndCompileBadges) {
    OnDevice([] {
        setenv("KW_SHADER_NOTES", "1", 1);
        KwLoadStatus::SetClock(TestClock);
        Device device;
        device.Init();
        KwOverlay::SetShaderPrefetch(0, 0);
        OVERLAY_CHECK(!KwOverlay::Visible());
        KwOverlay::SetShaderPrefetch(5, 5);
        device.Frame();
        OVERLAY_CHECK(Shows(KwOverlay::Detail::LastBadges(), "Shader cache ready (5)"));
        clock_ns += 1'999'000'000;
        OVERLAY_CHECK(KwOverlay::Visible());
        clock_ns += 1'000'000;
        OVERLAY_CHECK(!KwOverlay::Visible());
        KwOverlay::SetShaderPrefetch(3, 10);
        clock_ns += 60'000'000'000;
        device.Frame();
        OVERLAY_CHECK(Shows(KwOverlay::Detail::LastBadges(), "Reading shader cache 30% (3/10)"));
        KwOverlay::SetShaderPrefetch(10, 10);
        clock_ns += 2'000'000'000;
        OVERLAY_CHECK(!KwOverlay::Visible());

        KwOverlay::NoteShaderCompiles(0, 3);
        clock_ns += 1'000'000'000;
        KwOverlay::NoteShaderCompiles(0, 3);
        device.Frame();
        OVERLAY_CHECK(Shows(KwOverlay::Detail::LastBadges(), "Compiled 6 new shaders"));
        clock_ns += 5'000'000'000;
        KwOverlay::NoteShaderCompiles(0, 4);
        device.Frame();
        OVERLAY_CHECK(Shows(KwOverlay::Detail::LastBadges(), "Compiled 4 new shaders"));
        KwOverlay::NoteShaderCompiles(2, 0);
        device.Frame();
        OVERLAY_CHECK(Shows(KwOverlay::Detail::LastBadges(), "Compiling shaders (2 left)"));
        KwOverlay::NoteShaderCompiles(0, 0);
        clock_ns += 3'000'000'000;
        KwOverlay::NoteShaderCompiles(0, 1);
        device.Frame();
        OVERLAY_CHECK(Shows(KwOverlay::Detail::LastBadges(), "Compiled 1 new shader"));
    });
}

TEST(OverlayBadges, WithoutShaderNotesOnlyTheBackgroundBadge) {
    OnDevice([] {
        unsetenv("KW_SHADER_NOTES");
        Device device;
        device.Init();
        KwOverlay::SetShaderPrefetch(3, 10);
        KwOverlay::NoteShaderCompiles(4, 1);
        OVERLAY_CHECK(!KwOverlay::Visible());
        KwOverlay::SetBackgroundLoading(1, 4);
        device.Frame();
        OVERLAY_CHECK(KwOverlay::Detail::LastBadges() == std::vector<std::string>{"Loading shader cache 25%"});
        KwOverlay::SetBackgroundLoading(0, 0);
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
}

TEST(OverlayStatus, LoadingScreenPerformanceLineAndARacingTotal) {
    OnDevice([] {
        Device device;
        device.Init();
        KwOverlay::SetLoading(true, 0, 0);
        device.Frame();
        KwOverlay::Detail::LoadingLook look = KwOverlay::Detail::LastLoading();
        OVERLAY_CHECK(look.heading == "Preparing graphics..." && look.bar.empty());
        KwOverlay::SetLoading(true, 40, 200);
        device.Frame();
        look = KwOverlay::Detail::LastLoading();
        OVERLAY_CHECK(look.heading == "Loading shader cache..." && look.bar == "40 / 200 (20%)");
        OVERLAY_CHECK(std::fabs(look.fraction - 0.2f) < 1e-6f);
        KwOverlay::SetLoading(false, 0, 0);

        KwSettings::Values.show_fps = true;
        KwSettings::Values.overlay_items = 0;
        OVERLAY_CHECK(KwOverlay::Visible());
        device.Frame();
        const ImGuiWindow* fps = ImGui::FindWindowByName("##fps");
        OVERLAY_CHECK(!fps || !fps->Active);
        KwSettings::Values.overlay_items = 3;
        device.Frame();
        device.Frame();
        fps = ImGui::FindWindowByName("##fps");
        OVERLAY_CHECK(fps && fps->Active && fps->Pos.x > 320.0f && fps->Pos.y < 20.0f);
        KwSettings::Values.show_fps = false;

        // The background total goes to 0 and back while frames draw.
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            while (!stop.load()) {
                KwOverlay::SetBackgroundLoading(1, 2);
                KwOverlay::SetBackgroundLoading(0, 0);
            }
        });
        for (int i = 0; i < 60; ++i) {
            device.Frame();
        }
        stop = true;
        flipper.join();
    });
}

TEST(OverlayMenu, TabKeys) {
    OnDevice([] {
        Device device;
        device.Init();
        KwSettings::Values.menu_tab = 4;
        OpenMenu(device);
        const auto press = [&](SDL_Keycode key) {
            OVERLAY_CHECK(HandleEvent(Key(key)));
            device.Frame();
            OVERLAY_CHECK(HandleEvent(Key(key, false)));
            device.Frame();
        };
        press(SDLK_E);
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 0);
        press(SDLK_Q);
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 4);
        KwSettings::Values.menu_tab = 9;
        press(SDLK_Q);
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 3);
        // While ImGui wants text, E and Q are letters.
        ImGui::GetCurrentContext()->WantTextInputNextFrame = 1;
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E)));
        device.Frame();
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 3);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E, false)));
        device.Frame();
        // A tab clicked with the mouse.
        Click(device, LastMenuFrame().tabs[1].box);
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 1);
    });
}

TEST(OverlayMenu, FiveTabsDrawnByTheTestHook) {
    OnDevice([] {
        setenv("KW_MENU_AT", "1", 1);
        KwLoadStatus::SetClock(TestClock);
        KwSettings::Values.cheats_found = 5;
        KwSettings::Values.discord_state = 9;
        KwSettings::Values.fps_limit = 90;
        KwSettings::Values.rcas = true;
        KwSettings::Values.present_sharpening = false;
        KwSettings::Values.present_source_width = 1920;
        KwSettings::Values.present_source_height = 1080;
        KwSettings::Values.present_frame_width = 1280;
        KwSettings::Values.present_frame_height = 720;
        Device device;
        device.Init();
        KwOverlay::Visible();
        for (int tab = 0; tab < 5; ++tab) {
            clock_ns += tab == 0 ? 1'000'000'000 : 4'000'000'000;
            device.Frame();
            device.Frame();
            OVERLAY_CHECK(KwSettings::Values.menu_tab == tab);
            const MenuFrame frame = LastMenuFrame();
            if (tab == 0) {
                const MenuFrame::Row* rcas = RowOf(frame, "Sharpening (RCAS)");
                const MenuFrame::Row* strength = RowOf(frame, "Sharpening strength");
                OVERLAY_CHECK(rcas && rcas->disabled && strength && strength->disabled);
                OVERLAY_CHECK(frame.sharpening_hint == "No effect: the game's image is larger than the window.");
                OVERLAY_CHECK(RowOf(frame, "Game image")->shown == "1920 x 1080");
            } else if (tab == 1) {
                OVERLAY_CHECK(RowOf(frame, "Frame rate limit")->shown == "30");
                OVERLAY_CHECK(RowOf(frame, "Effective limit")->shown == "60 FPS (engine frame rate)");
                OVERLAY_CHECK(RowOf(frame, "Render resolution")->shown == "Native · 1920 × 1080 · 16:9");
            } else if (tab == 4) {
                OVERLAY_CHECK(RowOf(frame, "Infinite zorvic breath")->disabled);
                OVERLAY_CHECK(!RowOf(frame, "No damage")->disabled);
                OVERLAY_CHECK(Shows(frame.lines, "Some are unavailable: game version or code signature mismatch."));
                // Presence state 9 has no line under the Discord heading.
                OVERLAY_CHECK(!frame.lines.empty() && frame.lines.back() == "DISCORD");
            }
        }
    });
}

TEST(OverlayMenu, RestartLineAndApplyAndRestart) {
    for (const bool defined : {false, true}) {
        kwtest::TempDir dir;
        const std::string config = dir.file("kilnward.ini");
        const kwtest::Result r = OnDevice([&] {
            setenv("KW_CONFIG", config.c_str(), 1);
            if (defined) {
                setenv("KW_RESTART_COMMAND", "", 1);
            } else {
                unsetenv("KW_RESTART_COMMAND");
            }
            Device device;
            device.Init();
            OpenMenu(device);
            OVERLAY_CHECK(LastMenuFrame().restart_line.empty());
            KwSettings::Values.glyph_style = 2;
            device.Frame();
            OVERLAY_CHECK(LastMenuFrame().restart_line.empty());
            KwSettings::Values.anisotropy = 16;
            device.Frame();
            OVERLAY_CHECK(LastMenuFrame().restart_line == "1 change needs a restart (unsaved progress is lost).");
            KwSettings::Values.stale_readback = !KwSettings::Values.stale_readback_at_start;
            device.Frame();
            OVERLAY_CHECK(LastMenuFrame().restart_line == "2 changes need a restart (unsaved progress is lost).");
            KwSettings::Values.stale_readback = KwSettings::Values.stale_readback_at_start.get();
            KwSettings::Values.anisotropy = 0;
            device.Frame();
            OVERLAY_CHECK(LastMenuFrame().restart_line.empty());
            KwSettings::Values.anisotropy = 16;
            device.Frame();
            device.Frame();
            const MenuFrame frame = LastMenuFrame();
            const MenuFrame::Button* apply = ButtonOf(frame, "Apply and restart");
            OVERLAY_CHECK(apply && apply->enabled == defined);
            Click(device, apply->box);
            // Without the variable the button does nothing.
            OVERLAY_CHECK(!defined);
            std::printf("no restart\n");
        });
        const std::vector<std::string> lines = kwtest::lines_of(r.out);
        EXPECT_EQ(Shows(lines, FakeRuntime::kRestartLine), defined) << r.out;
        EXPECT_EQ(Shows(lines, "no restart"), !defined) << r.out;
        struct stat st{};
        ASSERT_EQ(stat(config.c_str(), &st) == 0, defined);
        if (defined) {
            std::ifstream in(config);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("restart_unconfirmed=1"), std::string::npos) << text;
            EXPECT_NE(text.find("anisotropy=16"), std::string::npos) << text;
        }
    }
}

// A child's output without the device's own lines.
std::vector<std::string> WithoutDeviceLines(const std::string& out) {
    std::vector<std::string> kept;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (!line.starts_with("GPU")) {
            kept.push_back(line);
        }
    }
    return kept;
}

TEST(OverlayMenu, ConfirmsTheRestartAfter600Frames) {
    kwtest::TempDir dir;
    const kwtest::Result r = OnDevice([&] {
        setenv("KW_CONFIG", dir.file("kilnward.ini").c_str(), 1);
        Device device;
        device.Init();
        KwSettings::Values.restart_unconfirmed = true;
        KwOverlay::SetLoading(true, 0, 0);
        for (int i = 0; i < 100; ++i) {
            device.Frame();
        }
        KwOverlay::SetLoading(false, 0, 0);
        const vk::CommandBuffer unused{};
        for (int i = 0; i < 599; ++i) {
            KwOverlay::Render(unused, {}, device.target.extent);
        }
        OVERLAY_CHECK(KwSettings::Values.restart_unconfirmed);
        for (int i = 0; i < 700; ++i) {
            KwOverlay::Render(unused, {}, device.target.extent);
        }
        OVERLAY_CHECK(!KwSettings::Values.restart_unconfirmed);
    });
    EXPECT_EQ(WithoutDeviceLines(r.out), (std::vector<std::string>{"Overlay: menu ready (Insert or R3+L2)",
                                                                  "Settings: graphics options confirmed after restart"}));
}

TEST(OverlayMenu, SavesOnlyAfterAChangeAndQuits) {
    kwtest::TempDir dir;
    const std::string config = dir.file("kilnward.ini");
    OnDevice([&] {
        setenv("KW_CONFIG", config.c_str(), 1);
        OVERLAY_CHECK(SDL_Init(SDL_INIT_EVENTS));
        Device device;
        device.Init();
        struct stat st{};
        OpenMenu(device);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(stat(config.c_str(), &st) != 0);
        OpenMenu(device);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E)));
        device.Frame();
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E, false)));
        device.Frame();
        Click(device, ButtonOf(LastMenuFrame(), "Close")->box);
        OVERLAY_CHECK(!KwOverlay::Detail::state().menu_open);
        OVERLAY_CHECK(stat(config.c_str(), &st) == 0);
        OVERLAY_CHECK(std::remove(config.c_str()) == 0);

        // Quit asks first; Quit then saves and asks the window to end.
        OpenMenu(device);
        Click(device, ButtonOf(LastMenuFrame(), "Quit to desktop")->box);
        OVERLAY_CHECK(ButtonOf(LastMenuFrame(), "Cancel") != nullptr);
        Click(device, ButtonOf(LastMenuFrame(), "Cancel")->box);
        OVERLAY_CHECK(ButtonOf(LastMenuFrame(), "Quit") == nullptr);
        Click(device, ButtonOf(LastMenuFrame(), "Quit to desktop")->box);
        Click(device, ButtonOf(LastMenuFrame(), "Quit")->box);
        bool quit = false;
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            quit |= event.type == SDL_EVENT_QUIT;
        }
        OVERLAY_CHECK(quit);
        OVERLAY_CHECK(stat(config.c_str(), &st) == 0);
    });
}

} // namespace
