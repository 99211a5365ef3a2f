// What an X server shows: a program's window found by its title and its
// owner's process id, and its pixels read with XGetImage. The tests and
// tools/xshot share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rgb_image.h"

struct _XDisplay;

namespace kwtest {

// The parent of process `pid` from /proc, or 0.
long ParentOf(long pid);

class XCapture {
public:
    // Connects to `display` (":N"), or to $DISPLAY when it is empty. Errors
    // about windows that go while they are looked at are ignored: other
    // programs' windows come and go.
    explicit XCapture(const std::string& display = {});
    ~XCapture();
    XCapture(const XCapture&) = delete;
    XCapture& operator=(const XCapture&) = delete;

    bool Connected() const { return display_ != nullptr; }
    _XDisplay* Display() const { return display_; }

    // Depth first over the window tree: the first window titled `title`
    // whose process id (_NET_WM_PID) `owner` accepts; 0 when there is none.
    unsigned long FindWindow(const std::string& title, const std::function<bool(long pid)>& owner) const;
    // FindWindow, asked again every 10 ms until `limit` has passed.
    unsigned long WaitForWindow(const std::string& title, const std::function<bool(long pid)>& owner,
                                std::chrono::milliseconds limit) const;
    // The window's _NET_WM_PID, or 0.
    long WindowPid(unsigned long window) const;
    // The window's size; nothing once it is gone.
    std::optional<std::pair<int, int>> Size(unsigned long window) const;
    // What the server shows of the window's rectangle at (x, y); nothing
    // when the window is gone or the rectangle leaves it.
    std::optional<RgbImage> Capture(unsigned long window, int x, int y, int width, int height) const;
    // The whole window.
    std::optional<RgbImage> Capture(unsigned long window) const;

private:
    _XDisplay* display_ = nullptr;
};

} // namespace kwtest
