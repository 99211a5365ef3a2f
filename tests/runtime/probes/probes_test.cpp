/*
 * Runs the Vulkan, display and gamepad probes in child processes and judges each by its exit
 * status, standard output and standard error. The environment is changed inside the function
 * handed to the child, so one test's settings do not reach the next. The last test starts the
 * runtime program itself with one probe option at a time and matches the same kinds of output with
 * regular expressions. Tests that need a display or the built program skip when it is absent.
 */
#include <SDL3/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "displays.h"
#include "gamepad_probe.h"
#include "process.h"
#include "vulkan_smoke.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The plus sign is escaped because a bare one would repeat the space before it instead of matching
// the character.
const char* const kPassLine = "^Vulkan: llvmpipe [^\n]*; command submission \\+ 4096-byte readback PASS\n$";

// An empty variable counts as unset: DISPLAY="" with no WAYLAND_DISPLAY gives false.
bool have_display() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// The loader wants XDG_RUNTIME_DIR to be an existing private folder.
class VulkanSmoke : public ::testing::Test {
protected:
    // Call this inside the child, before the probe. It replaces the variable only when it is unset
    // or names a folder that cannot be written to; the fallback folder belongs to the fixture and
    // so outlives the child.
    void use_runtime_dir() const {
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        if (!dir || access(dir, W_OK) != 0) {
            setenv("XDG_RUNTIME_DIR", runtime_dir_.path().c_str(), 1);
        }
    }
    kwtest::TempDir runtime_dir_;
};

// Once bare, once under the validation layer, which reports any misuse on
// standard output and so would break the single line.
TEST_F(VulkanSmoke, PassesOnTheSoftwareDevice) {
    const char* const kValidation = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";
    for (const bool validate : {false, true}) {
        SCOPED_TRACE(validate ? "validation layer" : "no layers");
        // The bare run comes first, so a machine without the layer has already checked something
        // and the test goes on instead of being skipped.
        if (validate && access(kValidation, R_OK) != 0) {
            std::printf("validation layer not installed: checked without it only\n");
            continue;
        }
        const kwtest::Result r = kwtest::run_in_child([&] {
            use_runtime_dir();
            if (validate) {
                // The Vulkan loader reads this when the instance is created, so it has to be set
                // before vulkan_smoke runs.
                setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
            }
            return vulkan_smoke();
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(kPassLine))) << r.out;
        // The pattern above sees standard output only; this catches layer messages that go to
        // standard error.
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Validation")));
    }
}

