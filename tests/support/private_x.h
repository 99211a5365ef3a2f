// An X server of a test's own: Xvfb on a display it picks itself, so that
// no other test's window covers the one under test. Stopped on destruction.
#pragma once

#include <string>

#include <sys/types.h>

namespace kwtest {

class PrivateX {
public:
    // Starts Xvfb with one screen of `screen` ("1920x1080x24") and waits up
    // to 30 s for it to take a display.
    explicit PrivateX(const std::string& screen);
    ~PrivateX();
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }
    // Why it did not start.
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

} // namespace kwtest
