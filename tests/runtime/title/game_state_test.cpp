// The game-state tracker: scenes from the files the game opens, the main
// menu's mode from the variable found in the synthetic image of
// patch_test_image.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "game_state.h"
#include "patch_test_image.h"

namespace {

using namespace patch_image;
using kwtest::run_in_child;

TEST(GameState, SceneOfFileNames) {
    struct Case {
        const char* path;
        int scene;
        int map;
    };
    // A stage needs exactly two digits and .pac at the very end, so map7.pac and map07.pac.bak
    // give nothing. The menu names match by their beginning: mn_title_en.pac is still the title
    // screen, but xmn_main.pac is not the main menu.
    const Case cases[] = {
        {"/app0/data/mn_title.pac", 1, -1},
        {"mn_title_en.pac", 1, -1},
        {"/app0/mn_main.pac", 2, -1},
        {"/app0/mn_option2.pac", 3, -1},
        {"/app0/mn_camp.pac", 4, -1},
        {"/app0/mn_vs_sel.pac", 4, -1},
        {"/app0/mn_evol.pac", 4, -1},
        {"/app0/mn_extra.pac", 4, -1},
        {"/app0/diorama_03.pac", 4, -1},
        {"/app0/stage/map07.pac", 4, 7},
        {"/app0/stage/map42.pac", 4, 42},
        {"/app0/stage/map7.pac", -1, -1},
        {"/app0/stage/map07.pac.bak", -1, -1},
        {"/app0/stage/map0x.pac", -1, -1},
        {"/app0/mn_title/other.pac", -1, -1}, // only the last component counts
        {"/app0/xmn_main.pac", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        // No row expects 99, so the function has to write -1 itself, even when the name matches
        // nothing.
        int map = 99;
        EXPECT_EQ(runtime_state_scene_of(c.path, &map), c.scene) << c.path;
        EXPECT_EQ(map, c.map) << c.path;
    }
}

TEST(GameState, Names) {
    struct Case {
        int scene, mode, online;
        const char* name;
    };
    // The mode counts only in scene 4: the title screen stays the title screen with mode 2. Modes
    // -1 and 6 give plain "Playing", the online suffix shows for VS Mode but not for Story Mode,
    // and the unknown scene 7 falls back to the starting text.
    const Case cases[] = {
        {0, -1, 0, "Starting the game"}, {1, 2, 1, "Title screen"}, {2, -1, 0, "Main menu"},
        {3, 0, 0, "Settings"},           {4, -1, 0, "Playing"},     {4, 6, 0, "Playing"},
        {4, 2, 0, "VS Mode"},            {4, 2, 1, "VS Mode (online)"}, {4, 0, 1, "Story Mode"},
        {7, 2, 1, "Starting the game"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(runtime_state_name(c.scene, c.mode, c.online), c.name) << c.scene << " " << c.mode;
    }
}

TEST(GameState, LinesAsTheGameMovesOn) {
    BootFile boot;
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        // Stands in for the game, which changes its mode in memory without telling the tracker.
        auto* mode = reinterpret_cast<volatile std::int32_t*>(image + kMode);
        char text[64];
        // Asked before configure and before any file: the text must already be usable.
        runtime_state_text(text, sizeof text);
        std::printf("text: %s\n", text);
        runtime_state_configure(image, loaded_boot().image_size);
        *mode = 0;
        runtime_state_file("/app0/data/mn_title.pac");
        runtime_state_file("/app0/data/mn_title.pac"); // the same scene again: nothing
        runtime_state_file("/app0/data/mn_main.pac");
        runtime_state_text(text, sizeof text);
        std::printf("text: %s\n", text);
        *mode = 2;
        // The mode is 2 by now, so this playing scene is called VS Mode.
        runtime_state_file("/app0/data/mn_vs.pac");
        // Scene and mode are as before, so only the stage line is printed.
        runtime_state_file("/app0/stage/map03.pac");
        runtime_state_file("/app0/stage/map03.pac"); // the same stage: once
        runtime_state_file("/app0/stage/map04.pac");
        *mode = 1;
        runtime_state_file("/app0/stage/map04.pac"); // the mode changed, the stage not
        // The text changed along with the mode when the last file was opened.
        runtime_state_text(text, sizeof text);
        std::printf("text: %s\n", text);
        // This name belongs to no scene: nothing is printed and the state stays.
        runtime_state_file("/app0/data/other.pac");
        // The mode is still 1, but Settings ignores it.
        runtime_state_file("/app0/data/mn_option.pac");
        runtime_state_text(text, sizeof text);
        std::printf("text: %s\n", text);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "text: Starting the game\n"
                     "[state] the main menu's mode at image offset 0x4100\n"
                     "[state] Title screen\n"
                     "[state] Main menu\n"
                     "text: Main menu\n"
                     "[state] VS Mode\n"
                     "[state] stage map03\n"
                     "[state] stage map04\n"
                     "[state] Arcade Mode\n"
                     "text: Arcade Mode\n"
                     "[state] Settings\n"
                     "text: Settings\n");
}

TEST(GameState, WithoutTheModeVariableEveryPlayingStateIsPlaying) {
    bootfmt::BootImage b = image();
    // One changed byte is enough to break the signature, so the variable is not found.
    b.image[kModeShape] = 0x90;
    BootFile boot(b);
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        runtime_state_configure(image, loaded_boot().image_size);
        // One file gives two lines, the scene first and then the stage.
        runtime_state_file("/app0/stage/map12.pac");
        // Just large enough: the seven letters of "Playing" and the terminator, with 7 returned as
        // the length.
        char text[8];
        const int length = runtime_state_text(text, sizeof text);
        std::printf("%d %s\n", length, text);
        return 0;
    });
    EXPECT_EQ(r.out, "[state] the main menu's mode was not found in this game build: the modes are not told apart\n"
                     "[state] Playing\n"
                     "[state] stage map12\n"
                     "7 Playing\n");
}

} // namespace
