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
#include "overlay_picture.h"

namespace {

using namespace overlay_test;
using KwOverlay::HandleEvent;

// Matches a whole entry only, so "Compiled 4" would not find "Compiled 4 new shaders". Unlike
// Drawn::Shows it never joins neighbouring entries.
bool Shows(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The texts of the shader badges the last frame drew.
std::vector<std::string> Badges() {
    // Grouped by badge in the order of the names below, not in drawing order. A badge that the
    // last frame did not draw adds nothing.
    std::vector<std::string> texts;
    for (const char* badge : {"##shader_prefetch", "##shader_compiles", "##background_loading"}) {
        for (std::string& text : DrawnBy(badge).Texts()) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

// Frames until the overlay's picture is whole: an auto-sized window whose
// text grew is measured in the frame that shows the new text and drawn to
// its new size in the next, which the overlay asks for.
void Whole(Device& device) {
    // At most five frames in all. The bound keeps a scenario from hanging on an overlay that asks
    // for a redraw without end; reaching it is not itself a failure.
    device.Frame();
    for (int i = 0; i < 4 && KwOverlay::NeedsRedraw(); ++i) {
        device.Frame();
    }
}

// The menu as the last frame drew it (its window and its body).
Drawn Menu() { return DrawnBy("##menu"); }

// The menu's line of changes that need a restart; empty without one.
std::string RestartLine() {
    // "need" also matches inside "needs", so both the singular line (1 change needs) and the
    // plural one (2 changes need) are found.
    for (const std::string& text : Menu().Texts()) {
        if (text.find("need") != std::string::npos && text.find("a restart") != std::string::npos) {
            return text;
        }
    }
    return "";
}

// The mouse moved to the point, one event and a frame.
void Hover(Device& device, ImVec2 at) {
    SDL_Event move{};
    move.type = SDL_EVENT_MOUSE_MOTION;
    move.motion.x = at.x;
    move.motion.y = at.y;
    // The event has to be taken by the overlay: a false return ends the child with status 1.
    OVERLAY_CHECK(HandleEvent(move));
    device.Frame();
}

// A left click in the middle of what reads `text` (a button's or a tab's
// label), one event a frame. A button acts in the frame of the release, so
// one more frame shows its effect.
void Click(Device& device, const std::string& text) {
    // The label is looked up in the last drawn frame, so the menu must have been drawn with it
    // before the call. The copy has to stay alive because target points into it. Find compares the
    // whole text, which is why "Quit" does not hit "Quit to desktop".
    const Drawn menu = Menu();
    const DrawnText* target = menu.Find(text);
    OVERLAY_CHECK(target != nullptr);
    SDL_Event move{};
    move.type = SDL_EVENT_MOUSE_MOTION;
    move.motion.x = target->Centre().x;
    move.motion.y = target->Centre().y;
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

// Sends the key press without its release. The frames after it matter to the callers, since Menu()
// and Click read only what the last frame drew.
void OpenMenu(Device& device) {
    OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
    device.Frame();
    device.Frame();
}

// Time moves only where the test adds to clock_ns, so each time limit is hit exactly. The scenario
// runs in a forked child, so the variable, the clock and the settings it changes do not reach
// other tests.
TEST(OverlayBadges, ReadAndCompileBadges) {
    OnDevice([] {
        setenv("KW_SHADER_NOTES", "1", 1);
        KwLoadStatus::SetClock(TestClock);
        Device device;
        device.Init();
        // A total of 0 means there is nothing to read, and no badge appears.
        KwOverlay::SetShaderPrefetch(0, 0);
        OVERLAY_CHECK(!KwOverlay::Visible());
        KwOverlay::SetShaderPrefetch(5, 5);
        Whole(device);
        OVERLAY_CHECK(Shows(Badges(), "Shader cache ready (5)"));
        // The finished badge lasts less than two seconds: still visible at 1.999 s, gone at
        // exactly 2.000 s after one more millisecond.
        clock_ns += 1'999'000'000;
        OVERLAY_CHECK(KwOverlay::Visible());
        clock_ns += 1'000'000;
        OVERLAY_CHECK(!KwOverlay::Visible());
        // An unfinished read has no time limit: after a further 60 s, 3 of 10 still shows as 30%.
        // Only reaching the total, as the next call does, starts the two seconds.
        KwOverlay::SetShaderPrefetch(3, 10);
        clock_ns += 60'000'000'000;
        Whole(device);
        OVERLAY_CHECK(Shows(Badges(), "Reading shader cache 30% (3/10)"));
        KwOverlay::SetShaderPrefetch(10, 10);
        clock_ns += 2'000'000'000;
        OVERLAY_CHECK(!KwOverlay::Visible());

        // Two reports one second apart are summed in one badge, 3 + 3 = 6.
        KwOverlay::NoteShaderCompiles(0, 3);
        clock_ns += 1'000'000'000;
        KwOverlay::NoteShaderCompiles(0, 3);
        Whole(device);
        OVERLAY_CHECK(Shows(Badges(), "Compiled 6 new shaders"));
        // After a pause of five seconds the sum starts afresh, so the badge reads 4 and not 10.
        clock_ns += 5'000'000'000;
        KwOverlay::NoteShaderCompiles(0, 4);
        Whole(device);
        OVERLAY_CHECK(Shows(Badges(), "Compiled 4 new shaders"));
        // Shaders still pending take the place of the finished count, even though no time has
        // passed since the 4 were reported.
        KwOverlay::NoteShaderCompiles(2, 0);
        Whole(device);
        OVERLAY_CHECK(Shows(Badges(), "Compiling shaders (2 left)"));
        // With nothing pending and three seconds gone, the earlier 4 is dropped: one more compile
        // reads as 1, with the singular noun, not as 5.
        KwOverlay::NoteShaderCompiles(0, 0);
        clock_ns += 3'000'000'000;
        KwOverlay::NoteShaderCompiles(0, 1);
        Whole(device);
        OVERLAY_CHECK(Shows(Badges(), "Compiled 1 new shader"));
    });
}

// The whole list of badges is compared, so the test fails if the prefetch or compile badge turns
// up beside the background one. The share is 1 of 4, 25%.
TEST(OverlayBadges, WithoutShaderNotesOnlyTheBackgroundBadge) {
    OnDevice([] {
        unsetenv("KW_SHADER_NOTES");
        Device device;
        device.Init();
        KwOverlay::SetShaderPrefetch(3, 10);
        KwOverlay::NoteShaderCompiles(4, 1);
        OVERLAY_CHECK(!KwOverlay::Visible());
        KwOverlay::SetBackgroundLoading(1, 4);
        Whole(device);
        OVERLAY_CHECK(Badges() == std::vector<std::string>{"Loading shader cache 25%"});
        // A total of 0 takes the background badge away at once, with no closing message to wait
        // out.
        KwOverlay::SetBackgroundLoading(0, 0);
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
}

TEST(OverlayStatus, LoadingScreenPerformanceLineAndARacingTotal) {
    OnDevice([] {
        Device device;
        device.Init();
        // Loading with a total of 0 has no progress to show, so the screen has the preparing text
        // in place of a count.
        KwOverlay::SetLoading(true, 0, 0);
        Whole(device);
        Drawn loading = DrawnBy("##loading");
        const std::vector<std::string> preparing{"Preparing graphics...", "The first start after an update takes longer."};
        OVERLAY_CHECK(loading.Texts() == preparing);
        // 40 of 200 is 20%, which is checked twice: in the text, and below in the width of the
        // bar.
        KwOverlay::SetLoading(true, 40, 200);
        Whole(device);
        loading = DrawnBy("##loading");
        const std::vector<std::string> progress{"Loading shader cache...", "40 / 200 (20%)",
                                                "The first start after an update takes longer."};
        OVERLAY_CHECK(loading.Texts() == progress);
        // The bar's fill over its frame, each a shape of its style colour.
        const DrawnShape* frame = nullptr;
        // Both pointers go into loading.shapes, so loading must not be assigned again while they
        // are in use. A shape that was not drawn leaves its pointer null, and the check after the
        // loop ends the child before anything reads through it.
        const DrawnShape* fill = nullptr;
        for (const DrawnShape& shape : loading.shapes) {
            if (shape.colour == ImGui::GetColorU32(ImGuiCol_FrameBg)) {
                frame = &shape;
            } else if (shape.colour == ImGui::GetColorU32(ImGuiCol_PlotHistogram)) {
                fill = &shape;
            }
        }
        OVERLAY_CHECK(frame && fill && std::fabs(fill->Left() - frame->Left()) < 0.5f);
        // The widths are measured between the opaque part and the anti-aliased fringe, hence a
        // tolerance of 0.01 around 0.2 and not an exact comparison.
        OVERLAY_CHECK(std::fabs(fill->Width() / frame->Width() - 0.2f) < 0.01f);
        KwOverlay::SetLoading(false, 0, 0);

        KwSettings::Values.show_fps = true;
        // With no items chosen the overlay still counts as visible, but the line's window must not
        // be drawn. ImGui keeps windows it has once made, so the window may be missing or merely
        // inactive.
        KwSettings::Values.overlay_items = 0;
        OVERLAY_CHECK(KwOverlay::Visible());
        device.Frame();
        const ImGuiWindow* fps = ImGui::FindWindowByName("##fps");
        OVERLAY_CHECK(!fps || !fps->Active);
        KwSettings::Values.overlay_items = 3;
        device.Frame();
        device.Frame();
        fps = ImGui::FindWindowByName("##fps");
        // The target is 640 pixels wide, so an x beyond 320 puts the line in the right half, and a
        // y below 20 puts it at the top.
        OVERLAY_CHECK(fps && fps->Active && fps->Pos.x > 320.0f && fps->Pos.y < 20.0f);
        KwSettings::Values.show_fps = false;

        // The background total goes to 0 and back while frames draw.
        std::atomic<bool> stop{false};
        // The frames below run against this thread, so either pair of values can be in place
        // whenever the overlay reads them. No picture is checked: the scenario passes if the child
        // survives and the layer stays silent.
        std::thread flipper([&] {
            while (!stop.load()) {
                KwOverlay::SetBackgroundLoading(1, 2);
                KwOverlay::SetBackgroundLoading(0, 0);
            }
        });
        for (int i = 0; i < 60; ++i) {
            device.Frame();
        }
        // Set before the join, which would otherwise wait for ever. The thread uses stop by
        // reference, so it has to end before this scope does.
        stop = true;
        flipper.join();
    });
}

TEST(OverlayMenu, TabKeys) {
    OnDevice([] {
        Device device;
        device.Init();
        // Tabs are numbered 0 to 4. Starting on the last one makes E wrap to 0, and Q then wraps
        // back to 4.
        KwSettings::Values.menu_tab = 4;
        OpenMenu(device);
        // The release is sent too, each event with its own frame, so that the next press of the
        // same key counts as a new one.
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
        // A stored tab out of range must still lead to a real one. Whether 9 is cut to 4 or
        // wrapped by five to 4, one step left gives 3.
        KwSettings::Values.menu_tab = 9;
        press(SDLK_Q);
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 3);
        // While ImGui wants text, E and Q are letters.
        ImGui::GetCurrentContext()->WantTextInputNextFrame = 1;
        // The overlay still takes the event, so the check on HandleEvent holds, but the tab must
        // stay at 3.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E)));
        device.Frame();
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 3);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E, false)));
        device.Frame();
        // A tab clicked with the mouse.
        Click(device, "PERFORMANCE");
        OVERLAY_CHECK(KwSettings::Values.menu_tab == 1);
    });
}

// The menu's scrolling body, or null.
const ImGuiWindow* MenuBody() {
    // ImGui builds a child window's name from its parent's name, its own and an id, so only the
    // beginning is compared. Windows stay in this list after they stop being drawn, hence the test
    // of Active.
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(window->Name).starts_with("##menu/##body") && window->Active) {
            return window;
        }
    }
    return nullptr;
}

