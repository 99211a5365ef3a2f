// The GPU library as the runtime loads it: initialisation with its window,
// the window's text entry and input hooks, the dialog exports (answered by
// the overlay once it is made) and the kernel functions.
// Window tests need an X server (the suite runs under xvfb-run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <SDL3/SDL.h>

#include "common/durable_file.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "eventually.h"
#include "exit_report.h"
#include "file_faults.h"
#include "kw_settings.h"
#include "kwgpu.h"
#include "movie_bars.h"
#include "overlay/kw_overlay.h"
#include "process.h"
#include "require_display.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "window/input_hooks.h"
#include "window/sdl_window.h"

extern "C" u32* runtime_errno();

namespace {

// The exit report as the runtime's start-up installs it: the window prints
// it when the player quits.
const bool report_installed = (exit_report_install(), true);

namespace Kernel = Libraries::Kernel;

// In the child: a failed check ends it with the line's number as status.
#define CHILD_CHECK(cond)                                                  \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            std::_Exit(100 + (__LINE__ % 100));                            \
        }                                                                  \
    } while (0)

void PushKey(SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = key;
    e.key.down = true;
    e.key.windowID = SDL_GetWindowID(g_window->GetSDLWindow());
    SDL_PushEvent(&e);
}

void PushText(const char* text) {
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.text = text;
    e.text.windowID = SDL_GetWindowID(g_window->GetSDLWindow());
    SDL_PushEvent(&e);
}

std::string PolledText(int* status = nullptr) {
    char out[64];
    const int s = kwgpu_text_input_poll(out, sizeof out);
    if (status) {
        *status = s;
    }
    return out;
}

TEST(GpuExports, StateBeforeAnyWindow) {
    ASSERT_EQ(g_window, nullptr);
    char out[8] = "keep";
    EXPECT_EQ(kwgpu_text_input_poll(out, sizeof out), 2);
    EXPECT_STREQ(out, "keep");
    EXPECT_FALSE(kwgpu_text_input_begin("x", "y"));
    const char* items[] = {"a", "b"};
    EXPECT_FALSE(kwgpu_choice_begin("t", items, nullptr, 2, 0));
    EXPECT_FALSE(kwgpu_choice_confirm("t", items, 2, 0, nullptr, 0, "m", "f"));
    EXPECT_EQ(kwgpu_choice_poll(), -2) << "no choice has opened";
    EXPECT_FALSE(kwgpu_overlay_captures_input());
    EXPECT_EQ(kwgpu_vibration_percent(), 100);
    EXPECT_TRUE(kwgpu_achievements_enabled());
    EXPECT_NE(kwgpu_copy_yields(), KWGPU_NOT_MEASURED) << "the copy pool measures its yields";
    const bool paused = Frontend::MousePaused();
    kwgpu_mouse_pause_key();
    EXPECT_NE(Frontend::MousePaused(), paused);
    kwgpu_mouse_pause_key();
}

