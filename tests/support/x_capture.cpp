/*
 * Looks up windows on an X server and copies their pixels into an RgbImage, one 0xRRGGBB word per
 * pixel. Requests share the connection opened in the constructor, whose error handler lets a
 * failed request return to its caller instead of ending the process. FindWindow walks the tree and
 * asks WindowPid about windows whose title matches; WaitForWindow repeats that search. Capturing a
 * whole window asks Size first, then reads that rectangle. ParentOf needs no connection: it reads
 * /proc.
 */
#include "x_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace kwtest {
namespace {

// The bits of one 8-bit channel under `mask`, as the low byte.
std::uint32_t Channel(unsigned long pixel, unsigned long mask) {
    // Without this return, the shift would be the full width of the type, which is undefined, and
    // the scaling would divide by zero.
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const unsigned long width = static_cast<unsigned long>(std::popcount(mask));
    const unsigned long value = (pixel & mask) >> shift;
    // Wide channels keep their top eight bits, so ten-bit 1023 becomes 255. Narrow ones are scaled
    // so that full stays full: five-bit 31 gives 255, and 16 gives 16 * 255 / 31 = 131.
    return static_cast<std::uint32_t>(width >= 8 ? value >> (width - 8) : value * 255 / ((1ul << width) - 1));
}

} // namespace

long ParentOf(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces or ')', so fields are counted from
    // the last one. A process that is gone leaves the text empty and ends here.
    const std::size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) {
        return 0;
    }
    char state = 0;
    long parent = 0;
    return std::sscanf(text.c_str() + end_of_name + 1, " %c %ld", &state, &parent) == 2 ? parent : 0;
}

XCapture::XCapture(const std::string& display) : display_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    // Xlib's default handler exits the process on an error such as BadWindow. The handler is set
    // for the whole process, not just this connection.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
}

XCapture::~XCapture() {
    if (display_) {
        XCloseDisplay(display_);
    }
}

long XCapture::WindowPid(unsigned long window) const {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data && items == 1) {
        // Xlib hands out 32-bit property items as longs, also where a long has 64 bits, hence the
        // cast.
        pid = *reinterpret_cast<long*>(data);
    }
    // A property of another type can come back as a buffer with no items, so freeing does not
    // depend on the check above.
    if (data) {
        XFree(data);
    }
    return pid;
}

unsigned long XCapture::FindWindow(const std::string& title, const std::function<bool(long pid)>& owner) const {
    if (!display_) {
        return 0;
    }
    // Held in a std::function so that the lambda can call itself. A window with the right title
    // but the wrong owner does not end the search: its children are still looked at.
    const std::function<Window(Window)> search = [&](Window under) -> Window {
        char* name = nullptr;
        if (XFetchName(display_, under, &name) && name) {
            const bool match = title == name;
            XFree(name);
            if (match && owner(WindowPid(under))) {
                return under;
            }
        }
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display_, under, &root, &parent, &children, &count)) {
            // Stops at the first hit but still reaches XFree below. Siblings come in stacking
            // order, lowest first.
            for (unsigned i = 0; i < count && !found; ++i) {
                found = search(children[i]);
            }
            if (children) {
                XFree(children);
            }
        }
        return found;
    };
    return search(DefaultRootWindow(display_));
}

unsigned long XCapture::WaitForWindow(const std::string& title, const std::function<bool(long pid)>& owner,
                                      std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const unsigned long window = FindWindow(title, owner)) {
            return window;
        }
        // Checked after the search, so even a limit of zero looks once. Without a connection there
        // is nothing to wait for.
        if (!display_ || std::chrono::steady_clock::now() >= end) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::pair<int, int>> XCapture::Size(unsigned long window) const {
    XWindowAttributes attributes{};
    if (!display_ || !XGetWindowAttributes(display_, window, &attributes)) {
        return std::nullopt;
    }
    return std::pair{attributes.width, attributes.height};
}

std::optional<RgbImage> XCapture::Capture(unsigned long window, int x, int y, int width, int height) const {
    // Must come before the casts to unsigned, which would turn -1 into a huge size.
    if (!display_ || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    // Waits until the server has handled the requests already sent on this connection; False keeps
    // queued events.
    XSync(display_, False);
    XImage* image = XGetImage(display_, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image) {
        return std::nullopt;
    }
    RgbImage rgb{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image, column, row);
            rgb.pixels[static_cast<std::size_t>(row) * width + column] = Channel(pixel, image->red_mask) << 16 |
                                                                        Channel(pixel, image->green_mask) << 8 |
                                                                        Channel(pixel, image->blue_mask);
        }
    }
    XDestroyImage(image);
    return rgb;
}

std::optional<RgbImage> XCapture::Capture(unsigned long window) const {
    // The size is a separate request: if the window shrinks before the read, the rectangle leaves
    // it and the result is empty.
    const std::optional<std::pair<int, int>> size = Size(window);
    if (!size) {
        return std::nullopt;
    }
    return Capture(window, 0, 0, size->first, size->second);
}

} // namespace kwtest
