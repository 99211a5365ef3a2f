// The pad library as the game calls it, and a read of a virtual SDL gamepad
// through a library with a host of the test's own.
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "console_error.h"
#include "import_names.h"
#include "pad.h"
#include "pad_library.h"
#include "process.h"

namespace {

// The host function the game's import of an SDK name binds to.
template <typename F>
F* bound(const char* sdk_name) {
    // Two steps: the SDK name is looked up in the import table, then its import name is resolved
    // to a host function. A name missing from the table gives null. F must be the function's true
    // signature, since the cast checks nothing.
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].sdk_name, sdk_name) == 0) {
            return reinterpret_cast<F*>(const_cast<void*>(runtime_pad_resolve(import_names[i].import_name)));
        }
    }
    return nullptr;
}

TEST(PadEntryPoints, EveryFunctionIsBound) {
    // The functions are only compared with null here and not called, so void() can stand for every
    // signature.
    for (const char* name :
         {"scePadSetLightBar", "scePadResetLightBar", "scePadInit", "scePadOpen", "scePadClose", "scePadReadState",
          "scePadRead", "scePadGetControllerInformation", "scePadSetVibration", "scePadResetOrientation",
          "scePadSetAngularVelocityDeadbandState", "scePadSetTiltCorrectionState", "scePadSetMotionSensorState"}) {
        EXPECT_NE(bound<void()>(name), nullptr) << name;
    }
    // A name the library does not know must resolve to null.
    EXPECT_EQ(runtime_pad_resolve("AAAAAAAAAAA#libScePad"), nullptr);
}

