// The overlay core on lavapipe: initialisation, the routing of synthetic SDL
// events, notices, the menu's test hook, and frames drawn into an image
// whose pixels are read back. Every scenario runs in its own process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

#include "kw_settings.h"
#include "kwgpu.h"
#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_renderer.h"
#include "overlay_harness.h"
#include "video_core_hooks.h"

namespace {

using namespace overlay_test;
using KwOverlay::HandleEvent;

constexpr const char* kReady = "Overlay: menu ready (Insert or R3+L2)";

// The overlay's own lines of a child's output (the device prints its own).
std::vector<std::string> OverlayLines(const std::string& out) {
    std::vector<std::string> found;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with("Overlay: ")) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(OverlayInit, OnceAndForAll) {
    const kwtest::Result r = OnDevice([] {
        Device device;
        OVERLAY_CHECK(!KwOverlay::Visible());
        device.Init();
        device.Init();
        OVERLAY_CHECK(KwOverlay::Ready());
        OVERLAY_CHECK(!KwOverlay::Visible());
        // Nothing shown: the frame records nothing and keeps the picture.
        device.Frame({0.25f, 0.5f, 0.75f, 1.0f});
        OVERLAY_CHECK(recorded_frames == 0);
        OVERLAY_CHECK(device.target.At(320, 180) == (Pixel{{191, 128, 64, 255}}));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
        OVERLAY_CHECK(KwOverlay::Visible());
    });
    EXPECT_EQ(OverlayLines(r.out), std::vector<std::string>{kReady});
}

TEST(OverlayInit, AFailedRendererLeavesTheOverlayOff) {
    const kwtest::Result r = OnDevice([] {
        Device device;
        refuse_renderer_start = true;
        device.Init();
        OVERLAY_CHECK(!KwOverlay::Visible());
        OVERLAY_CHECK(!KwOverlay::Ready());
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_INSERT)));
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_F9)));
        device.Init();
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
    EXPECT_EQ(OverlayLines(r.out), std::vector<std::string>{"Overlay: ImGui Vulkan backend init failed"});
}

// zh_CN without a usable CJK font: the line, and English stays; with the
// system's font the texts turn Chinese and the menu draws with every baked
// size merged.
TEST(OverlayInit, ChineseWithAFontEnglishWithout) {
    for (const bool font : {false, true}) {
        if (font && KwUi::FindChineseFont().path.empty()) {
            GTEST_SKIP() << "no CJK font among the candidates (the environment installs fonts-wqy-microhei)";
        }
        SCOPED_TRACE(font ? "with the font" : "without a font");
        const kwtest::Result r = OnDevice([font] {
            setenv("KW_UI_LANGUAGE", "zh_CN", 1);
            if (!font) {
                overlay_test::no_cjk_font = true;
            }
            Device device;
            device.Init();
            OVERLAY_CHECK(std::strcmp(KwUi::Tr("Close"), font ? "关闭" : "Close") == 0);
            OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
            device.Frame();
            device.Frame();
            OVERLAY_CHECK(recorded_frames == 2);
        });
        std::vector<std::string> expected{kReady};
        if (!font) {
            expected.insert(expected.begin(), "Overlay: no usable system CJK font; keeping English menu text");
        }
        EXPECT_EQ(OverlayLines(r.out), expected);
    }
}

