/*
 * Runs the game window on a thread of its own: creates it through SDL, applies display modes and
 * offers each event first to the text entry, then to the installed hooks, then to the window's own
 * handling. StartWindowThread publishes the window in g_window before it returns to its caller;
 * the thread then polls until the window closes and ends the whole process. Size, minimized state,
 * refresh rate and mouse pause are shared through atomics, the text entry through text_mutex. A
 * new display mode is requested by changing the settings record, which each poll compares with
 * what was last applied.
 */
#include "window/sdl_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include <SDL3/SDL.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "kwgpu.h"
#include "kw_settings.h"
#include "runtime_interface.h"
#include "video_core/cache_storage.h"
#include "window/input_hooks.h"
#include "window/window_choices.h"
#include "kw_settings_environment.h"

extern "C" {
Frontend::WindowSDL* g_window = nullptr;
}

namespace Frontend {

namespace {

// Start of the "+s" times in WindowLog. It stands before log_limit, which is built from it,
// because statics of one file are initialised in order.
const auto library_loaded = std::chrono::steady_clock::now();
// Guards log_limit and keeps the verdict and its printed line together when several threads log.
std::mutex log_mutex;
EventLogLimit log_limit(library_loaded);

std::atomic<bool> mouse_paused{false};

// The primary display's refresh rate in Hz (0: unknown), stored by the
// window thread: SDL's video calls are for that thread only.
std::atomic<float> primary_refresh_rate{0.0f};

void StorePrimaryRefreshRate() {
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetPrimaryDisplay());
    primary_refresh_rate.store(mode ? mode->refresh_rate : 0.0f, std::memory_order_relaxed);
}

std::mutex ready_mutex;
std::condition_variable ready_cv;
// The condition StartWindowThread waits for. A notification sent before the wait begins is not
// lost, as the flag is checked first.
bool window_ready = false;
std::thread window_thread;

const char* DriverName() {
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver ? driver : "(none)";
}

// Lists the displays with usable bounds in the settings, then picks the one KW_MONITOR names.
// Without a parsed index the primary display is taken silently; a negative or unlisted one is
// reported first. With 2 displays, 1 picks the second and 2 is out of range.
SDL_DisplayID ChooseDisplay() {
    KwSettings::Record& settings = *KwSettings::Get();
    int count = 0;
    SDL_DisplayID* displays = SDL_GetDisplays(&count);
    settings.monitors.clear();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds{};
        if (SDL_GetDisplayBounds(displays[i], &bounds) && bounds.w > 0 && bounds.h > 0) {
            settings.monitors.push_back(i);
        }
    }
    SDL_DisplayID chosen = SDL_GetPrimaryDisplay();
    const char* text = KwSettings::EnvText(KwSettings::Env::Monitor);
    const std::optional<s64> index = ParseMonitor(text);
    if (index && *index < 0) {
        LOG_WARNING("Frontend", "KW_MONITOR \"{}\" is not a monitor index; using the primary display", text);
    } else if (index) {
        const bool listed = std::find(settings.monitors.begin(), settings.monitors.end(), *index) !=
                            settings.monitors.end();
        if (count <= 0) {
            LOG_WARNING("Frontend", "No displays available; using the primary display");
        } else if (*index >= count || !listed) {
            // Only an index that fits no display resets both settings; the other fallbacks leave
            // them as they are.
            settings.monitor = -1;
            settings.monitor_at_start = -1;
            LOG_WARNING("Frontend", "KW_MONITOR {} is out of range for {} display(s); using the primary display",
                        text, count);
        } else {
            chosen = displays[*index];
        }
    }
    SDL_free(displays);
    return chosen;
}

} // namespace