// In a child each: the process's one library starts fresh.
TEST(PadEntryPoints, AnswersAsTheConsoleDoes) {
    const kwtest::Result r = kwtest::run_in_child([] {
        auto* init = bound<s32()>("scePadInit");
        auto* open = bound<s32(s32, s32, s32, const void*)>("scePadOpen");
        auto* close = bound<s32(s32)>("scePadClose");
        auto* read_state = bound<s32(s32, pad_state*)>("scePadReadState");
        auto* read = bound<s32(s32, pad_state*, s32)>("scePadRead");
        auto* info = bound<s32(s32, pad_controller_info*)>("scePadGetControllerInformation");
        auto* vibrate = bound<s32(s32, const u8*)>("scePadSetVibration");
        auto* light = bound<s32(s32, const u8*)>("scePadSetLightBar");
        // Static, so every record starts as zeros. The check on states[2] below depends on that.
        static pad_state states[65];
        // The entries of a braced list are evaluated in order, so the calls run from top to bottom
        // while the array is being built. Each row depends on the state the rows above it left:
        // moving "init" or "close", for example, changes the answers of the rows around it. The
        // comparison comes only after all the calls have been made.
        const struct {
            const char* what;
            s32 got, expected;
        } steps[] = {
            {"open before init", open(1, 0, 0, nullptr), kPadNotInitialized},
            {"read before open", read_state(1, states), kPadBadHandle},
            {"init", init(), 0},
            {"user 2", open(2, 0, 0, nullptr), kPadBadArgument},
            {"index 1", open(1, 0, 1, nullptr), kPadBadArgument},
            {"port 1", open(1, 1, 0, nullptr), kPadBadArgument},
            {"open", open(1, 0, 0, nullptr), 1},
            {"open twice", open(1, 2, 0, nullptr), kPadAlreadyOpen},
            {"handle 2", read_state(2, states), kPadBadHandle},
            {"null record", read_state(1, nullptr), kPadBadArgument},
            {"count 0", read(1, states, 0), kPadBadArgument},
            {"count 65", read(1, states, 65), kPadBadArgument},
            {"count 64", read(1, states, 64), 1},
            {"null records", read(1, nullptr, 1), kPadBadArgument},
            {"read", read_state(1, &states[1]), 0},
            {"information into null", info(1, nullptr), kPadBadArgument},
            {"vibration from null", vibrate(1, nullptr), kPadBadArgument},
            {"light bar", light(1, nullptr), 0},
            {"close", close(1), 0},
            {"closed", light(1, nullptr), kPadBadHandle},
            {"close twice", close(1), kPadBadHandle},
            {"reopen", open(1, 0, 0, nullptr), 1},
        };
        // The child answers through its exit status and output, so the first wrong step is printed
        // by name and ends the run with 1.
        for (const auto& s : steps) {
            if (s.got != s.expected) {
                std::printf("%s: 0x%x\n", s.what, static_cast<unsigned>(s.got));
                return 1;
            }
        }
        // Only the first record is filled.
        if (states[0].connected != 1 || states[1].connected != 1 || states[2].connected != 0) {
            return 2;
        }
        runtime_pad_report();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // The opened line comes twice, for "open" and "reopen"; the refused opens print nothing. Two
    // reads are counted, "count 64" and "read", so a refused read does not add to the total.
    EXPECT_EQ(r.out, "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"
                     "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"
                     "Runtime: pad reads=2, gamepad=none\n");
}

// A host of the test's own: its clock, overlay and settings.
struct fake_host {
    // Static, because the captureless lambdas in host() can reach nothing else. The values
    // therefore outlive a test: whoever changes one in this process must put it back, and the
    // clock is only moved forward.
    static inline u64 now = 1000000;
    static inline bool captures = false;
    static inline int vibration = 100;
    static inline int pauses = 0;

    static pad_host host() {
        // The functions are given by position, so their order has to follow that of pad_host.
        return {[] { return now; },     [] { return captures; }, [] { return vibration; },
                [] { return 0; },       [] { return 100; },      [] { ++pauses; }};
    }
};

// A virtual gamepad of the standard layout: SDL's gamepad buttons and axes
// in their own order, one touch pad of two fingers; rumble is recorded.
class VirtualGamepad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
        SDL_VirtualJoystickDesc desc;
        // This clears the whole description and sets its version, so it must come before the
        // fields are filled in.
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        // With SDL's full axis and button counts, a gamepad enum value serves directly as the
        // joystick's index, which is what axis() and button() rely on.
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        touchpad_.nfingers = 2;
        desc.ntouchpads = 1;
        desc.touchpads = &touchpad_;
        desc.name = "Virtual Pad";
        // SDL hands this pointer back to the rumble callback as `self`; the callback is a plain C
        // function pointer and cannot capture the fixture.
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
            static_cast<VirtualGamepad*>(self)->rumble_ = {low, high};
            return true;
        };
        id_ = SDL_AttachVirtualJoystick(&desc);
        ASSERT_NE(id_, 0u) << SDL_GetError();
        joystick_ = SDL_OpenJoystick(id_);
        ASSERT_NE(joystick_, nullptr) << SDL_GetError();
        // The triggers rest at their lowest.
        axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
        axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failed assertion in SetUp, so the joystick may
        // never have been opened.
        if (joystick_) {
            SDL_CloseJoystick(joystick_);
        }
        SDL_DetachVirtualJoystick(id_);
        SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    }
    // A virtual trigger's full range is the gamepad trigger's 0 to 32767.
    void axis(SDL_GamepadAxis a, Sint16 value) { SDL_SetJoystickVirtualAxis(joystick_, a, value); }
    void button(SDL_GamepadButton b, bool down) { SDL_SetJoystickVirtualButton(joystick_, b, down); }

    SDL_VirtualJoystickTouchpadDesc touchpad_{};
    SDL_JoystickID id_ = 0;
    SDL_Joystick* joystick_ = nullptr;
    std::pair<Uint16, Uint16> rumble_{};
};