TEST(GpuExports, KernelFunctions) {
    s32 version = -1;
    EXPECT_EQ(Kernel::sceKernelGetCompiledSdkVersion(nullptr), static_cast<s32>(0x80020016u));
    EXPECT_EQ(Kernel::sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0) << "0 until kwgpu_init";
    EXPECT_EQ(Kernel::sceKernelIsNeoMode(), 0);
    EXPECT_EQ(Kernel::sceKernelUsleep(0), 0);
    EXPECT_EQ(Kernel::sceKernelUsleep(1000), 0);
    EXPECT_EQ(Kernel::sceKernelGetProcessTimeCounterFrequency(), 1'000'000'000u);
    EXPECT_EQ(Kernel::sceKernelGetTscFrequency(), 1'000'000'000u);
    const u64 a = Kernel::sceKernelReadTsc();
    EXPECT_LE(a, Kernel::sceKernelReadTsc());
    EXPECT_EQ(Kernel::__Error(), runtime_errno());
}

TEST(GpuInit, WithoutADisplayStopsWithTheSdlFailure) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
        const gpu_init_params params{"T", "ID", nullptr, 0, 0, 1920, 1080};
        kwgpu_init(&params);
        return 0;
    });
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_NE(r.err.find("Unreachable code!\nFailed to initialize SDL video: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("STOP: GPU library assertion failed (see GPU log above)"), std::string::npos) << r.err;
}

// The window loop ends the process on an SDL quit event; the child waits
// for that.
[[noreturn]] int QuitAndWait() {
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
    for (;;) {
        pause();
    }
}

TEST(GpuInit, WindowReadyTextEntryDialogsAndQuit) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_GPU_USER_DIR", "preset", 1);
        // The settings are loaded before the window is made: its size comes
        // from the file's render resolution.
        setenv("KW_CONFIG", dir.write("settings.ini", "render_resolution=480p\n").c_str(), 1);
        setenv("KW_VIBRATION", "40", 1);
        CHILD_CHECK(kwgpu_vibration_percent() == 100);
        const gpu_init_params params{nullptr, nullptr, "ignored", 0x4508101, 0x20, 1920, 1080};
        CHILD_CHECK(kwgpu_init(&params) == 0);
        CHILD_CHECK(kwgpu_vibration_percent() == 40);
        // The window exists and is published before kwgpu_init returns.
        CHILD_CHECK(g_window != nullptr);
        CHILD_CHECK(g_window->GetWidth() == 854 && g_window->GetHeight() == 480);
        CHILD_CHECK(g_window->GetWindowInfo().type == Frontend::WindowSystemType::X11);
        CHILD_CHECK(g_window->GetWindowInfo().display_connection != nullptr);
        CHILD_CHECK(std::strcmp(std::getenv("KW_GPU_USER_DIR"), "preset") == 0);
        const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
        CHILD_CHECK(info.GameSerial() == "UNKNOWN" && info.Title().empty());
        CHILD_CHECK(info.GetPSFAttributes() == 0x20);
        s32 version = 0;
        CHILD_CHECK(Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version) == 0 && version == 0x4508101);

        // Text entry: a 2-byte character and Backspace, then Escape.
        CHILD_CHECK(kwgpu_text_input_begin(nullptr, nullptr));
        CHILD_CHECK(Eventually([] { return g_window->IsTextActive(); }));
        CHILD_CHECK(Eventually([] { return KwOverlay::TextEntryState().shown; }));
        CHILD_CHECK(KwOverlay::TextEntryState().title == "Text");
        PushText("a");
        PushText("\xC3\xA9");
        CHILD_CHECK(Eventually([] { return PolledText() == "a\xC3\xA9"; }));
        PushKey(SDLK_BACKSPACE);
        CHILD_CHECK(Eventually([] { return PolledText() == "a"; }));
        int status = -1;
        PolledText(&status);
        CHILD_CHECK(status == 0);
        PushKey(SDLK_ESCAPE);
        CHILD_CHECK(Eventually([] { return kwgpu_text_input_poll(nullptr, 0) == 2; }));
        CHILD_CHECK(!g_window->IsTextActive());
        CHILD_CHECK(!KwOverlay::TextEntryState().shown);
        CHILD_CHECK(KwOverlay::TextEntryState().text == "a");

        // Return confirms; capacity cuts; capacity 0 writes nothing.
        CHILD_CHECK(kwgpu_text_input_begin("0123456789", "Name"));
        CHILD_CHECK(kwgpu_text_input_poll(nullptr, 0) == 0);
        CHILD_CHECK(Eventually([] { return g_window->IsTextActive(); }));
        PushKey(SDLK_RETURN);
        CHILD_CHECK(Eventually([] { return kwgpu_text_input_poll(nullptr, 0) == 1; }));
        char out[8] = "zzzzzzz";
        CHILD_CHECK(kwgpu_text_input_poll(out, 0) == 1 && std::strcmp(out, "zzzzzzz") == 0);
        CHILD_CHECK(kwgpu_text_input_poll(out, 4) == 1 && std::strcmp(out, "012") == 0);

        // The presenter made the overlay at start-up: a choice of no items
        // is refused, and a real one opens in the window and the player's
        // keys answer it.
        CHILD_CHECK(KwOverlay::Ready());
        const char* items[] = {"Yes", "No"};
        CHILD_CHECK(!kwgpu_choice_begin("t", items, nullptr, 0, 0));
        CHILD_CHECK(kwgpu_choice_begin("Pick", items, nullptr, 2, 0));
        CHILD_CHECK(kwgpu_choice_poll() == -1);
        CHILD_CHECK(KwOverlay::ChoiceState().open && KwOverlay::ChoiceState().title == "Pick");
        CHILD_CHECK(kwgpu_overlay_captures_input());
        PushKey(SDLK_DOWN);
        PushKey(SDLK_RETURN);
        CHILD_CHECK(Eventually([] { return kwgpu_choice_poll() == 1; }));
        CHILD_CHECK(!kwgpu_overlay_captures_input());

        // The movie bars' clock, stamped by the export.
        auto& movie = Vulkan::MovieBars::Cutscenes().clock;
        CHILD_CHECK(movie.load() == Vulkan::MovieBars::kNoPicture);
        const s64 before = Vulkan::MovieBars::NowMs();
        kwgpu_movie_picture();
        CHILD_CHECK(movie.load() >= before && movie.load() <= Vulkan::MovieBars::NowMs());

        // An SDL quit event ends the process with status 0 after the counters.
        std::printf("pushing quit\n");
        return QuitAndWait();
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("no picture from"), std::string::npos) << r.err;
    const size_t pushed = r.out.find("pushing quit\n");
    ASSERT_NE(pushed, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: _init_env=", pushed), std::string::npos) << r.out;
}