// The order matters: SDL first, then the display, whose usable bounds limit the start size, then
// the window, and last its native handles and mode. The given width and height are only first
// values, replaced by the real pixel size before the constructor ends.
WindowSDL::WindowSDL(s32 width_, s32 height_, const char* title_) : width(width_), height(height_) {
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    KwSettings::Record& settings = *KwSettings::Get();
    const SDL_DisplayID display = ChooseDisplay();

    const std::vector<std::string> names = KwGraphics::ResolutionNames();
    // A stored index outside the list is pulled to its nearest end. The list must not be empty, or
    // the upper bound would fall below the lower one.
    const s32 index = std::clamp<s32>(settings.render_resolution, 0, static_cast<s32>(names.size()) - 1);
    const KwGraphics::Size render = KwGraphics::ResolutionSize(names[static_cast<std::size_t>(index)]);
    SDL_Rect usable{};
    if (!SDL_GetDisplayUsableBounds(display, &usable)) {
        usable = {};
    }
    StartSize size = ChooseStartSize(render.width, render.height, usable.w, usable.h);

    const bool background = KwSettings::EnvOn(KwSettings::Env::WindowBackground);
    // Not a coordinate but SDL's code for "centred on this display"; it is what puts the window on
    // the chosen monitor.
    const s64 centred = static_cast<s64>(SDL_WINDOWPOS_CENTERED_DISPLAY(display));
    SDL_PropertiesID props = SDL_CreateProperties();
    SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, title_);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_X_NUMBER, centred);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_Y_NUMBER, centred);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, size.width);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, size.height);
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_RESIZABLE_BOOLEAN, true);
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_MAXIMIZED_BOOLEAN, size.maximized);
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_VULKAN_BOOLEAN, true);
    // Setting a property again replaces its value, so this block must follow the normal ones. The
    // window then opens far off the desktop, neither maximized nor able to take the focus.
    if (background) {
        SDL_SetHint(SDL_HINT_WINDOW_ACTIVATE_WHEN_SHOWN, "0");
        SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_X_NUMBER, -30000);
        SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_Y_NUMBER, -30000);
        SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_MAXIMIZED_BOOLEAN, false);
        SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_FOCUSABLE_BOOLEAN, false);
    }
    title = title_;
    window = SDL_CreateWindowWithProperties(props);
    SDL_DestroyProperties(props);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());

    if (const char* icon_path = KwSettings::EnvText(KwSettings::Env::WindowIcon); icon_path && *icon_path) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            SDL_SetWindowIcon(window, icon);
            SDL_DestroySurface(icon);
        }
    }

    const std::string driver = DriverName();
    const SDL_PropertiesID window_props = SDL_GetWindowProperties(window);
    if (driver == "x11") {
        window_info.type = WindowSystemType::X11;
        window_info.display_connection =
            SDL_GetPointerProperty(window_props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
        // X11 names a window by a number, so the pointer field carries that number and must not be
        // dereferenced. Wayland gives a real pointer.
        window_info.render_surface = reinterpret_cast<void*>(
            static_cast<uintptr_t>(SDL_GetNumberProperty(window_props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0)));
    } else if (driver == "wayland") {
        window_info.type = WindowSystemType::Wayland;
        window_info.display_connection =
            SDL_GetPointerProperty(window_props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
        window_info.render_surface =
            SDL_GetPointerProperty(window_props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
    } else {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver);
    }

    // The variable only lifts a windowed setting to borderless; a stored 1 or 2 wins. The result
    // goes into the settings so that PollEvents finds them equal to the applied mode.
    if (KwSettings::EnvOn(KwSettings::Env::Fullscreen) && settings.display_mode == 0) {
        settings.display_mode = 1;
    }
    ApplyDisplayMode(settings.display_mode);
    SDL_HideCursor();
    StoreDrawableSize();
    StorePrimaryRefreshRate();
    LOG_INFO("Frontend", "Window {}x{} on {}", GetWidth(), GetHeight(), driver);
}

WindowSDL::~WindowSDL() {
    if (window) {
        SDL_DestroyWindow(window);
    }
}

// Takes pixels rather than window units, which differ on scaled displays. A stored 0 makes
// IsMinimized true.
void WindowSDL::StoreDrawableSize() {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    width.store(w, std::memory_order_relaxed);
    height.store(h, std::memory_order_relaxed);
}

// For a window that comes back: a size of 0 reported at that moment is ignored, as it would make
// IsMinimized stay true.
void WindowSDL::StoreDrawableSizeIfPositive() {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    if (w > 0 && h > 0) {
        width.store(w, std::memory_order_relaxed);
        height.store(h, std::memory_order_relaxed);
    }
}

// Mode 0 is a window, 2 fullscreen in the desktop's mode, and another value borderless. Both
// requested values are recorded before SDL is asked, so a refused mode is logged once and not
// tried again on every poll.
void WindowSDL::ApplyDisplayMode(s32 mode) {
    display_mode = mode;
    match_refresh = KwSettings::Get()->match_refresh;
    if (KwSettings::EnvOn(KwSettings::Env::WindowBackground) || mode == 0) {
        SDL_SetWindowFullscreen(window, false);
        WindowLog("%s", "Windowed");
    } else {
        const char* name = mode == 2 ? "Fullscreen" : "Borderless";
        const SDL_DisplayID display = SDL_GetDisplayForWindow(window);
        const SDL_DisplayMode* desktop = SDL_GetDesktopDisplayMode(display);
        bool applied = false;
        // Collects the modes that differ from the desktop's in refresh rate alone. The two vectors
        // grow together, so the index from ChooseRefresh fits both; a negative one leaves applied
        // false and the plain path below runs.
        if (match_refresh && desktop) {
            int count = 0;
            SDL_DisplayMode** modes = SDL_GetFullscreenDisplayModes(display, &count);
            std::vector<const SDL_DisplayMode*> same;
            std::vector<f32> rates;
            for (int i = 0; modes && i < count; ++i) {
                const SDL_DisplayMode* m = modes[i];
                if (m->w == desktop->w && m->h == desktop->h && m->format == desktop->format &&
                    m->pixel_density == desktop->pixel_density) {
                    same.push_back(m);
                    rates.push_back(m->refresh_rate);
                }
            }
            const s32 pick = ChooseRefresh(desktop->refresh_rate, rates);
            if (pick >= 0) {
                if (!SDL_SetWindowFullscreenMode(window, same[static_cast<std::size_t>(pick)])) {
                    WindowLog("fullscreen mode not set: %s", SDL_GetError());
                }
                SDL_SetWindowFullscreen(window, true);
                WindowLog("%s at %.2f Hz (the desktop's %.2f Hz is not a multiple of 60)", name,
                          static_cast<double>(rates[static_cast<std::size_t>(pick)]),
                          static_cast<double>(desktop->refresh_rate));
                applied = true;
            }
            // Only now, because the collected pointers lead into this allocation.
            SDL_free(modes);
        }
        if (!applied) {
            // A null mode means borderless fullscreen at the desktop's mode. Mode 2 ends there too
            // when SDL gave no desktop mode.
            if (!SDL_SetWindowFullscreenMode(window, mode == 2 ? desktop : nullptr)) {
                WindowLog("fullscreen mode not set: %s", SDL_GetError());
            }
            SDL_SetWindowFullscreen(window, true);
            if (mode == 2 && desktop) {
                WindowLog("%s at the desktop's %dx%d, %.2f Hz", name, desktop->w, desktop->h,
                          static_cast<double>(desktop->refresh_rate));
            } else {
                WindowLog("%s", name);
            }
        }
    }
    // SDL may change the window asynchronously, so the size is read after waiting. If the wait
    // runs out, a later pixel size event still brings the final size.
    const bool synced = SDL_SyncWindow(window);
    StoreDrawableSize();
    const std::string size = std::to_string(GetWidth()) + "x" + std::to_string(GetHeight());
    WindowLog("%s, %s", synced ? "applied" : "not applied within SDL's wait", size.c_str());
}

// Only files the request, as SDL's text input has to be started by the window thread. The next
// PollEvents picks up text_pending; until then IsTextActive does not yet report the new entry.
void WindowSDL::BeginTextInput(const std::string& text_, const std::string& prompt) {
    std::lock_guard lock(text_mutex);
    text = text_;
    text_prompt = prompt;
    text_status = 0;
    text_pending = true;
}

// Returns 0 while the entry runs, 1 once accepted and 2 once cancelled. The text is copied out in
// every case, and the status stays until the next BeginTextInput.
s32 WindowSDL::PollTextInput(std::string& out) {
    std::lock_guard lock(text_mutex);
    out = text;
    return text_status;
}

bool WindowSDL::IsTextActive() {
    std::lock_guard lock(text_mutex);
    return text_active;
}

void WindowSDL::UpdateTextTitle() {
    // Called with the text mutex held.
    if (text_active) {
        const std::string shown =
            title + " \u2014 " + text_prompt + ": " + text + "_  (Enter = OK, Esc = cancel)";
        SDL_SetWindowTitle(window, shown.c_str());
    } else {
        SDL_SetWindowTitle(window, title.c_str());
    }
    // The callback runs under the text mutex, so other threads in BeginTextInput, PollTextInput or
    // IsTextActive wait until it returns.
    if (hooks) {
        hooks->text_entry(text_active, text_prompt, text);
    }
}

bool WindowSDL::IsMinimized() const {
    return minimized.load(std::memory_order_relaxed) || GetWidth() <= 0 || GetHeight() <= 0;
}

// Returns true when the entry used up the event. While it is active every key press is taken, so
// typing does not reach the hooks or the window; key releases, mouse events and other pad buttons
// pass on.
bool WindowSDL::HandleTextEvent(const SDL_Event& event) {
    std::lock_guard lock(text_mutex);
    if (!text_active) {
        return false;
    }
    s32 status = 0;
    switch (event.type) {
    case SDL_EVENT_TEXT_INPUT:
        if (event.text.text) {
            text += event.text.text;
        }
        break;
    case SDL_EVENT_KEY_DOWN:
        if (event.key.key == SDLK_BACKSPACE) {
            RemoveLastCharacter(text);
        } else if (event.key.key == SDLK_RETURN || event.key.key == SDLK_KP_ENTER) {
            status = 1;
        } else if (event.key.key == SDLK_ESCAPE) {
            status = 2;
        }
        break;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        if (event.gbutton.button == SDL_GAMEPAD_BUTTON_SOUTH) {
            status = 1;
        } else if (event.gbutton.button == SDL_GAMEPAD_BUTTON_EAST) {
            status = 2;
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    // Ending clears text_active before the title is rebuilt, so UpdateTextTitle restores the plain
    // title and tells the hooks that the entry is over.
    if (status != 0) {
        text_status = status;
        text_active = false;
        SDL_StopTextInput(window);
    }
    UpdateTextTitle();
    return true;
}

void WindowSDL::UpdateMouse() {
    bool text_on;
    {
        std::lock_guard lock(text_mutex);
        text_on = text_active;
    }
    const bool paused = mouse_paused.load(std::memory_order_relaxed);
    // The mouse is locked only while the setting asks for it, the window has the focus, and
    // neither a text entry, the pause nor the layer needs it free. text_active was copied above so
    // that the hook is called without the mutex.
    const bool wanted = KwSettings::Get()->mouse_lock && !text_on && !paused && !(hooks && hooks->captures_input()) &&
                        (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    if (wanted && !mouse_captured) {
        SDL_WarpMouseInWindow(window, static_cast<float>(GetWidth()) * 0.5f, static_cast<float>(GetHeight()) * 0.5f);
        // The flag follows what SDL managed. A failed lock leaves it false and a failed release
        // leaves it true, so the next poll tries again.
        mouse_captured = SDL_SetWindowRelativeMouseMode(window, true);
    } else if (!wanted && mouse_captured) {
        mouse_captured = !SDL_SetWindowRelativeMouseMode(window, false);
    }
    // Only a paused mouse shows the system cursor. Under a text entry or the layer the mouse is
    // free but the cursor stays hidden.
    const bool show = paused && !mouse_captured;
    if (show != cursor_shown) {
        cursor_shown = show;
        if (show) {
            SDL_ShowCursor();
        } else {
            SDL_HideCursor();
        }
    }
}

namespace {

std::string SizeText(const WindowSDL& w) { return std::to_string(w.GetWidth()) + "x" + std::to_string(w.GetHeight()); }

// Called before an event is offered to anyone, so events the hooks use up are logged too. Types
// not listed print nothing.
void LogEvent(const WindowSDL& w, const SDL_Event& event) {
    switch (event.type) {
    case SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED:
        if (const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(event.display.displayID)) {
            WindowLog("display %u mode now %dx%d at %.2f Hz", event.display.displayID, mode->w, mode->h,
                      static_cast<double>(mode->refresh_rate));
        }
        break;
    case SDL_EVENT_WINDOW_SHOWN:
        WindowLog("shown");
        break;
    case SDL_EVENT_WINDOW_HIDDEN:
        WindowLog("hidden");
        break;
    case SDL_EVENT_WINDOW_MINIMIZED:
        WindowLog("minimized");
        break;
    case SDL_EVENT_WINDOW_MAXIMIZED:
        WindowLog("maximized, %s", SizeText(w).c_str());
        break;
    case SDL_EVENT_WINDOW_RESTORED:
        WindowLog("restored, %s", SizeText(w).c_str());
        break;
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
        WindowLog("focus gained");
        break;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        WindowLog("focus lost");
        break;
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        WindowLog("closed by the player");
        break;
    case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
        WindowLog("moved to display %u", static_cast<unsigned>(event.window.data1));
        break;
    case SDL_EVENT_WINDOW_OCCLUDED:
        WindowLog("covered by other windows");
        break;
    case SDL_EVENT_WINDOW_ENTER_FULLSCREEN:
        WindowLog("entered fullscreen, %s", SizeText(w).c_str());
        break;
    case SDL_EVENT_WINDOW_LEAVE_FULLSCREEN:
        WindowLog("left fullscreen, %s", SizeText(w).c_str());
        break;
    default:
        break;
    }
}

} // namespace

// Needs the text mutex held, since it reads the entry's fields. The same table installed again is
// not told anything, and after a removal there is nobody to tell.
void WindowSDL::TakeHooks() {
    const InputHooks* installed = CurrentInputHooks();
    // New hooks learn of an entry that began before them.
    if (std::exchange(hooks, installed) != installed && installed) {
        installed->text_entry(text_active, text_prompt, text);
    }
}

// One pass of the window thread. Hooks and a waiting text entry come first, then a changed display
// mode, the event queue, and last the minimized state and the mouse. A close request only clears
// running, so the rest of the queue is still handled before false is returned.
bool WindowSDL::PollEvents() {
    bool text_on;
    {
        std::lock_guard lock(text_mutex);
        // Taken before the pending entry starts, so that UpdateTextTitle below reports it to the
        // current hooks.
        TakeHooks();
        if (text_pending) {
            text_pending = false;
            text_active = true;
            SDL_StartTextInput(window);
            UpdateTextTitle();
        }
        text_on = text_active;
    }
    if (!text_on) {
        // Text input runs for the entry, else while the hooks want it.
        const bool wanted = hooks && hooks->wants_text_input();
        // Compared with SDL's own state, so start and stop are called only on a change. The block
        // is skipped during an entry, or hooks that want no text would stop its input.
        if (wanted && !SDL_TextInputActive(window)) {
            SDL_StartTextInput(window);
        } else if (!wanted && SDL_TextInputActive(window)) {
            SDL_StopTextInput(window);
        }
    }
    const KwSettings::Record& settings = *KwSettings::Get();
    if (settings.display_mode != display_mode || settings.match_refresh != match_refresh) {
        ApplyDisplayMode(settings.display_mode);
    }

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        LogEvent(*this, event);
        if (event.type == SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED) {
            StorePrimaryRefreshRate();
        }
        if (HandleTextEvent(event)) {
            continue;
        }
        // Hooks changed during the pass: an event pushed after they were
        // removed or replaced goes to the hooks installed now.
        if (CurrentInputHooks() != hooks) {
            std::lock_guard lock(text_mutex);
            TakeHooks();
        }
        // An event the hooks claim skips the switch below. A hook that returned true for a size or
        // close event would keep the window from acting on it.
        if (hooks && hooks->handle_event(event)) {
            continue;
        }
        switch (event.type) {
        case SDL_EVENT_QUIT:
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
            running.store(false, std::memory_order_relaxed);
            break;
        case SDL_EVENT_WINDOW_SHOWN:
        case SDL_EVENT_WINDOW_EXPOSED:
        case SDL_EVENT_WINDOW_RESTORED:
            minimized.store(false, std::memory_order_relaxed);
            StoreDrawableSizeIfPositive();
            break;
        case SDL_EVENT_WINDOW_HIDDEN:
        case SDL_EVENT_WINDOW_MINIMIZED:
        case SDL_EVENT_WINDOW_OCCLUDED:
            minimized.store(true, std::memory_order_relaxed);
            break;
        case SDL_EVENT_WINDOW_RESIZED:
        case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
            StoreDrawableSize();
            break;
        // A click that neither the text entry nor the hooks took ends the pause, and UpdateMouse
        // may lock the mouse again in this same pass.
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
            mouse_paused.store(false, std::memory_order_relaxed);
            break;
        default:
            break;
        }
    }

    const SDL_WindowFlags flags = SDL_GetWindowFlags(window);
    // The flags have the last word over the events handled above. When they alone reveal that the
    // window is back, its size is read again here.
    const bool now_minimized = (flags & (SDL_WINDOW_OCCLUDED | SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
    const bool was_minimized = minimized.exchange(now_minimized, std::memory_order_relaxed);
    if (was_minimized && !now_minimized) {
        StoreDrawableSizeIfPositive();
    }
    UpdateMouse();
    return running.load(std::memory_order_relaxed);
}

float PrimaryRefreshRate() { return primary_refresh_rate.load(std::memory_order_relaxed); }

// Takes effect when the window thread next runs UpdateMouse.
void ToggleMousePause() {
    mouse_paused.store(!mouse_paused.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool MousePaused() { return mouse_paused.load(std::memory_order_relaxed); }

// Prints one line such as "[window] 14:05:09 +12.3 s focus gained". The text is cut at 511
// characters. The limiter can drop it or put a single notice in its place.
void WindowLog(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(log_mutex);
    switch (log_limit.Admit(now)) {
    case EventLogLimit::Verdict::Drop:
        return;
    case EventLogLimit::Verdict::Notice:
        std::snprintf(message, sizeof message, "more window events this minute are not logged");
        break;
    case EventLogLimit::Verdict::Print:
        break;
    }
    const std::time_t wall = std::time(nullptr);
    std::tm local{};
    localtime_r(&wall, &local);
    // Taken from the steady clock, so a change of the system time moves the first time in the line
    // but not this one.
    const double since_load = std::chrono::duration<double>(now - library_loaded).count();
    std::printf("[window] %02d:%02d:%02d +%.1f s %s\n", local.tm_hour, local.tm_min, local.tm_sec, since_load,
                message);
}

// Blocks until the window exists, so the caller can use g_window at once. The title is copied
// because the thread goes on after the caller's string may be gone.
void StartWindowThread(const char* title, s32 width_, s32 height_) {
    window_thread = std::thread([name = std::string(title), width_, height_] {
        Common::SetCurrentThreadName("kilnward:window");
        auto* window = new WindowSDL(width_, height_, name.c_str());
        {
            // The flag and the pointer are set under one lock, so a waiter that sees window_ready
            // also sees g_window.
            std::lock_guard lock(ready_mutex);
            window_ready = true;
            g_window = window;
        }
        ready_cv.notify_all();
        kwgpu_window_loop();
    });
    // Detached since there is nothing to join: kwgpu_window_loop does not return but ends the
    // process.
    window_thread.detach();
    std::unique_lock lock(ready_mutex);
    ready_cv.wait(lock, [] { return window_ready; });
}

} // namespace Frontend

// Polls with a pause of 2 ms, which keeps the thread from spinning. Once the window closes, the
// report runs before the cache is closed, and the cache gets at most the given 2 seconds.
extern "C" void kwgpu_window_loop() {
    ASSERT(g_window != nullptr);
    while (g_window->PollEvents()) {
        SDL_Delay(2);
    }
    LOG_INFO("Frontend", "Window closed by user");
    runtime_report();
    // _Exit runs no destructor: the shader cache's queued writes land here,
    // or the line says how many are dropped.
    Storage::CloseAtExit(std::chrono::seconds(2));
    // _Exit does not flush stdio, so the last lines would be lost without this.
    std::fflush(stdout);
    std::_Exit(0);
}
