// What every matching-client case runs in: a forked child (the client's
// state belongs to the process) with its own fake server, standard output
// captured so that the child can check its lines, and checks that print
// what was captured when they fail.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_vantnet.h"
#include "online_time.h"
#include "output.h"
#include "process.h"

namespace kwtest {

class OnlineChild {
public:
    // KW_VANTNET_SERVER and its UDP ports name the fake; divisor scales the
    // online timers.
    explicit OnlineChild(unsigned divisor = 1) : capture_(std::tmpfile()) {
        std::fflush(stdout);
        ::dup2(fileno(capture_), STDOUT_FILENO);
        setenv("KW_VANTNET_SERVER", fake.server().c_str(), 1);
        setenv("KW_VANTNET_UDP_PORT", std::to_string(fake.signaling_port()).c_str(), 1);
        setenv("KW_VANTNET_RELAY_PORT", std::to_string(fake.relay_port()).c_str(), 1);
        online_set_time_divisor(divisor);
    }
    // Every line the child printed so far.
    std::string printed() {
        std::fflush(stdout);
        return drain(capture_);
    }
    bool printed_line(const std::string& line) { return has_line(printed(), line); }
    int count(const std::string& line) {
        int n = 0;
        for (const std::string& l : lines_of(printed())) {
            n += l == line;
        }
        return n;
    }
    // "127.0.0.1:<port>" of the fake.
    std::string where() const { return fake.server(); }
    // Every request the fake decoded.
    bool all_decoded() const {
        for (const FakeRequest& r : fake.requests()) {
            if (!r.decoded) {
                return false;
            }
        }
        return true;
    }

    FakeVantnet fake;

private:
    std::FILE* capture_;
};

} // namespace kwtest

// A check in the child: on failure it names the line and shows the output.
#define ONLINE_CHECK(child, condition)                                                                   \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "failed at line %d: %s\nprinted:\n%s", __LINE__, #condition,            \
                         (child).printed().c_str());                                                     \
            return 1;                                                                                    \
        }                                                                                                \
    } while (0)
