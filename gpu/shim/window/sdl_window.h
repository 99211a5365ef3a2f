// The one SDL3 window of the GPU library, created and served by the thread
// "kilnward:window". Only that thread calls SDL; other threads read the
// size and state through atomics and use the text entry under its mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/types.h"

struct SDL_Window;
union SDL_Event;

namespace Frontend {

struct InputHooks;

enum class WindowSystemType : u8 {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

struct WindowSystemInfo {
    void* display_connection = nullptr; // X11 Display* or wl_display*
    void* render_surface = nullptr;     // X11 window number or wl_surface*
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

class WindowSDL {
public:
    // Creates the window; a failure stops the process (status 23).
    WindowSDL(s32 width, s32 height, const char* title);
    ~WindowSDL();
    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    // One pass of the event loop; false once a quit or close was asked.
    bool PollEvents();
    // 0 windowed, 1 borderless, 2 fullscreen.
    void ApplyDisplayMode(s32 mode);
    void BeginTextInput(const std::string& text, const std::string& prompt);
    s32 PollTextInput(std::string& out);
    // Window title and input hooks from the entry state; the caller holds the
    // text mutex (the window thread, inside its passes).
    void UpdateTextTitle();
    bool IsMinimized() const;

    s32 GetWidth() const { return width.load(std::memory_order_relaxed); }
    s32 GetHeight() const { return height.load(std::memory_order_relaxed); }
    bool IsRunning() const { return running.load(std::memory_order_relaxed); }
    // The entry runs: the window thread has taken a begun entry and it has
    // not been confirmed or cancelled yet.
    bool IsTextActive();
    const WindowSystemInfo& GetWindowInfo() const { return window_info; }
    SDL_Window* GetSDLWindow() const { return window; }

private:
    void StoreDrawableSize();
    void StoreDrawableSizeIfPositive();
    // True when the text entry took the event.
    bool HandleTextEvent(const SDL_Event& event);
    // The installed input hooks become this pass's; the caller holds the
    // text mutex.
    void TakeHooks();
    void UpdateMouse();

    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> running{true};
    std::atomic<bool> minimized{false};
    std::mutex text_mutex;
    bool text_pending = false;
    bool text_active = false;
    s32 display_mode = -1;
    bool match_refresh = false;
    bool mouse_captured = false;
    bool cursor_shown = false;
    s32 text_status = 0;
    std::string text;
    std::string text_prompt;
    std::string title;
    SDL_Window* window = nullptr;
    WindowSystemInfo window_info;
    // The input hooks as this pass of the window thread took them.
    const InputHooks* hooks = nullptr;
};

// The primary display's refresh rate in Hz as the window thread last saw
// it, at the window's creation and at every change of the display's mode; 0
// when SDL reports none.
float PrimaryRefreshRate();

void ToggleMousePause();
bool MousePaused();

// "[window] hh:mm:ss +s.s s message" on standard output, at most 40 a minute.
[[gnu::format(printf, 1, 2)]] void WindowLog(const char* format, ...);

// Starts the detached window thread and waits until g_window is published.
void StartWindowThread(const char* title, s32 width, s32 height);

} // namespace Frontend

extern "C" Frontend::WindowSDL* g_window;