TEST(OverlayInput, KeysBeforeAndAfterInit) {
    OnDevice([] {
        // Before Init nothing is taken: the hotkeys reach the game.
        for (const SDL_Keycode key : {SDLK_F9, SDLK_F12, SDLK_INSERT, SDLK_F8}) {
            OVERLAY_CHECK(!HandleEvent(Key(key)));
        }
        OVERLAY_CHECK(VideoCore::ConsumeGameOnlyScreenshotRequests() == 0);
        Device device;
        device.Init();
        const auto menu = [] { return KwOverlay::Detail::state().menu_open.load(); };

        // Insert held: the repeats do not toggle again.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT, true, true)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT, true, true)));
        OVERLAY_CHECK(menu());
        OVERLAY_CHECK(KwOverlay::CapturesInput());
        // With the menu open the hotkeys still act and every key is taken.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F12)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F12, false)));
        OVERLAY_CHECK(VideoCore::ConsumeGameOnlyScreenshotRequests() == 1);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F9)));
        OVERLAY_CHECK(KwOverlay::Detail::state().notice_text ==
                      "Engine frame rate: 60 FPS only (no frame rate patch for this game build)");
        for (const SDL_Keycode key : {SDLK_A, SDLK_F8, SDLK_F11, SDLK_DOWN}) {
            OVERLAY_CHECK(HandleEvent(Key(key)));
            OVERLAY_CHECK(HandleEvent(Key(key, false)));
        }
        OVERLAY_CHECK(HandleEvent(Mouse(SDL_EVENT_MOUSE_MOTION)));
        OVERLAY_CHECK(HandleEvent(Mouse(SDL_EVENT_MOUSE_BUTTON_DOWN)));
        OVERLAY_CHECK(HandleEvent(Mouse(SDL_EVENT_MOUSE_WHEEL)));
        SDL_Event text{};
        text.type = SDL_EVENT_TEXT_INPUT;
        text.text.text = "q";
        OVERLAY_CHECK(HandleEvent(text));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(!menu());
        OVERLAY_CHECK(!KwOverlay::CapturesInput());

        // Closed: the game has its keys, mouse and text.
        for (const SDL_Keycode key : {SDLK_A, SDLK_ESCAPE, SDLK_DOWN, SDLK_F11}) {
            OVERLAY_CHECK(!HandleEvent(Key(key)));
        }
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_F8)));
        OVERLAY_CHECK(!HandleEvent(Mouse(SDL_EVENT_MOUSE_MOTION)));
        OVERLAY_CHECK(!HandleEvent(Mouse(SDL_EVENT_MOUSE_BUTTON_DOWN)));
        OVERLAY_CHECK(!HandleEvent(text));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F9)) && HandleEvent(Key(SDLK_F9, false)));
        // Insert toggles back and forth.
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)) && menu());
        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)) && !menu());
    });
}

TEST(OverlayInput, PadCombinations) {
    OnDevice([] {
        Device device;
        device.Init();
        const auto menu = [] { return KwOverlay::Detail::state().menu_open.load(); };
        // R3 held, then L2 past 16000: the menu opens once while both stay.
        OVERLAY_CHECK(!HandleEvent(Button(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
        OVERLAY_CHECK(HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16001)));
        OVERLAY_CHECK(menu());
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 30000)));
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767)));
        OVERLAY_CHECK(menu());
        // Back to 16000 and pulled again: closed.
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16000)));
        OVERLAY_CHECK(HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 20000)));
        OVERLAY_CHECK(!menu());
        OVERLAY_CHECK(!HandleEvent(Button(SDL_GAMEPAD_BUTTON_RIGHT_STICK, false)));
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 0)));
        // L2 first, then R3: the other order toggles as well.
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 20000)));
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
        OVERLAY_CHECK(menu());
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_SOUTH)));
        OVERLAY_CHECK(HandleEvent(Button(SDL_GAMEPAD_BUTTON_RIGHT_STICK, false)));
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 0)));
        OVERLAY_CHECK(!HandleEvent(Button(SDL_GAMEPAD_BUTTON_SOUTH)));
        // R2 past and R3 down without a trophy list: the game has it.
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 20000)));
        OVERLAY_CHECK(!HandleEvent(Button(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
        OVERLAY_CHECK(!menu());
        OVERLAY_CHECK(!HandleEvent(Axis(SDL_GAMEPAD_AXIS_LEFTX, 20000)));
    });
}

TEST(OverlayNotice, EngineRateWithoutAPatch) {
    OnDevice([] {
        Device device;
        device.Init();
        KwLoadStatus::SetClock(TestClock);
        KwOverlay::CycleEngineFps();
        KwOverlay::Detail::State& s = KwOverlay::Detail::state();
        OVERLAY_CHECK(s.notice_text == "Engine frame rate: 60 FPS only (no frame rate patch for this game build)");
        OVERLAY_CHECK(s.notice_expiry_ms == clock_ns / 1'000'000 + 3000);
        OVERLAY_CHECK(KwOverlay::Visible());
        clock_ns += 2'999'000'000;
        OVERLAY_CHECK(KwOverlay::Visible());
        clock_ns += 1'000'000;
        OVERLAY_CHECK(!KwOverlay::Visible());
    });
}