TEST_F(VirtualGamepad, SticksTriggersAndButtons) {
    // The trigger rows sit on both sides of the press threshold. An axis value of -24968 is 7800
    // above the lowest, about 3900 of 32767 as a gamepad trigger, which is 30 of 255 and sets no
    // button. -24708 gives about 4030, which is 31 and sets l2. The back button shows no button
    // bit because it starts a touch-pad click, whose button comes only 50 ms after the first read.
    const struct {
        const char* what;
        Sint16 lx, ly, l2, r2;
        SDL_GamepadButton pressed;
        u8 expect_lx, expect_ly, expect_l2, expect_r2;
        u32 expect_buttons;
    } cases[] = {
        {"at rest", 0, 0, -32768, -32768, SDL_GAMEPAD_BUTTON_INVALID, 128, 128, 0, 0, 0},
        {"full deflection", 32767, -32768, -32768, -32768, SDL_GAMEPAD_BUTTON_INVALID, 255, 0, 0, 0, 0},
        {"trigger 30 is no press", 0, 0, -24968, -32768, SDL_GAMEPAD_BUTTON_INVALID, 128, 128, 30, 0, 0},
        {"trigger 31 sets l2", 0, 0, -24708, 32767, SDL_GAMEPAD_BUTTON_INVALID, 128, 128, 31, 255,
         pad_bit::l2 | pad_bit::r2},
        {"south is cross", 0, 0, -32768, -32768, SDL_GAMEPAD_BUTTON_SOUTH, 128, 128, 0, 0, pad_bit::cross},
        {"back is the right half", 0, 0, -32768, -32768, SDL_GAMEPAD_BUTTON_BACK, 128, 128, 0, 0, 0},
        {"d-pad left", 0, 0, -32768, -32768, SDL_GAMEPAD_BUTTON_DPAD_LEFT, 128, 128, 0, 0, pad_bit::left},
    };
    // One library serves all the rows, so a case starts from whatever the one before it left.
    pad_library pad(fake_host::host(), {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        axis(SDL_GAMEPAD_AXIS_LEFTX, c.lx);
        axis(SDL_GAMEPAD_AXIS_LEFTY, c.ly);
        axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, c.l2);
        axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, c.r2);
        // Every button is written each time, which also releases the one of the previous case.
        // SDL_GAMEPAD_BUTTON_INVALID is -1 and equals no index, so those rows release them all.
        for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; ++b) {
            button(static_cast<SDL_GamepadButton>(b), b == c.pressed);
        }
        fake_host::now += 1000000; // no click of an earlier case runs on
        pad_state s{};
        ASSERT_EQ(pad.read(s), 0);
        EXPECT_EQ(s.lx, c.expect_lx);
        EXPECT_EQ(s.ly, c.expect_ly);
        EXPECT_EQ(s.rx, 128);
        EXPECT_EQ(s.l2, c.expect_l2);
        EXPECT_EQ(s.r2, c.expect_r2);
        EXPECT_EQ(s.buttons, c.expect_buttons);
        EXPECT_EQ(s.connection_count, 1);
        // The record carries the host's clock, not a time from SDL.
        EXPECT_EQ(s.timestamp_us, fake_host::now);
    }
    // One read for each row of the table, so adding a row changes this number.
    EXPECT_EQ(pad.report(), "Runtime: pad reads=7, gamepad=Virtual Pad\n");
}

