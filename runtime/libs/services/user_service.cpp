// The user service (one user, id 1, "Player", logged in from the start) and
// the system service's parameters and status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "services.h"
#include "stop.h"

namespace {

constexpr s32 kUser = 1;
constexpr char kUserName[] = "Player";
constexpr s32 kVideoOutUnsupported = static_cast<s32>(0x80290001);

u32 next_id = 1;
bool login_event_pending = true;

// KW_LANGUAGE as a decimal number, read once; 1 (English) when unset.
s32 language() {
    static const s32 value = [] {
        const char* text = std::getenv("KW_LANGUAGE");
        return text && text[0] != '\0' ? static_cast<s32>(std::strtol(text, nullptr, 10)) : 1;
    }();
    return value;
}

// Minutes east of UTC of the host's local time now, truncated toward zero.
s32 time_zone_minutes() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<s32>(local.tm_gmtoff / 60);
}

s32 say(const char* line) {
    std::printf("Runtime: %s\n", line);
    return 0;
}

} // namespace

std::mutex& services_lock() {
    static std::mutex lock;
    return lock;
}

u32 services_next_id() {
    const std::lock_guard hold(services_lock());
    return next_id++;
}

s32 user_service_initialize() { return say("UserService initialized (user 1 logged in)"); }

s32 user_service_initial_user(s32* user_id) {
    if (!user_id) {
        return kUserServiceBadArgument;
    }
    *user_id = kUser;
    return 0;
}

s32 user_service_login_list(s32* list) {
    if (!list) {
        return kUserServiceBadArgument;
    }
    const s32 users[4] = {kUser, -1, -1, -1};
    std::memcpy(list, users, sizeof users);
    return 0;
}

s32 user_service_user_name(s32 user_id, char* buffer, u64 size) {
    if (user_id != kUser || !buffer) {
        return kUserServiceBadArgument;
    }
    if (size < sizeof kUserName) {
        return kUserServiceBufferTooSmall;
    }
    std::memcpy(buffer, kUserName, sizeof kUserName);
    return 0;
}

s32 user_service_event(u32* event) {
    if (!event) {
        return kUserServiceBadArgument;
    }
    const std::lock_guard hold(services_lock());
    if (!login_event_pending) {
        return kUserServiceNoEvent;
    }
    login_event_pending = false;
    event[0] = 0; // login
    event[1] = kUser;
    return 0;
}

s32 user_service_user_color(s32 user_id, u32* color) {
    if (user_id != kUser || !color) {
        return kUserServiceBadArgument;
    }
    *color = 0;
    return 0;
}

s32 system_service_param(s32 parameter, s32* value) {
    if (!value) {
        return kSystemServiceBadArgument;
    }
    switch (parameter) {
    case 1:
        *value = language();
        return 0;
    case 2:
    case 3:
    case 1000:
        *value = 1;
        return 0;
    case 4:
        *value = time_zone_minutes();
        return 0;
    case 5:
    case 7:
        *value = 0;
        return 0;
    default: {
        char line[64];
        std::snprintf(line, sizeof line, "STOP: unsupported system parameter %d\n", parameter);
        runtime_stop(exit_status::stop, line);
    }
    }
}

s32 system_service_status(void* status) {
    if (!status) {
        return kSystemServiceBadArgument;
    }
    std::memset(status, 0, 12);
    return 0;
}

s32 system_service_receive_event() { return kSystemServiceNoEvent; }

s32 system_service_hide_splash() { return say("SystemService: splash screen hidden"); }

s32 system_service_web_browser() { return say("SystemService: web browser request ignored (offline)"); }

s32 system_service_safe_area(float* ratio) {
    if (!ratio) {
        return kSystemServiceBadArgument;
    }
    *ratio = 1.0f;
    return 0;
}

s32 video_out_stereo_buffers() {
    say("VideoOut: stereo (3D) buffers are not supported; the game keeps its 2D output");
    return kVideoOutUnsupported;
}