// What the window hands a hook table of the test's own, which takes F5 and
// mouse buttons.
struct HookLog {
    std::mutex mutex;
    bool active = false;
    std::string prompt;
    std::string text;
    int entries = 0;
    std::vector<SDL_Keycode> keys;
};
HookLog hook_log;

const Frontend::InputHooks kLoggingHooks{
    [](bool active, const std::string& prompt, const std::string& text) {
        std::lock_guard lock(hook_log.mutex);
        hook_log.active = active;
        hook_log.prompt = prompt;
        hook_log.text = text;
        ++hook_log.entries;
    },
    [] { return false; },
    [] { return false; },
    [](const SDL_Event& event) {
        if (event.type == SDL_EVENT_MOUSE_BUTTON_DOWN) {
            return true;
        }
        if (event.type != SDL_EVENT_KEY_DOWN) {
            return false;
        }
        std::lock_guard lock(hook_log.mutex);
        hook_log.keys.push_back(event.key.key);
        return event.key.key == SDLK_F5;
    },
};

bool Logged(bool active, const char* prompt, const char* text) {
    std::lock_guard lock(hook_log.mutex);
    return hook_log.active == active && hook_log.prompt == prompt && hook_log.text == text;
}

void PushMouseButton() {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = true;
    e.button.windowID = SDL_GetWindowID(g_window->GetSDLWindow());
    SDL_PushEvent(&e);
}

