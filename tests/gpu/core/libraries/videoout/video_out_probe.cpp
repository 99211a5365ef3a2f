// A driver in a fresh process, for what the present thread reads once from
// the environment: it runs for a while and prints its status lines.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/libraries/videoout/driver.h"
#include "kw_settings.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::string scenario = argc > 1 ? argv[1] : "";
    {
        Libraries::VideoOut::VideoOutDriver driver{1920, 1080};
        std::this_thread::sleep_for(250ms);
        if (scenario == "change") {
            KwSettings::Get()->fps_limit = 30;
            std::this_thread::sleep_for(250ms);
        }
    }
    std::fflush(stdout);
    return 0;
}