// The value beside a row's label (the shown text, a combo's choice).
std::string ValueOf(const Drawn& menu, const std::string& label) {
    // Empty when the label is missing or nothing stands right of it, so a comparison with an
    // expected value fails and does not crash.
    const DrawnText* value = menu.RightOf(label);
    return value ? value->text : "";
}

// A row's label drawn dimmer than another's: its row is disabled.
bool Dimmer(const Drawn& menu, const std::string& label, const std::string& than) {
    const DrawnText* a = menu.Find(label);
    const DrawnText* b = menu.Find(than);
    // True only when both labels were drawn and the first has strictly less alpha; a missing label
    // gives false.
    return a && b && a->Alpha() < b->Alpha();
}

// The control beside a row's label: the nearest shape right of it on its line.
const DrawnShape* ControlOf(const Drawn& menu, const std::string& label) {
    // The result points into menu.shapes, so the caller must keep menu alive. A shape counts as on
    // the line when its middle is less than one text height from the label's. Null if the label or
    // such a shape is missing.
    const DrawnText* text = menu.Find(label);
    const DrawnShape* best = nullptr;
    for (const DrawnShape& shape : menu.shapes) {
        const float middle = shape.Top() + shape.Height() / 2.0f;
        if (text && shape.Left() > text->max.x && std::fabs(middle - text->Centre().y) < text->max.y - text->min.y &&
            (!best || shape.Left() < best->Left())) {
            best = &shape;
        }
    }
    return best;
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
        // The game's image, 1920 x 1080, is set larger than the frame, 1280 x 720. That is the
        // case in which sharpening has no effect, so its rows are dimmed and the hint on tab 0
        // appears.
        KwSettings::Values.present_source_width = 1920;
        KwSettings::Values.present_source_height = 1080;
        KwSettings::Values.present_frame_width = 1280;
        KwSettings::Values.present_frame_height = 720;
        // A window the whole of the tabs read here fits in: all their rows
        // are drawn.
        Device device(vk::Format::eB8G8R8A8Unorm, {1920, 1080});
        device.Init();
        KwOverlay::Visible();
        for (int tab = 0; tab < 5; ++tab) {
            // The hook steps through the tabs by the clock: tab 0 is expected one second in and
            // each later tab four seconds after the one before, so at 1, 5, 9, 13 and 17 s.
            clock_ns += tab == 0 ? 1'000'000'000 : 4'000'000'000;
            device.Frame();
            device.Frame();
            OVERLAY_CHECK(KwSettings::Values.menu_tab == tab);
            const ImGuiWindow* body = MenuBody();
            OVERLAY_CHECK(body != nullptr);
            // Only tabs 0, 1 and 4 have their rows read, so only they must fit without scrolling.
            // A row scrolled out of view might not be drawn, and the lookups below would miss it.
            const bool read = tab == 0 || tab == 1 || tab == 4;
            OVERLAY_CHECK(!read || body->ScrollMax.y == 0.0f);
            const Drawn menu = Menu();
            if (tab == 0) {
                OVERLAY_CHECK(Dimmer(menu, "Sharpening (RCAS)", "VSync"));
                OVERLAY_CHECK(Dimmer(menu, "Sharpening strength", "VSync"));
                OVERLAY_CHECK(ValueOf(menu, "Game image") == "1920 x 1080");
                // The disabled switch's hint, shown while it is pointed at.
                const DrawnShape* rcas = ControlOf(menu, "Sharpening (RCAS)");
                OVERLAY_CHECK(rcas != nullptr);
                // rcas points into menu, a copy of the earlier frame, so it stays valid while
                // Hover draws a new one. Hover leaves the clock alone, so the hook stays on this
                // tab.
                Hover(device, ImVec2(rcas->Left() + rcas->Width() / 2.0f, rcas->Top() + rcas->Height() / 2.0f));
                // The hint may be wrapped over several lines; Drawn::Shows joins them with spaces
                // before comparing.
                OVERLAY_CHECK(Menu().Shows("No effect: the game's image is larger than the window."));
            } else if (tab == 1) {
                OVERLAY_CHECK(ValueOf(menu, "Frame rate limit") == "30");
                OVERLAY_CHECK(ValueOf(menu, "Effective limit") == "60 FPS (engine frame rate)");
                // The middle dots and multiplication signs are compared as UTF-8 bytes, so this
                // row differs from the plain "x" in "Game image" on tab 0.
                OVERLAY_CHECK(ValueOf(menu, "Render resolution") == "Native · 1920 × 1080 · 16:9");
            } else if (tab == 4) {
                OVERLAY_CHECK(Dimmer(menu, "Infinite zorvic breath", "No damage"));
                OVERLAY_CHECK(!Dimmer(menu, "No damage", "Japanese voices"));
                OVERLAY_CHECK(menu.Shows("Some are unavailable: game version or code signature mismatch."));
                // Presence state 9 has no line under the Discord heading:
                // its one row is the last thing the body draws.
                const Drawn drawn_body = DrawnBy(body->Name);
                // The body's full name leaves out the texts of the menu window around it, so the
                // last text is the last row of the tab.
                OVERLAY_CHECK(!drawn_body.texts.empty() && drawn_body.texts.back().text == "Discord status");
                OVERLAY_CHECK(drawn_body.Find("DISCORD") != nullptr);
            }
        }
    });
}