// One user folder: the runtime's --user reaches kwgpu_init, and every folder
// of the library follows it; nothing is made in the working folder.
TEST(GpuInit, EveryFolderFollowsTheRuntimesUserFolder) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    const std::string user = dir.file("elsewhere/user");
    const kwtest::Result r = kwtest::run_in_child([&] {
        CHILD_CHECK(::chdir(dir.path().c_str()) == 0);
        unsetenv("KW_GPU_USER_DIR");
        const gpu_init_params params{"T", "ID", user.c_str(), 0, 0, 1920, 1080};
        CHILD_CHECK(kwgpu_init(&params) == 0);
        namespace fs = std::filesystem;
        using Common::FS::PathType;
        for (const auto& [kind, name] : {std::pair{PathType::Screenshots, "screenshots"},
                                         std::pair{PathType::Cache, "cache"}, std::pair{PathType::Captures, "captures"},
                                         std::pair{PathType::Shader, "shader"}}) {
            CHILD_CHECK(Common::FS::GetUserPath(kind) == fs::path(user) / name);
            CHILD_CHECK(fs::is_directory(fs::path(user) / name));
        }
        CHILD_CHECK(Storage::CacheDirectory() == fs::path(user) / "cache" / "ID");
        CHILD_CHECK(!fs::exists(fs::path(dir.path()) / "user"));
        CHILD_CHECK(std::strcmp(std::getenv("KW_GPU_USER_DIR"), user.c_str()) == 0);
        return QuitAndWait();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(GpuInit, InputHooksSeeTheEntryAndTheEventsFirst) {
    REQUIRE_DISPLAY();
    const kwtest::Result r = kwtest::run_in_child([] {
        const gpu_init_params params{"T", "ID", nullptr, 0, 0, 1920, 1080};
        CHILD_CHECK(kwgpu_init(&params) == 0);
        // The overlay installed its hooks when the presenter made it.
        CHILD_CHECK(KwOverlay::Ready() && Frontend::CurrentInputHooks() != nullptr);
        CHILD_CHECK(kwgpu_text_input_begin("ab", "Name"));
        CHILD_CHECK(Eventually([] { return g_window->IsTextActive(); }));
        // New hooks learn of the entry that runs, then of its every change.
        Frontend::SetInputHooks(&kLoggingHooks);
        CHILD_CHECK(Eventually([] { return Logged(true, "Name", "ab"); }));
        PushText("c");
        CHILD_CHECK(Eventually([] { return Logged(true, "Name", "abc"); }));
        // Keys the entry takes never reach the hooks.
        PushKey(SDLK_RETURN);
        CHILD_CHECK(Eventually([] { return Logged(false, "Name", "abc"); }));
        CHILD_CHECK(kwgpu_text_input_poll(nullptr, 0) == 1);
        // An event the hooks take is dropped: the button leaves the mouse
        // paused (the F5 after it tells that the window has handled it).
        if (!Frontend::MousePaused()) {
            Frontend::ToggleMousePause();
        }
        PushMouseButton();
        PushKey(SDLK_F5);
        CHILD_CHECK(Eventually([] {
            std::lock_guard lock(hook_log.mutex);
            return hook_log.keys == std::vector<SDL_Keycode>{SDLK_F5};
        }));
        CHILD_CHECK(Frontend::MousePaused());
        // Without hooks the window keeps every event and tells nobody of
        // its entry.
        Frontend::SetInputHooks(nullptr);
        PushMouseButton();
        CHILD_CHECK(Eventually([] { return !Frontend::MousePaused(); }));
        const auto entries = [] {
            std::lock_guard lock(hook_log.mutex);
            return hook_log.entries;
        };
        const int before = entries();
        CHILD_CHECK(kwgpu_text_input_begin("", "Other"));
        CHILD_CHECK(Eventually([] { return g_window->IsTextActive(); }));
        PushKey(SDLK_ESCAPE);
        CHILD_CHECK(Eventually([] { return kwgpu_text_input_poll(nullptr, 0) == 2; }));
        CHILD_CHECK(entries() == before && Logged(false, "Name", "abc"));
        return QuitAndWait();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each blob write takes 20 ms; with `stall` the first never ends.
bool stall_writes = false;
int SlowWrites(Common::FS::FileStep step, const std::filesystem::path& path) {
    if (step == Common::FS::FileStep::Write && path.extension() == ".tmp") {
        std::this_thread::sleep_for(stall_writes ? std::chrono::hours(1) : std::chrono::milliseconds(20));
    }
    return 0;
}

// Writes that land are few: each is synced to the disk, which a busy build
// machine can take long enough at that the exit's 2 s would not cover 20.
u32 Writes(bool stall) {
    return stall ? 20 : 5;
}

TEST(GpuInit, ClosingTheWindowLandsTheQueuedCacheWritesOrNamesTheDropped) {
    REQUIRE_DISPLAY();
    for (const bool stall : {false, true}) {
        kwtest::TempDir dir;
        const kwtest::Result r = kwtest::run_in_child([&] {
            // The user paths were fixed when the library loaded, and the
            // start-up opens the store: the store goes below this case's
            // directory only when it is named before. (A store shared with
            // the suite's other processes would be cleared under this one.)
            Common::FS::SetUserPath(Common::FS::PathType::Cache, dir.path());
            const gpu_init_params params{"T", "ID", nullptr, 0, 0, 1920, 1080};
            CHILD_CHECK(kwgpu_init(&params) == 0);
            Storage::DataBase& store = *Common::Singleton<Storage::DataBase>::Instance();
            store.Open();
            store.Clear();
            std::printf("cache_dir %s\n", store.GetCachePath().c_str());
            stall_writes = stall;
            kwtest::SetFileFault(SlowWrites);
            for (u32 i = 0; i < Writes(stall); ++i) {
                CHILD_CHECK(store.Save(Storage::BlobType::ShaderMeta, "blob" + std::to_string(i),
                                       std::vector<u8>(4096, static_cast<u8>(i))));
            }
            std::fflush(stdout);
            return QuitAndWait();
        });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string all = r.out + r.err;
        const std::string dropped_line = " writes still queued at exit are dropped";
        const size_t line = all.find(dropped_line);
        u32 dropped = 0;
        if (line != std::string::npos) {
            const size_t number = all.rfind("Shader cache: ", line);
            ASSERT_NE(number, std::string::npos) << all;
            dropped = static_cast<u32>(std::stoul(all.substr(number + 14, line - number - 14)));
        }
        const size_t at = r.out.find("cache_dir ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string cache_dir = r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
        ASSERT_TRUE(cache_dir.starts_with(dir.path())) << cache_dir;
        u32 metas = 0;
        for (const auto& entry : std::filesystem::directory_iterator(cache_dir)) {
            metas += entry.path().extension() == ".meta";
        }
        // The count of dropped writes may include the library's own.
        if (stall) {
            EXPECT_GE(dropped, 20u) << all;
            EXPECT_EQ(metas, 0u) << cache_dir;
        } else {
            // Each write is synced; on a loaded disk the exit's 2 s may not
            // cover all five, and those it cuts off are named.
            EXPECT_GE(metas, 1u) << all;
            EXPECT_LE(metas, Writes(stall)) << cache_dir;
            EXPECT_GE(metas + dropped, Writes(stall)) << all;
        }
    }
}

TEST(GpuInit, MonitorChoiceFromTheEnvironment) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* value;
        const char* warning;
        bool reset; // the window sets the monitor setting to -1
    } cases[] = {
        {"7", "KW_MONITOR 7 is out of range for ", true},
        {"second", "KW_MONITOR \"second\" is not a monitor index; using the primary display", false},
        {"0", nullptr, false},
    };
    kwtest::TempDir dir;
    for (const Case& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            setenv("KW_CONFIG", dir.write("settings.ini", "monitor=3\n").c_str(), 1);
            setenv("KW_MONITOR", c.value, 1);
            const gpu_init_params params{"T", "ID", nullptr, 0, 0, 1920, 1080};
            kwgpu_init(&params);
            CHILD_CHECK(!KwSettings::Get()->monitors.empty());
            // KW_MONITOR also overrides the setting when it is loaded, so
            // only the window's reset is checked.
            const KwSettings::Record& v = *KwSettings::Get();
            std::_Exit(!c.reset || (v.monitor == -1 && v.monitor_at_start == -1) ? 0 : 1);
            return 1;
        });
        EXPECT_EQ(r.status, 0) << c.value << r.out << r.err;
        if (c.warning) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("KW_MONITOR"), std::string::npos) << r.err;
        }
    }
}

} // namespace