TEST_F(VulkanSmoke, NoDriverFailsAtInstanceCreation) {
    const kwtest::Result r = kwtest::run_in_child([&] {
        use_runtime_dir();
        // Nothing here writes none.json, so the loader is pointed at a driver list that does not
        // exist. VK_ICD_FILENAMES is the older name of the same setting, set for loaders that do
        // not know VK_DRIVER_FILES.
        setenv("VK_DRIVER_FILES", runtime_dir_.file("none.json").c_str(), 1);
        setenv("VK_ICD_FILENAMES", runtime_dir_.file("none.json").c_str(), 1);
        return vulkan_smoke();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Vulkan error codes are negative, hence the minus sign. The group at the start lets the
    // loader print lines of its own before this one.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("(^|\n)Vulkan: vkCreateInstance\\(&ici, NULL, &instance\\) returned -[0-9]+\n$")))
        << r.err;
}

TEST(Displays, OneLinePerDisplay) {
    if (!have_display()) {
        GTEST_SKIP() << "needs an X or Wayland display (run under xvfb-run)";
    }
    const kwtest::Result r = kwtest::run_in_child(displays_probe);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = kwtest::lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    // index, name, primary flag, x, y, width, height
    const std::regex row("^([0-9]+)\t[^\t\r\n]+\t([01])\t-?[0-9]+\t-?[0-9]+\t[1-9][0-9]*\t[1-9][0-9]*$");
    int primaries = 0;
    for (std::size_t j = 0; j < lines.size(); ++j) {
        SCOPED_TRACE(lines[j]);
        std::smatch m;
        // The whole line has to match. Positions may be negative, as for a display left of the
        // primary one, but width and height cannot start with 0. A row such as 0, Xvfb screen, 1,
        // 0, 0, 1280, 1024, joined by tabs, passes.
        ASSERT_TRUE(std::regex_match(lines[j], m, row));
        // The index column has to equal the line's position, so the rows count up from 0 without
        // gaps.
        EXPECT_EQ(m[1].str(), std::to_string(j));
        primaries += m[2].str() == "1";
    }
    EXPECT_EQ(primaries, 1);
    // back() needs a non-empty string, which the check for at least one line has ensured.
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(Displays, NoDisplayCannotInitialiseVideo) {
    kwtest::TempDir empty_runtime_dir; // no Wayland socket to find by default
    const kwtest::Result r = kwtest::run_in_child([&] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // A value such as "dummy" would let SDL start video without any display.
        unsetenv("SDL_VIDEO_DRIVER");
        setenv("XDG_RUNTIME_DIR", empty_runtime_dir.path().c_str(), 1);
        return displays_probe();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Displays: cannot initialize SDL video: "));
    EXPECT_THAT(r.err, EndsWith("\n"));
}

TEST(Displays, NameColumn) {
    // Tabs separate the columns and line ends separate the rows, so each such character in a name
    // becomes one space: "\r\n" gives two. An empty or null name falls back to "Display " and the
    // index.
    const struct {
        const char* name;
        int index;
        const char* column;
    } cases[] = {
        {"Xvfb screen", 0, "Xvfb screen"},
        {"left\tright", 1, "left right"},
        {"a\r\nb\t\tc", 2, "a  b  c"},
        {"", 3, "Display 3"},
        {nullptr, 12, "Display 12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_name_column(c.name, c.index), c.column) << c.index;
    }
}

TEST(Gamepad, NoneWithoutAGamepad) {
    const kwtest::Result r = kwtest::run_in_child(runtime_pad_describe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Gamepad: none\n");
}

// A virtual gamepad made through SDL's joystick API stands in for a device.
TEST(Gamepad, DescribesAVirtualGamepad) {
    // The vendor and product numbers decide the type and the button labels: the first pair yields
    // ps4 with cross and circle, zeros yield standard with a and b.
    const struct {
        const char* what;
        Uint16 vendor, product;
        const char* name;
        const char* line;
    } cases[] = {
        {"PS4 layout", 0x054C, 0x05C4, "Test Pad", "Gamepad: type=ps4 south=cross east=circle west=square north=triangle name=Test Pad\n"},
        {"generic layout", 0, 0, "Plain Pad", "Gamepad: type=standard south=a east=b west=x north=y name=Plain Pad\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const kwtest::Result r = kwtest::run_in_child([&] {
            if (!SDL_InitSubSystem(SDL_INIT_JOYSTICK)) {
                std::fprintf(stderr, "SDL_InitSubSystem: %s", SDL_GetError());
                // 100 differs from the probe's own results, 0 without a gamepad and 1 with one, so
                // a failed set-up is not taken for either.
                return 100;
            }
            SDL_VirtualJoystickDesc desc;
            // This clears the whole structure and records its size, so it has to come before the
            // fields are filled in.
            SDL_INIT_INTERFACE(&desc);
            desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
            desc.vendor_id = c.vendor;
            desc.product_id = c.product;
            desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
            desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
            desc.name = c.name;
            // The return value is a joystick ID, and 0 means failure. The device exists only in
            // this child, so the second case does not see the first one's pad.
            if (SDL_AttachVirtualJoystick(&desc) == 0) {
                std::fprintf(stderr, "SDL_AttachVirtualJoystick: %s", SDL_GetError());
                return 100;
            }
            return runtime_pad_describe();
        });
        // Here 1 means that a gamepad was described; it is not an error.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.line);
    }
}

// The probes through the program's command line.
TEST(ProbeCommandLine, EachProbeAlone) {
    if (!std::filesystem::is_regular_file(kwtest::runtime_path())) {
        GTEST_SKIP() << "no runtime program at " << kwtest::runtime_path();
    }
    kwtest::TempDir runtime_dir;
    kwtest::TempDir empty_runtime_dir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // Makes the same choice as use_runtime_dir, but in the parent, because the value travels to
    // the program through its run options.
    const std::string vulkan_dir = xdg && access(xdg, W_OK) == 0 ? xdg : runtime_dir.path();
    const struct {
        const char* probe;
        // The first list holds NAME=value settings, the second the names to remove.
        kwtest::RunOptions options;
        int status;
        const char* out; // a regular expression
        // An empty pattern matches any text and so leaves standard error unchecked, while "^$"
        // demands that it be empty.
        const char* err; // a regular expression
    } cases[] = {
        {"--cpu-features", {{}, {"KW_CPU_CHECK"}}, 0, "^CPU: complete\n$", "^$"},
        {"--vulkan-only", {{"XDG_RUNTIME_DIR=" + vulkan_dir}}, 0, kPassLine, ""},
        {"--gamepad", {}, 0, "^Gamepad: (none|type=[^\n]*)\n$", ""},
        {"--displays",
         {{"XDG_RUNTIME_DIR=" + empty_runtime_dir.path()}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEO_DRIVER"}},
         1, "^$", "^Displays: cannot initialize SDL video: [^\n]*\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        const kwtest::Result r = kwtest::run({kwtest::runtime_path(), c.probe}, c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out))) << r.out;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
    }
    // The table covers --displays only without a display. With one, the program runs in the
    // inherited environment and its first row is checked: index 0, a name, then five numbers.
    if (have_display()) {
        const kwtest::Result r = kwtest::run({kwtest::runtime_path(), "--displays"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("^0\t[^\t\n]+(\t-?[0-9]+){5}\n"))) << r.out;
    }
}

} // namespace