// The notice's window over a cleared image: its pixels at the bottom right,
// every pixel outside its rectangle as it was; the same on a 10-bit image.
TEST(OverlayFrames, NoticeOverAnUntouchedPicture) {
    for (const vk::Format format : {vk::Format::eB8G8R8A8Unorm, vk::Format::eA2B10G10R10UnormPack32}) {
        SCOPED_TRACE(vk::to_string(format));
        OnDevice([format] {
            Device device(format);
            device.Init();
            KwOverlay::ShowNotice("Screenshot saved", 3000);
            // An auto-sized window is measured and drawn in its first frame.
            device.Frame();
            OVERLAY_CHECK(recorded_frames == 1);
            const ImGuiWindow* notice = ImGui::FindWindowByName("##notice");
            OVERLAY_CHECK(notice != nullptr);
            const ImRect rect = notice->Rect();
            OVERLAY_CHECK(rect.Max.x > 600.0f && rect.Max.y > 330.0f && rect.Min.x > 320.0f && rect.Min.y > 180.0f);
            const Pixel cleared = device.target.At(0, 0);
            u64 outside_changed = 0;
            u64 inside_changed = 0;
            for (u32 y = 0; y < device.target.extent.height; ++y) {
                for (u32 x = 0; x < device.target.extent.width; ++x) {
                    const float fx = static_cast<float>(x);
                    const float fy = static_cast<float>(y);
                    const bool inside = fx >= rect.Min.x - 1 && fx <= rect.Max.x && fy >= rect.Min.y - 1 &&
                                        fy <= rect.Max.y;
                    (inside ? inside_changed : outside_changed) += !(device.target.At(x, y) == cleared);
                }
            }
            OVERLAY_CHECK(outside_changed == 0);
            OVERLAY_CHECK(inside_changed > 100);
        });
    }
}

// Pixels of the target that differ from its cleared colour.
u64 Changed(const Device& device) {
    const Pixel cleared = device.target.At(0, 0);
    u64 changed = 0;
    for (u32 y = 0; y < device.target.extent.height; ++y) {
        for (u32 x = 0; x < device.target.extent.width; ++x) {
            changed += !(device.target.At(x, y) == cleared);
        }
    }
    return changed;
}

// The one frame a loading screen or a redraw between the game's flips gets
// shows the window that appeared in it, whichever window that is.
TEST(OverlayFrames, EveryWindowShowsInItsFirstFrame) {
    const struct {
        const char* name;
        void (*show)();
    } windows[] = {
        {"loading screen", [] { KwOverlay::SetLoading(true, 0, 0); }},
        {"loading progress", [] { KwOverlay::SetLoading(true, 40, 200); }},
        {"menu", [] { HandleEvent(Key(SDLK_INSERT)); }},
        {"choice", [] { KwOverlay::BeginChoice("Load which save?", {"Slot 1", "Slot 2"}, {}, 0, "", {}); }},
        {"text entry", [] { KwOverlay::SetTextEntry(true, "Name", "Bro"); }},
        {"notice", [] { KwOverlay::ShowNotice("Screenshot saved", 3000); }},
    };
    for (const auto& window : windows) {
        SCOPED_TRACE(window.name);
        OnDevice([&window] {
            Device device;
            device.Init();
            window.show();
            device.Frame();
            OVERLAY_CHECK(recorded_frames == 1);
            OVERLAY_CHECK(Changed(device) > 200);
        });
    }
}

