// A driver in a fresh process, for what the present thread reads once from
// the environment: it runs for a while and prints its status lines.
#include <chrono>
#include <mutex>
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
        if (scenario == "flips") {
            // Blank flips at least 100 ms apart: each waits for the one
            // before to be done.
            driver.Open(nullptr);
            auto& port = *driver.GetPort(Libraries::VideoOut::VideoOutDriver::kMainPortHandle);
            for (s64 i = 1; i <= 4; ++i) {
                std::this_thread::sleep_for(100ms);
                driver.SubmitFlip(&port, -1, i, false);
                for (int wait = 0; wait < 6000; ++wait) {
                    {
                        std::scoped_lock lock{port.port_mutex};
                        if (port.flip_status.count == static_cast<u64>(i)) {
                            break;
                        }
                    }
                    std::this_thread::sleep_for(10ms);
                }
            }
        }
    }
    std::fflush(stdout);
    return 0;
}
