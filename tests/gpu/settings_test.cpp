/*
 * Pins down how settings travel between text, the Record, the environment and the disk. A value
 * comes in by Set, or by Load from a file line and then an override variable, and goes out as
 * SettingsText or as the file Save writes. Most tests compare saved text instead of fields, so
 * parsing, limits and number formatting are checked together. Tests that call Load or Save run in
 * a child process, because both work on the global KwSettings::Values and look up KW_CONFIG;
 * ClearSettingsEnvironment has to come before Load there, or a variable of the outer shell could
 * override the file under test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kw_settings.h"
#include "output.h"
#include "process.h"
#include "settings_support.h"

namespace {

using KwSettings::Record;

// Compared as a whole string, so the heading, the key order and the two decimals of the fractional
// values are all part of the expectation. A new key needs its line here at the place Save writes
// it, and a different value in kChangedText, as EveryRowReachesLoadSaveEnvironmentAndText compares
// the two.
constexpr char kDefaultText[] =
    "# kilnward settings (in-game menu: Insert / R3+L2)\n"
    "upscaler=fsr3\npreset=0\nsharpen=1\nsharpness=0.30\njitter=1\nreactive=0\nobject_motion=1\n"
    "reactive_scale=1.00\nreactive_threshold=0.20\nreactive_max=0.90\ndebug_view=0\nshow_fps=0\n"
    "fsr4_auto_exposure=1\nfsr4_invert_jitter=0\n"
    "output_res=1920x1080\n"
    "overlay_fps=1\noverlay_frametime=1\noverlay_upscaler=1\noverlay_gpu=0\noverlay_cpu=0\noverlay_ram=0\n"
    "overlay_vram=0\noverlay_scale=100\noverlay_corner=1\noverlay_opacity=50\noverlay_layout=0\nmenu_tab=0\n"
    "display_mode=windowed\nvsync=1\nfps_limit=0\nasync_shaders=1\nfsr1=0\nrcas=1\nrcas_strength=75\n"
    "frames_queued=1\nrender_resolution=native\nengine_fps=60\ndeferred_readback=1\nstale_readback=1\n"
    "restart_unconfirmed=0\n"
    "anisotropy=0\nvibration=100\nmouse_prompt_distance=48\nmouse_lock=1\nmouse_aim_style=0\n"
    "mouse_aim_sensitivity=100\n"
    "cheat_no_damage=0\ncheat_infinite_breath=0\ncheat_all_grolm=0\nachievements=1\n"
    "japanese_voices=0\ndiscord_status=1\n"
    "live_resolution=0\n"
    "match_refresh=1\n"
    "monitor=\nhdr=0\n"
    "glyph_style=off\n";

// Every option away from its default, in the order and form Save writes.
constexpr char kChangedText[] =
    "# kilnward settings (in-game menu: Insert / R3+L2)\n"
    "upscaler=taa\npreset=2\nsharpen=0\nsharpness=1.25\njitter=0\nreactive=1\nobject_motion=0\n"
    "reactive_scale=4.50\nreactive_threshold=0.35\nreactive_max=0.65\ndebug_view=2\nshow_fps=1\n"
    "fsr4_auto_exposure=0\nfsr4_invert_jitter=1\n"
    "output_res=3840x2160\n"
    "overlay_fps=0\noverlay_frametime=0\noverlay_upscaler=0\noverlay_gpu=1\noverlay_cpu=1\noverlay_ram=1\n"
    "overlay_vram=1\noverlay_scale=150\noverlay_corner=3\noverlay_opacity=80\noverlay_layout=1\nmenu_tab=4\n"
    "display_mode=fullscreen\nvsync=0\nfps_limit=144\nasync_shaders=0\nfsr1=1\nrcas=0\nrcas_strength=20\n"
    "frames_queued=2\nrender_resolution=3440x1440\nengine_fps=120\ndeferred_readback=0\nstale_readback=0\n"
    "restart_unconfirmed=1\n"
    "anisotropy=8\nvibration=30\nmouse_prompt_distance=100\nmouse_lock=0\nmouse_aim_style=1\n"
    "mouse_aim_sensitivity=150\n"
    "cheat_no_damage=1\ncheat_infinite_breath=1\ncheat_all_grolm=1\nachievements=0\n"
    "japanese_voices=1\ndiscord_status=0\n"
    "live_resolution=auto\n"
    "match_refresh=0\n"
    "monitor=3\nhdr=1\n"
    "glyph_style=nintendo\n";

TEST(Settings, InitialRecordSavesTheDefaults) {
    Record record;
    EXPECT_EQ(KwSettings::SettingsText(record), kDefaultText);
}

// A missing file is no error: Load leaves the defaults in place. The bar written between the two
// calls is the child's whole output, so neither Load nor the successful Save has printed anything.
// Save creates the file, and its temporary .tmp is gone afterwards.
TEST(Settings, NoFileLeavesTheDefaultsAndPrintsNothing) {
    kwtest::TempDir dir;
    const std::string path = dir.file("kilnward.ini");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        KwSettings::Load();
        std::fflush(stdout);
        std::fputs("|", stdout);
        KwSettings::Save();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "|");
    EXPECT_EQ(ReadWhole(path), kDefaultText);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// What a bad value does depends on the key. Some are clamped: sharpness 5 becomes 2.00, preset 9
// becomes 4. Some go back to their default: fps_limit 75 gives 0, rcas_strength 101 gives 75.
// output_res keeps the value it had, so 1280x720 followed by bad stays 1280x720, but display_mode
// does not: fullscreen followed by Fullscreen ends as windowed.
TEST(Settings, KeyRules) {
    // An empty value has its own rule per key: vibration goes to 100 and mouse_lock to 1, their
    // defaults, but vsync goes to 0 although it starts at 1. For monitor the text must be digits
    // and the number must fit an int, so 2147483647 is kept and 2147483648 leaves it empty.
    const struct {
        std::vector<std::pair<const char*, const char*>> pairs;
        const char* key; // as saved
        const char* saved;
    } cases[] = {
        {{{"sharpness", "5"}}, "sharpness", "2.00"},
        {{{"sharpness", "-1"}}, "sharpness", "0.00"},
        {{{"sharpness", "nan"}}, "sharpness", "0.00"},
        {{{"sharpness", "0.555"}}, "sharpness", "0.56"},
        {{{"reactive_scale", "20"}}, "reactive_scale", "16.00"},
        {{{"reactive_max", "1.5"}}, "reactive_max", "1.00"},
        {{{"reactive_threshold", "-0.1"}}, "reactive_threshold", "0.00"},
        {{{"fps_limit", "75"}}, "fps_limit", "0"},
        {{{"fps_limit", "144"}}, "fps_limit", "144"},
        {{{"frames_queued", ""}}, "frames_queued", "1"},
        {{{"frames_queued", "0"}}, "frames_queued", "0"},
        {{{"frames_queued", "7"}}, "frames_queued", "1"},
        {{{"frames_queued", "2"}}, "frames_queued", "2"},
        {{{"frames_queued", "-3"}}, "frames_queued", "1"},
        {{{"monitor", "01"}}, "monitor", "1"},
        {{{"monitor", "-2"}}, "monitor", ""},
        {{{"monitor", "1a"}}, "monitor", ""},
        {{{"monitor", "+1"}}, "monitor", ""},
        {{{"monitor", "2147483647"}}, "monitor", "2147483647"},
        {{{"monitor", "2147483648"}}, "monitor", ""},
        {{{"monitor", "3"}, {"monitor", ""}}, "monitor", ""},
        {{{"output_res", "2560X1440"}}, "output_res", "1920x1080"},
        {{{"output_res", "2560x1440"}}, "output_res", "2560x1440"},
        {{{"output_res", "1280x720"}, {"output_res", "bad"}}, "output_res", "1280x720"},
        {{{"render_resolution", "3440x1440"}}, "render_resolution", "3440x1440"},
        {{{"render_resolution", "1234x567"}}, "render_resolution", "native"},
        {{{"upscaler", "dlss"}}, "upscaler", "dlss"},
        {{{"upscaler", "FSR4"}}, "upscaler", "fsr3"},
        {{{"overlay_gpu", "1"}, {"overlay_fps", "0"}}, "overlay_gpu", "1"},
        {{{"overlay_gpu", "1"}, {"overlay_fps", "0"}}, "overlay_fps", "0"},
        {{{"overlay_scale", "10"}}, "overlay_scale", "50"},
        {{{"overlay_scale", "999"}}, "overlay_scale", "300"},
        {{{"preset", "9"}}, "preset", "4"},
        {{{"menu_tab", "5"}}, "menu_tab", "0"},
        {{{"menu_tab", "3"}}, "menu_tab", "3"},
        {{{"overlay_corner", "4"}}, "overlay_corner", "1"},
        {{{"overlay_corner", "0"}}, "overlay_corner", "0"},
        {{{"overlay_layout", "2"}}, "overlay_layout", "0"},
        {{{"overlay_opacity", "101"}}, "overlay_opacity", "100"},
        {{{"debug_view", "-1"}}, "debug_view", "0"},
        {{{"display_mode", "borderless"}}, "display_mode", "borderless"},
        {{{"display_mode", "fullscreen"}, {"display_mode", "Fullscreen"}}, "display_mode", "windowed"},
        {{{"rcas_strength", ""}}, "rcas_strength", "75"},
        {{{"rcas_strength", "101"}}, "rcas_strength", "75"},
        {{{"rcas_strength", "0"}}, "rcas_strength", "0"},
        {{{"engine_fps", "90"}}, "engine_fps", "60"},
        {{{"engine_fps", "240"}}, "engine_fps", "240"},
        {{{"anisotropy", "3"}}, "anisotropy", "0"},
        {{{"anisotropy", "16"}}, "anisotropy", "16"},
        {{{"glyph_style", "auto"}}, "glyph_style", "auto"},
        {{{"glyph_style", "auto"}, {"glyph_style", "ps"}}, "glyph_style", "off"},
        {{{"vibration", "150"}}, "vibration", "100"},
        {{{"vibration", "10"}, {"vibration", ""}}, "vibration", "100"},
        {{{"mouse_prompt_distance", "5"}}, "mouse_prompt_distance", "16"},
        {{{"mouse_prompt_distance", ""}}, "mouse_prompt_distance", "48"},
        {{{"mouse_aim_style", "7"}}, "mouse_aim_style", "1"},
        {{{"mouse_aim_style", "-1"}}, "mouse_aim_style", "0"},
        {{{"mouse_aim_sensitivity", "1"}}, "mouse_aim_sensitivity", "10"},
        {{{"mouse_lock", "0"}, {"mouse_lock", ""}}, "mouse_lock", "1"},
        {{{"achievements", "0"}}, "achievements", "0"},
        {{{"discord_status", "0"}, {"discord_status", ""}}, "discord_status", "1"},
        {{{"vsync", ""}}, "vsync", "0"},
        {{{"vsync", "x"}}, "vsync", "0"},
        {{{"hdr", "2"}}, "hdr", "1"},
        {{{"fsr1", "1"}}, "fsr1", "1"},
        {{{"fsr1", "1"}, {"fsr1", "0"}}, "fsr1", "0"},
        {{{"live_resolution", "auto"}}, "live_resolution", "auto"},
        {{{"live_resolution", "5"}}, "live_resolution", "1"},
        {{{"live_resolution", "-5"}}, "live_resolution", "0"},
        {{{"Vsync", "0"}, {"vsync ", "0"}, {"unknown", "1"}}, "vsync", "1"},
    };
    for (const auto& c : cases) {
        Record record;
        std::string label;
        // Pairs go in order into one fresh Record, so a second pair shows what a value does to one
        // already set, not just to the default. The key checked need not be the last one set.
        for (const auto& [key, value] : c.pairs) {
            KwSettings::Set(&record, key, value);
            label += std::string(key) + "=" + value + " ";
        }
        const auto saved = SettingsMap(KwSettings::SettingsText(record));
        ASSERT_TRUE(saved.contains(c.key)) << c.key;
        EXPECT_EQ(saved.at(c.key), c.saved) << label;
    }
    Record record;
    KwSettings::Set(&record, "render_resolution", "3440x1440");
    // In the Record the resolution is an index, the same 8 that ParseResolution gives for
    // 3440x1440; the text carries the name.
    EXPECT_EQ(record.render_resolution, 8);
}

// Load does not trim the key, so a blank beside it makes an unknown key and the default stays. A
// line without '=' and one with an empty key are passed over. The last line follows an over-long
// comment and has no line break, which shows that reading recovers after the long line and that
// the end of the file needs no newline.
TEST(Settings, FileSyntax) {
    kwtest::TempDir dir;
    const std::string long_line = "# " + std::string(300, 'x') + "\n";
    const std::string path = dir.write("my.ini", "# upscaler=dlss\n"
                                                 "vibration=40\r\n"
                                                 "preset = 3\n"        // the key is "preset "
                                                 " menu_tab=2\n"       // the key is " menu_tab"
                                                 "fps_limit=144 \t\n"  // trailing blanks are stripped
                                                 "rcas_strength\n"
                                                 "=5\n" +
                                                     long_line + "glyph_style=xbox");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        KwSettings::Load();
        std::fputs(KwSettings::SettingsText(KwSettings::Values).c_str(), stdout);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    const std::string first_line = "Settings: " + path + "\n";
    ASSERT_EQ(r.out.rfind(first_line, 0), 0u) << r.out;
    const auto saved = SettingsMap(r.out.substr(first_line.size()));
    EXPECT_EQ(saved.at("upscaler"), "fsr3");
    EXPECT_EQ(saved.at("vibration"), "40");
    EXPECT_EQ(saved.at("preset"), "0");
    EXPECT_EQ(saved.at("menu_tab"), "0");
    EXPECT_EQ(saved.at("fps_limit"), "144");
    EXPECT_EQ(saved.at("rcas_strength"), "75");
    EXPECT_EQ(saved.at("glyph_style"), "xbox");
}

// The tail of a line longer than the line limit is dropped, not read as a
// line of its own, and the file ends at a NUL.
TEST(Settings, OverLongLinesAndNulBytes) {
    kwtest::TempDir dir;
    // The numbers place the setting exactly: '#' and 254 x make 255 characters, so a reader that
    // takes 255 at a time into a 256-byte buffer would begin its next piece at anisotropy=16 and
    // could take it for a setting. The y padding then brings the line to 300 characters.
    std::string comment = "#" + std::string(254, 'x') + "anisotropy=16";
    comment += std::string(300 - comment.size(), 'y');
    // The NUL is built as a string of its own because a plain literal would end there, and the
    // length is passed to write so that the bytes after it reach the file. vibration, before the
    // NUL, must load; menu_tab, after it, must not.
    const std::string text = comment + "\nvibration=40\n" + std::string(1, '\0') + "\nmenu_tab=3\n";
    const std::string path = dir.write("long.ini", text.data(), text.size());
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        KwSettings::Load();
        const auto& v = KwSettings::Values;
        return v.anisotropy == 0 && v.vibration == 40 && v.menu_tab == 0 ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

// A settings path that names no regular file (a FIFO nobody writes, a link
// to an endless device) is skipped at once, like a missing file.
TEST(Settings, OnlyRegularFilesAreRead) {
    kwtest::TempDir dir;
    const std::string fifo = dir.file("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.file("zero.ini");
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero}) {
        const auto r = kwtest::run_in_child([&] {
            // Opening a FIFO for reading blocks while it has no writer, and /dev/zero has no end,
            // so a Load that tried either could hang the suite. The alarm ends such a child by
            // SIGALRM after ten seconds, and the status check fails instead.
            alarm(10);
            ClearSettingsEnvironment();
            setenv("KW_CONFIG", path.c_str(), 1);
            setenv("KW_VIBRATION", "30", 1);
            KwSettings::Load();
            return KwSettings::Values.vibration == 30 ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.out, "") << path;
    }
}

// An empty KW_CONFIG counts as unset. The name used then is relative, so the child changes into
// the folder before Load, and the printed line shows the bare name. The parent's working directory
// is untouched by that.
TEST(Settings, DefaultPathIsInTheWorkingDirectory) {
    kwtest::TempDir dir;
    dir.write("kilnward.ini", "vibration=7\n");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", "", 1); // empty: the default name
        if (chdir(dir.path().c_str()) != 0) {
            return 1;
        }
        KwSettings::Load();
        return KwSettings::Values.vibration == 7 ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Settings: kilnward.ini\n");
}

// Variable and key are listed side by side because one can't be derived from the other:
// KW_FRAMES_AHEAD sets frames_queued and KW_UPSCALE_PRESET sets preset. In each row the file and
// the variable disagree, so the saved value tells which one won.
TEST(Settings, EnvironmentOverridesWinOverTheFile) {
    const struct {
        const char* variable;
        const char* key;
        const char* file_value;
        const char* env_value;
        const char* saved;
    } cases[] = {
        {"KW_FSR_SHARPNESS", "sharpness", "1.5", "0.75", "0.75"},
        {"KW_JITTER", "jitter", "1", "0", "0"},
        {"KW_REACTIVE", "reactive", "0", "1", "1"},
        {"KW_REACTIVE_SCALE", "reactive_scale", "2", "3.5", "3.50"},
        {"KW_REACTIVE_THRESHOLD", "reactive_threshold", "0.5", "0.25", "0.25"},
        {"KW_REACTIVE_MAX", "reactive_max", "0.5", "0.75", "0.75"},
        {"KW_UPSCALE_PRESET", "preset", "1", "3", "3"},
        {"KW_OBJECT_MOTION", "object_motion", "1", "0", "0"},
        {"KW_ASYNC_SHADERS", "async_shaders", "1", "0", "0"},
        {"KW_DEFERRED_READBACK", "deferred_readback", "1", "0", "0"},
        {"KW_STALE_READBACK", "stale_readback", "1", "0", "0"},
        {"KW_FSR1", "fsr1", "0", "1", "1"},
        {"KW_RCAS", "rcas", "1", "0", "0"},
        {"KW_FRAMES_AHEAD", "frames_queued", "2", "0", "0"},
        {"KW_ANISOTROPY", "anisotropy", "4", "16", "16"},
        {"KW_VIBRATION", "vibration", "50", "20", "20"},
        {"KW_MOUSE_PROMPT_DISTANCE", "mouse_prompt_distance", "100", "30", "30"},
        {"KW_MOUSE_LOCK", "mouse_lock", "1", "0", "0"},
        {"KW_MOUSE_AIM_STYLE", "mouse_aim_style", "0", "1", "1"},
        {"KW_MOUSE_AIM_SENSITIVITY", "mouse_aim_sensitivity", "50", "150", "150"},
        {"KW_MONITOR", "monitor", "1", "2", "2"},
        {"KW_HDR", "hdr", "0", "1", "1"},
        {"KW_GLYPH_STYLE", "glyph_style", "xbox", "keyboard", "keyboard"},
    };
    kwtest::TempDir dir;
    std::string file;
    for (const auto& c : cases) {
        file += std::string(c.key) + "=" + c.file_value + "\n";
    }
    const std::string path = dir.write("kilnward.ini", file);
    // The first round gives the variables their values, the second sets them to empty strings,
    // which is not the same as leaving them unset.
    for (const bool empty_values : {false, true}) {
        const auto r = kwtest::run_in_child([&] {
            ClearSettingsEnvironment();
            setenv("KW_CONFIG", path.c_str(), 1);
            for (const auto& c : cases) {
                setenv(c.variable, empty_values ? "" : c.env_value, 1);
            }
            KwSettings::Load();
            std::fputs(KwSettings::SettingsText(KwSettings::Values).c_str(), stdout);
            // The copies taken at start follow the overridden values.
            return KwSettings::GraphicsNeedRestart() ? 1 : 0;
        });
        ASSERT_EQ(r.status, 0);
        // The output also holds the Settings: line from Load; SettingsMap drops it as long as the
        // path has no '='.
        const auto saved = SettingsMap(r.out);
        for (const auto& c : cases) {
            ASSERT_TRUE(saved.contains(c.key));
            // An empty variable does not override: the file's value stays.
            Record from_file;
            KwSettings::Set(&from_file, c.key, c.file_value);
            // file_value can't be compared as it stands: 1.5 for sharpness is saved as 1.50.
            // Passing it through Set and SettingsText gives the saved form without listing it a
            // second time.
            const std::string expected =
                empty_values ? SettingsMap(KwSettings::SettingsText(from_file)).at(c.key) : c.saved;
            EXPECT_EQ(saved.at(c.key), expected) << c.variable << (empty_values ? " (empty)" : "");
        }
    }
}

// KW_UPSCALER differs from the overrides of the key table: once set, an unknown text such as FSR3,
// or even an empty one, gives 0 and not the default 1. With KW_ENGINE_FPS an empty text or an
// unaccepted 90 leaves the ceiling at 60 here, an accepted rate becomes the ceiling, and without
// the variable the file's rate, 100, does.
TEST(Settings, UpscalerAndEngineRateVariables) {
    const struct {
        const char* upscaler; // null: unset
        const char* engine;
        const char* file;
        int expected_upscaler;
        int expected_ceiling;
    } cases[] = {
        {"dlss", nullptr, "upscaler=fsr4\nengine_fps=100\n", 5, 100},
        {"FSR3", "", "", 0, 60},
        {"", "144", "engine_fps=60\n", 0, 144},
        {nullptr, "90", "upscaler=taa\n", 4, 60},
        {nullptr, "240", "", 1, 240},
    };
    kwtest::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.write("k.ini", c.file);
        const auto r = kwtest::run_in_child([&] {
            ClearSettingsEnvironment();
            setenv("KW_CONFIG", path.c_str(), 1);
            if (c.upscaler) {
                setenv("KW_UPSCALER", c.upscaler, 1);
            }
            if (c.engine) {
                setenv("KW_ENGINE_FPS", c.engine, 1);
            }
            KwSettings::Load();
            const auto& v = KwSettings::Values;
            // The at-start copy must already hold the overridden choice, otherwise an override
            // would look like an edit made since the start.
            if (v.upscaler != c.expected_upscaler || v.upscaler_at_start != c.expected_upscaler) {
                return 1;
            }
            return v.engine_fps_ceiling == c.expected_ceiling ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0) << (c.upscaler ? c.upscaler : "-") << " " << (c.engine ? c.engine : "-");
    }
}

TEST(Settings, SaveThenLoadRoundTripsEveryField) {
    kwtest::TempDir dir;
    const std::string path = dir.write("kilnward.ini", kChangedText);
    const std::string copy = dir.file("copy.ini");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        KwSettings::Load();
        if (!KwSettings::Values.fsr1) {
            return 1;
        }
        // Save looks up KW_CONFIG again, so pointing it at a second file makes the copy come
        // entirely from Values; the original would match even if Save did nothing.
        setenv("KW_CONFIG", copy.c_str(), 1);
        KwSettings::Save();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Settings: " + path + "\n");
    EXPECT_EQ(ReadWhole(copy), kChangedText);
}

// Each row of the key table on its own: the text names its key in table
// order, a file holding only that key loads it, Save writes it back, and its
// environment variable (where it has one) overrides it at load. The changed
// values are kChangedText's, so a new row needs only its line there.
TEST(Settings, EveryRowReachesLoadSaveEnvironmentAndText) {
    const auto changed = SettingsMap(kChangedText);
    std::vector<std::string> text_keys;
    for (const std::string& line : kwtest::lines_of(KwSettings::SettingsText(Record{}))) {
        if (!line.starts_with('#')) {
            text_keys.push_back(line.substr(0, line.find('=')));
        }
    }
    std::vector<std::string> row_keys;
    for (const KwSettings::Key& key : KwSettings::Keys()) {
        row_keys.emplace_back(key.name);
        ASSERT_TRUE(changed.contains(key.name)) << key.name << " has no changed value in kChangedText";
        // A changed value equal to the default would let the checks below pass for a row that is
        // not loaded at all.
        ASSERT_NE(changed.at(key.name), SettingsMap(kDefaultText).at(key.name)) << key.name;
    }
    EXPECT_EQ(text_keys, row_keys);

    kwtest::TempDir dir;
    const std::string saved_path = dir.file("saved.ini");
    for (const KwSettings::Key& key : KwSettings::Keys()) {
        const std::string value = changed.at(key.name);
        const std::string path = dir.write("one.ini", std::string(key.name) + "=" + value + "\n");
        const auto loaded = kwtest::run_in_child([&] {
            ClearSettingsEnvironment();
            setenv("KW_CONFIG", path.c_str(), 1);
            KwSettings::Load();
            const auto text = SettingsMap(KwSettings::SettingsText(KwSettings::Values));
            // The leading newline ends whatever Load printed, so has_line can find this as a line
            // of its own.
            std::printf("\nloaded %s\n", text.at(key.name).c_str());
            setenv("KW_CONFIG", saved_path.c_str(), 1);
            KwSettings::Save();
            return 0;
        });
        ASSERT_EQ(loaded.status, 0) << key.name;
        EXPECT_TRUE(kwtest::has_line(loaded.out, "loaded " + value)) << key.name << "\n" << loaded.out;
        EXPECT_EQ(SettingsMap(ReadWhole(saved_path)).at(key.name), value) << key.name;
        if (!key.environment) {
            continue;
        }
        const auto overridden = kwtest::run_in_child([&] {
            ClearSettingsEnvironment();
            // absent.ini is not created, so the value can come from nowhere but the variable.
            setenv("KW_CONFIG", dir.file("absent.ini").c_str(), 1);
            setenv(key.environment, value.c_str(), 1);
            KwSettings::Load();
            std::printf("overridden %s\n",
                        SettingsMap(KwSettings::SettingsText(KwSettings::Values)).at(key.name).c_str());
            return 0;
        });
        ASSERT_EQ(overridden.status, 0) << key.environment;
        EXPECT_TRUE(kwtest::has_line(overridden.out, "overridden " + value)) << key.environment << "\n"
                                                                            << overridden.out;
    }
}

TEST(Settings, InterruptedSaveLeavesTheOldFileWhole) {
    kwtest::TempDir dir;
    const std::string path = dir.write("kilnward.ini", kChangedText);
    const auto r = kwtest::run_in_child([&] {
        // ReplaceFile runs the function it is given after writing the .tmp file and before the
        // rename. _Exit stops the process at that point without cleanup, like a crash, so the old
        // file and the full new one are left side by side; status 9 proves the function was
        // reached.
        KwSettings::ReplaceFile(path, kDefaultText, [] { std::_Exit(9); });
        return 0;
    });
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(ReadWhole(path), kChangedText);
    EXPECT_EQ(ReadWhole(path + ".tmp"), kDefaultText); // written whole before the rename

    // The next save replaces both.
    const auto again = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        // Nothing has been loaded in this process, so Values still holds the defaults, and that is
        // what Save writes. The .tmp left by the interrupted run must be no obstacle.
        KwSettings::Save();
        return 0;
    });
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(ReadWhole(path), kDefaultText);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Save reports a failure by one printed line and returns normally, so the child still ends with 0.
// It does not create the missing folder.
TEST(Settings, FailedSaveReportsAndKeepsNothingHalfWritten) {
    kwtest::TempDir dir;
    const std::string path = dir.file("missing-folder/kilnward.ini");
    const auto r = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", path.c_str(), 1);
        KwSettings::Save();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Settings: cannot write " + path + "\n");

    // A folder in the way of the rename.
    const std::string blocked = dir.file("blocked.ini");
    // rename cannot put a regular file over a directory, so the save fails at its last step. The
    // message is the same as for the missing folder, and no .tmp may stay behind.
    std::filesystem::create_directories(blocked + "/inside");
    const auto r2 = kwtest::run_in_child([&] {
        ClearSettingsEnvironment();
        setenv("KW_CONFIG", blocked.c_str(), 1);
        KwSettings::Save();
        return 0;
    });
    EXPECT_EQ(r2.out, "Settings: cannot write " + blocked + "\n");
    EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
}

TEST(Graphics, ResolutionTables) {
    const auto r = kwtest::run_in_child([] {
        // Of the four entries between semicolons one adds a name: the empty one, the repeat and
        // 720p add nothing. The 24 names before it plus this one make 25, so 1600x1200 lands at
        // index 24, right after 3840x1080 at 23. Setting the variable in the child keeps it away
        // from the checks below.
        setenv("KW_EXTRA_RESOLUTIONS", "1600x1200;;1600x1200;720p", 1);
        const auto names = KwGraphics::ResolutionNames();
        if (names.size() != 25 || names[24] != "1600x1200" || names[23] != "3840x1080") {
            return 1;
        }
        if (KwGraphics::ParseResolution("1600x1200") != 24 || KwGraphics::ParseResolution("3440x1440") != 8) {
            return 2;
        }
        Record record;
        KwSettings::Set(&record, "render_resolution", "1600x1200");
        const auto saved = SettingsMap(KwSettings::SettingsText(record));
        return saved.at("render_resolution") == "1600x1200" ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);

    // Names match by case: 4K is 3840 by 2160, while 4k falls back to 1920 by 1080. Other text is
    // read as width x height: a zero width or missing numbers also give the fallback, and what
    // follows the height is ignored, so 640x480x2 is 640 by 480.
    const struct {
        const char* name;
        u32 width;
        u32 height;
    } sizes[] = {
        {"native", 1920, 1080}, {"480p", 854, 480}, {"4K", 3840, 2160}, {"8K", 7680, 4320},
        {"1600x1200", 1600, 1200}, {"3440x1440", 3440, 1440}, {"0x100", 1920, 1080}, {"x", 1920, 1080},
        {"abc", 1920, 1080}, {"4k", 1920, 1080}, {"640x480x2", 640, 480},
    };
    for (const auto& s : sizes) {
        const auto size = KwGraphics::ResolutionSize(s.name);
        EXPECT_EQ(size.width, s.width) << s.name;
        EXPECT_EQ(size.height, s.height) << s.name;
    }
    // An unknown name gives 0, which is a valid index too, so a caller can't tell it from the
    // first entry.
    EXPECT_EQ(KwGraphics::ParseResolution("unknown"), 0);
    // Numbers out of range are clamped to the ends of the list: 9 gives the last name, -1 the
    // first.
    EXPECT_STREQ(KwSettings::UpscalerName(9), "dlss");
    EXPECT_STREQ(KwSettings::UpscalerName(-1), "off");
}

} // namespace