TEST_F(VirtualGamepad, MappedTriggerButtonAndTouchPad) {
    pad_options options;
    options.pad_map = "l2=leftshoulder";
    pad_library pad(fake_host::host(), options);
    button(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true);
    // Finger 1 is put down while finger 0 stays up, halfway across and at the very bottom.
    SDL_SetJoystickVirtualTouchpad(joystick_, 0, 1, true, 0.5f, 1.0f, 1.0f);
    // The read runs in the child because both expected lines are looked for in the child's output.
    const kwtest::Result r = kwtest::run_in_child([&] {
        pad_state s{};
        pad.read(s);
        // The shoulder button now gives both l1 and l2, and a button bound to l2 also pulls the
        // analogue value to 255. Half of the width of 1920 is 960, and the bottom edge is 942, the
        // last row of 943. The single touch keeps its finger number, 1.
        const bool ok = s.buttons == (pad_bit::l1 | pad_bit::l2) && s.l2 == 255 && s.touch_count == 1 &&
                        s.touch[0].x == 960 && s.touch[0].y == 942 && s.touch[0].id == 1;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Runtime: gamepad connected: Virtual Pad\n"
                     "Runtime: pad map: 1 gamepad and 0 keyboard buttons remapped\n");
}

TEST_F(VirtualGamepad, RumbleFollowsTheVibrationSetting) {
    pad_library pad(fake_host::host(), {});
    // The large motor drives the low frequency and the small one the high. At 100 percent a value
    // is multiplied by 257: 255 gives 65535 and 128 gives 32896. At 50 percent the half is cut
    // down: 65535 becomes 32767, and 1 becomes 257 / 2 = 128.
    const struct {
        int percent;
        u8 large, small;
        Uint16 low, high;
    } cases[] = {{100, 255, 128, 65535, 32896}, {50, 255, 1, 32767, 128}, {0, 255, 255, 0, 0}};
    for (const auto& c : cases) {
        fake_host::vibration = c.percent;
        // A value that no row expects, so the 0 percent row passes only if zeros were really sent.
        rumble_ = {1, 1};
        pad.vibrate(c.large, c.small);
        SDL_UpdateJoysticks();
        EXPECT_EQ(rumble_, std::make_pair(c.low, c.high)) << c.percent;
    }
    // The setting is static and would otherwise stay at 0 for later tests in this process.
    fake_host::vibration = 100;
}

TEST_F(VirtualGamepad, ReplacedWhenItDisconnects) {
    pad_library pad(fake_host::host(), {});
    pad_state s{};
    pad.read(s);
    EXPECT_EQ(s.connection_count, 1);
    // The test's own handle is closed before the device goes away; the library has to find out by
    // itself at the next read.
    SDL_CloseJoystick(joystick_);
    SDL_DetachVirtualJoystick(id_);
    pad.read(s);
    EXPECT_EQ(pad.report(), "Runtime: pad reads=2, gamepad=none\n");
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "Second Pad";
    // Stored in the fixture's members again, so that TearDown closes and detaches the second pad.
    id_ = SDL_AttachVirtualJoystick(&desc);
    joystick_ = SDL_OpenJoystick(id_);
    pad.read(s);
    // The count goes up with each gamepad opened. It does not say how many are connected now.
    EXPECT_EQ(s.connection_count, 2);
    EXPECT_EQ(pad.report(), "Runtime: pad reads=3, gamepad=Second Pad\n");
}

// Without a gamepad: the script holds cross and moves the left stick; while
// the overlay has the input the game sees the neutral record, and after it
// let go no buttons until a read with none held.
TEST(PadLibrary, ScriptOverlayAndHold) {
    const kwtest::TempDir dir;
    pad_options options;
    options.script_path = dir.write("pad.txt", "cross lx=300");
    const kwtest::Result r = kwtest::run_in_child([&] {
        pad_library pad(fake_host::host(), options);
        pad_state s{};
        pad.read(s);
        if (s.buttons != pad_bit::cross || s.lx != 255 || s.ly != 128) {
            return 1;
        }
        fake_host::captures = true;
        // 30 ms a step, because the script file is looked at no more often than every 20 ms.
        fake_host::now += 30000;
        pad.read(s);
        if (s.buttons != 0 || s.lx != 128) {
            return 2;
        }
        fake_host::captures = false;
        fake_host::now += 30000;
        pad.read(s); // cross still held: none shown
        // The hold hides buttons only: the stick already follows the script again while cross is
        // still kept back.
        if (s.buttons != 0 || s.lx != 255) {
            return 3;
        }
        dir.write("pad.txt", "lx=0");
        // An explicit time far ahead makes the rewritten file read as changed even within one
        // clock tick. The next rewrite needs yet another time, hence one second more.
        const timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
        utimensat(AT_FDCWD, options.script_path.c_str(), later, 0);
        fake_host::now += 30000;
        pad.read(s); // nothing held: the hold ends
        dir.write("pad.txt", "circle");
        const timespec latest[2] = {{2000000001, 0}, {2000000001, 0}};
        utimensat(AT_FDCWD, options.script_path.c_str(), latest, 0);
        fake_host::now += 30000;
        pad.read(s);
        // Circle shows at once, because the read before it had no button held and so ended the
        // hold.
        return s.buttons == pad_bit::circle ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