// What the window lacks: a change shown over two frames (ImGui settles some
// changes in the second), a notice's expiry, the menu's keys; a toast keeps
// asking while it moves; nothing is asked for once the picture is whole.
TEST(OverlayRedraw, TheWindowLacksOnlyWhatChangedSinceItsLastFrame) {
    OnDevice([] {
        KwLoadStatus::SetClock(TestClock);
        Device device;
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
        device.Init();
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
        const auto frames_until_whole = [&device] {
            int frames = 0;
            for (; frames < 10 && KwOverlay::NeedsRedraw(); ++frames) {
                device.Frame();
            }
            return frames;
        };

        KwOverlay::ShowNotice("Screenshot saved", 500);
        OVERLAY_CHECK(frames_until_whole() == 2);
        clock_ns += 400'000'000;
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
        clock_ns += 100'000'000;
        OVERLAY_CHECK(KwOverlay::NeedsRedraw()); // the notice expired
        device.Frame();
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
        OVERLAY_CHECK(Changed(device) == 0);

        OVERLAY_CHECK(HandleEvent(Key(SDLK_INSERT)));
        OVERLAY_CHECK(frames_until_whole() == 2);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_DOWN)));
        OVERLAY_CHECK(frames_until_whole() == 2);
        OVERLAY_CHECK(HandleEvent(Key(SDLK_ESCAPE)));
        OVERLAY_CHECK(KwOverlay::NeedsRedraw());
        OVERLAY_CHECK(frames_until_whole() == 1);

        // Not consumed: the game's key changes nothing of the overlay. A
        // screenshot asks for a picture although nothing is shown.
        OVERLAY_CHECK(!HandleEvent(Key(SDLK_A)));
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
        OVERLAY_CHECK(HandleEvent(Key(SDLK_F12)));
        OVERLAY_CHECK(KwOverlay::NeedsRedraw());
        KwOverlay::NoteFrameWithoutOverlay();
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
        VideoCore::ConsumeGameOnlyScreenshotRequests();

        KwOverlay::SetLoading(true, 0, 10);
        OVERLAY_CHECK(frames_until_whole() == 2);
        KwOverlay::SetLoading(true, 1, 10);
        OVERLAY_CHECK(frames_until_whole() == 2);
        KwOverlay::SetLoading(false, 0, 0);
        OVERLAY_CHECK(frames_until_whole() == 1);

        kwgpu_toast("Saved");
        for (int i = 0; i < 5; ++i) {
            device.Frame();
            OVERLAY_CHECK(KwOverlay::NeedsRedraw());
            clock_ns += 16'000'000;
        }
        clock_ns += 5'000'000'000;
        OVERLAY_CHECK(frames_until_whole() <= 3);
        OVERLAY_CHECK(!KwOverlay::Visible());

        // Frames shown again leave the frame time to the game's frames.
        KwSettings::Get()->show_fps = true;
        device.Frame();
        clock_ns += 20'000'000;
        device.Frame();
        const float game_ms = KwOverlay::Detail::state().smoothed_ms;
        for (int i = 0; i < 5; ++i) {
            clock_ns += 2'000'000;
            device.Frame({0.0f, 0.0f, 0.0f, 1.0f}, false);
        }
        OVERLAY_CHECK(KwOverlay::Detail::state().smoothed_ms == game_ms);
        clock_ns += 10'000'000;
        device.Frame();
        OVERLAY_CHECK(std::fabs(KwOverlay::Detail::state().smoothed_ms - (0.05f * 20.0f + 0.95f * game_ms)) < 1e-3f);
        KwSettings::Get()->show_fps = false;
        device.Frame();

        // A frame that reached the window without the overlay, after one
        // with it: nothing left to take away; a frame without it that
        // raced a change that shows leaves that change to come.
        KwOverlay::ShowNotice("Saved", 1000);
        KwOverlay::NoteFrameWithoutOverlay();
        OVERLAY_CHECK(KwOverlay::NeedsRedraw());
        clock_ns += 2'000'000'000;
        KwOverlay::ShowNotice("Saved", 100);
        device.Frame();
        clock_ns += 200'000'000;
        OVERLAY_CHECK(KwOverlay::NeedsRedraw());
        KwOverlay::NoteFrameWithoutOverlay();
        OVERLAY_CHECK(!KwOverlay::NeedsRedraw());
    });
}

TEST(OverlayMenuHook, OpensAndStepsTheTabs) {
    OnDevice([] {
        setenv("KW_MENU_AT", "2.5", 1);
        KwLoadStatus::SetClock(TestClock);
        Device device;
        device.Init();
        const auto menu = [] { return KwOverlay::Detail::state().menu_open.load(); };
        KwOverlay::Visible();
        const s64 start = clock_ns;
        const auto at = [&](double seconds) {
            clock_ns = start + static_cast<s64>(seconds * 1e9);
            KwOverlay::Visible();
        };
        at(2.4);
        OVERLAY_CHECK(!menu());
        at(2.5);
        OVERLAY_CHECK(menu() && KwSettings::Values.menu_tab == 0);
        for (int step = 1; step <= 5; ++step) {
            at(2.5 + 4.0 * step - 0.01);
            OVERLAY_CHECK(KwSettings::Values.menu_tab == step - 1);
            at(2.5 + 4.0 * step);
            OVERLAY_CHECK(KwSettings::Values.menu_tab == step % 5);
        }
    });
}

