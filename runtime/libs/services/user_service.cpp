// The user service (one user, id 1, "Player", logged in from the start) and
// the system service's parameters and status.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "guest_access.h"
#include "services.h"
#include "stop.h"

namespace {

// Presents one user who is logged in from the start, and holds the id counter and mutex that other
// libraries share. Results go to the game through guest_store and guest_copy_out, and a failed
// write becomes the library's bad-argument code. The login is delivered once: after
// user_service_event has succeeded, later calls find no event.
constexpr s32 kUser = 1;
constexpr char kUserName[] = "Player";

u32 next_id = 1;
bool login_event_pending = true;

// KW_LANGUAGE as a decimal number, read once; 1 (English) when unset.
s32 language() {
    // The static is initialised once, even with several threads asking, so later changes to the
    // environment have no effect. An empty setting counts as unset, but text that does not start
    // with a number gives 0.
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
    // tm_gmtoff is in seconds and includes daylight saving: three and a half hours west is -12600,
    // which gives -210.
    return static_cast<s32>(local.tm_gmtoff / 60);
}

// The result is 0 so that a call which only logs can return it directly.
s32 say(const char* line) {
    std::printf("Runtime: %s\n", line);
    return 0;
}

} // namespace

std::mutex& services_lock() {
    // Constructed on first use, so it is ready even for a caller that runs during static
    // initialisation.
    static std::mutex lock;
    return lock;
}

u32 services_next_id() {
    // Takes the mutex itself; it is not recursive, so a caller already holding it would deadlock.
    const std::lock_guard hold(services_lock());
    return next_id++;
}

s32 user_service_initialize() { return say("UserService initialized (user 1 logged in)"); }

s32 user_service_initial_user(s32* user_id) {
    return user_id && guest_store(user_id, kUser) ? 0 : kUserServiceBadArgument;
}

s32 user_service_login_list(s32* list) {
    // The list has four places, and -1 marks the ones without a user.
    const s32 users[4] = {kUser, -1, -1, -1};
    return list && guest_copy_out(list, users, sizeof users) ? 0 : kUserServiceBadArgument;
}

s32 user_service_user_name(s32 user_id, char* buffer, u64 size) {
    if (user_id != kUser || !buffer) {
        return kUserServiceBadArgument;
    }
    // The size includes the terminator: "Player" needs 7 bytes, so a buffer of 6 is refused.
    if (size < sizeof kUserName) {
        return kUserServiceBufferTooSmall;
    }
    return guest_copy_out(buffer, kUserName, sizeof kUserName) ? 0 : kUserServiceBadArgument;
}

s32 user_service_event(u32* event) {
    if (!event) {
        return kUserServiceBadArgument;
    }
    // Held until the flag is cleared, so two threads asking at once cannot both receive the login.
    const std::lock_guard hold(services_lock());
    if (!login_event_pending) {
        return kUserServiceNoEvent;
    }
    // The event stays pending for a game that cannot receive it.
    const u32 login[2] = {0, static_cast<u32>(kUser)};
    if (!guest_copy_out(event, login, sizeof login)) {
        return kUserServiceBadArgument;
    }
    login_event_pending = false;
    return 0;
}

s32 user_service_user_color(s32 user_id, u32* color) {
    return user_id == kUser && color && guest_store(color, 0u) ? 0 : kUserServiceBadArgument;
}

s32 system_service_param(s32 parameter, s32* value) {
    if (!value) {
        return kSystemServiceBadArgument;
    }
    s32 answer = 0;
    switch (parameter) {
    case 1:
        answer = language();
        break;
    case 2:
    case 3:
    case 1000:
        answer = 1;
        break;
    case 4:
        answer = time_zone_minutes();
        break;
    case 5:
    case 7:
        answer = 0;
        break;
    default: {
        char line[64];
        std::snprintf(line, sizeof line, "STOP: unsupported system parameter %d\n", parameter);
        runtime_stop(exit_status::stop, line);
    }
    }
    return guest_store(value, answer) ? 0 : kSystemServiceBadArgument;
}

s32 system_service_status(void* status) {
    static constexpr u8 kStatus[12] = {};
    return status && guest_copy_out(status, kStatus, sizeof kStatus) ? 0 : kSystemServiceBadArgument;
}

s32 system_service_receive_event() { return kSystemServiceNoEvent; }

s32 system_service_hide_splash() { return say("SystemService: splash screen hidden"); }

s32 system_service_web_browser() { return say("SystemService: web browser request ignored (offline)"); }

s32 system_service_safe_area(float* ratio) {
    return ratio && guest_store(ratio, 1.0f) ? 0 : kSystemServiceBadArgument;
}

s32 video_out_stereo_buffers() {
    say("VideoOut: stereo (3D) buffers are not supported; the game keeps its 2D output");
    return kVideoOutUnsupported;
}