// The two rounds differ only in whether the restart variable exists. The directory is made in the
// parent, so the settings file can still be examined after the child has ended.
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
            OVERLAY_CHECK(RestartLine().empty());
            // Not every setting counts: a new glyph style leaves the restart line empty.
            KwSettings::Values.glyph_style = 2;
            device.Frame();
            OVERLAY_CHECK(RestartLine().empty());
            KwSettings::Values.anisotropy = 16;
            device.Frame();
            OVERLAY_CHECK(RestartLine() == "1 change needs a restart (unsaved progress is lost).");
            // Counted against the value in force at the start, so this is a second change beside
            // the anisotropy.
            KwSettings::Values.stale_readback = !KwSettings::Values.stale_readback_at_start;
            device.Frame();
            OVERLAY_CHECK(RestartLine() == "2 changes need a restart (unsaved progress is lost).");
            // Putting both values back empties the line: it counts settings that differ from the
            // start, not edits made.
            KwSettings::Values.stale_readback = KwSettings::Values.stale_readback_at_start.get();
            KwSettings::Values.anisotropy = 0;
            device.Frame();
            OVERLAY_CHECK(RestartLine().empty());
            KwSettings::Values.anisotropy = 16;
            device.Frame();
            device.Frame();
            const Drawn menu = Menu();
            const DrawnText* apply = menu.Find("Apply and restart");
            const DrawnText* quit = menu.Find("Quit to desktop");
            // The quit button serves as the measure of an enabled label. Equal alpha means that
            // applying is possible, which must be so exactly when the variable is defined.
            OVERLAY_CHECK(apply && quit && (apply->Alpha() == quit->Alpha()) == defined);
            // When the variable is defined this call must not return, because the restart ends the
            // scenario inside it. Coming back would fail the next check.
            Click(device, "Apply and restart");
            // Without the variable the button does nothing.
            OVERLAY_CHECK(!defined);
            std::printf("no restart\n");
        });
        const std::vector<std::string> lines = kwtest::lines_of(r.out);
        // Exactly one of the two lines is expected in each round: the restart's own line when the
        // variable is defined, otherwise the one printed after the click.
        EXPECT_EQ(Shows(lines, FakeRuntime::kRestartLine), defined) << r.out;
        EXPECT_EQ(Shows(lines, "no restart"), !defined) << r.out;
        struct stat st{};
        // The file exists only if the restart saved the settings; without a restart the menu stays
        // open and nothing is written.
        ASSERT_EQ(stat(config.c_str(), &st) == 0, defined);
        if (defined) {
            std::ifstream in(config);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The flag is saved with the new values, so that the next start knows they still have
            // to prove themselves; the scenario with 600 frames covers how it is cleared.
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
        // Frames under the loading screen must not count. If these 100 did, the 599 that follow
        // would pass 600 and the flag would already be cleared at the first check.
        KwOverlay::SetLoading(true, 0, 0);
        for (int i = 0; i < 100; ++i) {
            device.Frame();
        }
        KwOverlay::SetLoading(false, 0, 0);
        // A null command buffer and view will do only because nothing is visible by now, so there
        // is nothing to record; a drawn frame would need real ones.
        const vk::CommandBuffer unused{};
        for (int i = 0; i < 599; ++i) {
            KwOverlay::Render(unused, {}, device.target.extent);
        }
        OVERLAY_CHECK(KwSettings::Values.restart_unconfirmed);
        // Runs well past the limit. The exact comparison of the output below then also shows that
        // the confirmation is printed once and not on each later frame.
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
        // The event queue is needed by the end of the scenario, where the quit request is read
        // back from it.
        OVERLAY_CHECK(SDL_Init(SDL_INIT_EVENTS));
        Device device;
        device.Init();
        struct stat st{};
        OpenMenu(device);
        // Opened and closed with nothing changed, so no settings file may appear.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(stat(config.c_str(), &st) != 0);
        OpenMenu(device);
        // Changing the tab changes a stored setting, which is enough for closing the menu to save.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E)));
        device.Frame();
        OVERLAY_CHECK(HandleEvent(Key(SDLK_E, false)));
        device.Frame();
        Click(device, "Close");
        OVERLAY_CHECK(!KwOverlay::Detail::state().menu_open);
        OVERLAY_CHECK(stat(config.c_str(), &st) == 0);
        // Removed so that the file found at the end can only come from quitting.
        OVERLAY_CHECK(std::remove(config.c_str()) == 0);

        // Quit asks first; Quit then saves and asks the window to end.
        OpenMenu(device);
        Click(device, "Quit to desktop");
        OVERLAY_CHECK(Menu().Find("Cancel") != nullptr);
        Click(device, "Cancel");
        // Find wants the whole text, so the "Quit to desktop" button, still on the menu, does not
        // count as the dialog's "Quit".
        OVERLAY_CHECK(Menu().Find("Quit") == nullptr);
        Click(device, "Quit to desktop");
        Click(device, "Quit");
        bool quit = false;
        SDL_Event event;
        // Empties the whole queue, since other events may stand before or after the quit request.
        while (SDL_PollEvent(&event)) {
            quit |= event.type == SDL_EVENT_QUIT;
        }
        OVERLAY_CHECK(quit);
        OVERLAY_CHECK(stat(config.c_str(), &st) == 0);
    });
}

} // namespace