// The renderer alone: a texture drawn in one frame is destroyed only once
// that frame's tick has completed, then freed; its pixels reach the image.
TEST(OverlayTextures, RetiredOnlyAfterTheLastFrameThatDrewIt) {
    OnDevice([] {
        Device device;
        ImGui::CreateContext();
        auto renderer = KwOverlay::Renderer::Start(device.instance, device.scheduler, device.target.format);
        OVERLAY_CHECK(renderer != nullptr);
        std::vector<u8> red(16 * 16 * 4);
        for (std::size_t i = 0; i < red.size(); i += 4) {
            red[i] = 255;
            red[i + 3] = 255;
        }
        KwOverlay::Texture* texture = renderer->Create(16, 16, red.data());
        ImDrawList list(ImGui::GetDrawListSharedData());
        list._ResetForNewFrame();
        list.PushClipRect(ImVec2(0, 0), ImVec2(640, 360));
        list.PushTextureID(texture);
        list.AddImage(texture, ImVec2(100, 100), ImVec2(200, 150));
        ImDrawData data;
        data.Valid = true;
        data.DisplayPos = ImVec2(0, 0);
        data.DisplaySize = ImVec2(640, 360);
        data.FramebufferScale = ImVec2(1, 1);
        data.AddDrawList(&list);

        const vk::Device vkdevice = device.instance.GetDevice();
        vk::SemaphoreTypeCreateInfo type{vk::SemaphoreType::eTimeline, 0};
        vk::SemaphoreCreateInfo gate_info{};
        gate_info.pNext = &type;
        const vk::Semaphore gate = Vulkan::Check(vkdevice.createSemaphore(gate_info));

        // Frame 1 draws it; its submission waits for the gate.
        vk::CommandBuffer cmdbuf = device.scheduler.CommandBuffer();
        device.target.Clear(cmdbuf, {0, 0, 0, 1});
        const u64 drawn = device.scheduler.CurrentTick();
        renderer->Record(cmdbuf, device.target.view, device.target.extent, device.target.format, &data);
        device.target.Read(cmdbuf);
        Vulkan::SubmitInfo held{};
        held.AddWait(gate, 1);
        device.scheduler.Flush(held);
        OVERLAY_CHECK(texture->status == KwOverlay::Texture::Status::Ok);

        // Retired while that frame waits: a second frame keeps it.
        renderer->Retire(texture);
        ImDrawData empty;
        empty.Valid = true;
        empty.DisplaySize = ImVec2(640, 360);
        cmdbuf = device.scheduler.CommandBuffer();
        device.target.Clear(cmdbuf, {0, 0, 0, 1});
        renderer->Record(cmdbuf, device.target.view, device.target.extent, device.target.format, &empty);
        OVERLAY_CHECK(texture->status == KwOverlay::Texture::Status::WantDestroy);
        device.scheduler.Flush();

        vk::SemaphoreSignalInfo signal{};
        signal.semaphore = gate;
        signal.value = 1;
        Vulkan::Check(vkdevice.signalSemaphore(signal));
        device.scheduler.Wait(drawn);
        OVERLAY_CHECK(device.target.At(150, 120) == (Pixel{{0, 0, 255, 255}}));
        OVERLAY_CHECK(device.target.At(50, 50) == (Pixel{{0, 0, 0, 255}}));

        cmdbuf = device.scheduler.CommandBuffer();
        device.target.Clear(cmdbuf, {0, 0, 0, 1});
        renderer->Record(cmdbuf, device.target.view, device.target.extent, device.target.format, &empty);
        OVERLAY_CHECK(texture->status == KwOverlay::Texture::Status::Destroyed);
        renderer->Free(texture);
        OVERLAY_CHECK(renderer->Textures() == 0);
        device.scheduler.Finish();
        renderer.reset();
        vkdevice.destroySemaphore(gate);
    });
}

} // namespace
