#include "online_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantnet.h"

namespace {

std::atomic<int> exact_math{0};
// Set once on the first thread before the game runs, only read after.
char title_id[16];
char app_version[16];

void keep(char (&to)[16], const char* from) { std::snprintf(to, sizeof to, "%s", from ? from : ""); }

} // namespace

bool online_play_configured() {
    const char* online = std::getenv("KW_ONLINE");
    return (online && online[0] == '1') || vantnet_enabled();
}

bool online_play_on() {
    static const bool on = online_play_configured();
    return on;
}

const char* online_join_target() {
    static const std::string target = [] {
        const char* join = std::getenv("KW_ONLINE_JOIN");
        return std::string(join ? join : "");
    }();
    return target.c_str();
}

void runtime_np_set_exact_math(int exact) { exact_math.store(exact, std::memory_order_relaxed); }

void runtime_np_set_game(const char* id, const char* version) {
    keep(title_id, id && std::strcmp(id, kUsRelease) == 0 ? "" : id);
    keep(app_version, version);
}

int runtime_np_exact_math() { return exact_math.load(std::memory_order_relaxed); }
const char* runtime_np_title_id() { return title_id; }
const char* runtime_np_app_version() { return app_version; }
