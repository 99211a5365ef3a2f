// Who this player is online, and the online state the game asks about:
// always signed in and connected while online play is on.
#include <cstdlib>
#include <cstring>

#include "guest_access.h"
#include "np.h"
#include "console_error.h"
#include "vantnet.h"

namespace {

constexpr char kDefaultName[] = "KilnWard";
constexpr s32 kSignedIn = 2;
constexpr s32 kNetConnected = 3;
constexpr u8 kAdultAge = 30;
constexpr s32 kPresenceOnline = 1;

bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A store to the game's out pointer: null is the library's argument error,
// a pointer that cannot be written the kernel's.
template <typename T>
s32 store(T* out, const T& value, s32 null_error) {
    if (!out) {
        return null_error;
    }
    return guest_store(out, value) ? kConsoleOk : kernel_error::efault;
}

s32 store_bytes(void* out, const void* bytes, std::size_t size, s32 null_error) {
    if (!out) {
        return null_error;
    }
    return guest_copy_out(out, bytes, size) ? kConsoleOk : kernel_error::efault;
}

} // namespace

void online_id(u8 (&out)[kOnlineIdBytes]) {
    std::memset(out, 0, sizeof out);
    const char* name = vantnet_enabled() ? vantnet_npid() : std::getenv("KW_ONLINE_NAME");
    std::size_t kept = 0;
    for (const char* c = name ? name : ""; *c && kept < kOnlineIdChars; ++c) {
        if (allowed(*c)) {
            out[kept++] = static_cast<u8>(*c);
        }
    }
    if (kept == 0) {
        std::memcpy(out, kDefaultName, sizeof kDefaultName - 1);
    }
}

s32 np_get_state(s32, s32* state) { return store(state, kSignedIn, np_error::bad_argument); }

s32 np_get_online_id(s32, u8* out) {
    u8 id[kOnlineIdBytes];
    online_id(id);
    return store_bytes(out, id, sizeof id, np_error::bad_argument);
}

s32 np_get_np_id(s32, u8* out) {
    u8 npid[kNpIdBytes] = {};
    u8 id[kOnlineIdBytes];
    online_id(id);
    std::memcpy(npid, id, sizeof id);
    return store_bytes(out, npid, sizeof npid, np_error::bad_argument);
}

s32 np_check_availability(s32, const void* b) { return b ? kConsoleOk : np_error::bad_argument; }

s32 np_get_parental_control_info(s32, const void* b, u8* age, u8* info) {
    if (!b || !age || !info) {
        return np_error::bad_argument;
    }
    // No restrictions: a 16-bit 0 and a byte 0.
    const u8 none[3] = {};
    if (!guest_writable(age, 1) || !guest_writable(info, sizeof none)) {
        return kernel_error::efault;
    }
    return guest_store(age, kAdultAge) && guest_copy_out(info, none, sizeof none) ? kConsoleOk
                                                                                  : kernel_error::efault;
}

s32 np_poll(s32, s32* result) { return store(result, s32{0}, np_error::bad_argument); }

s32 np_get_game_presence_status(const void* a, s32* status) {
    if (!a) {
        return np_error::bad_argument;
    }
    return store(status, kPresenceOnline, np_error::bad_argument);
}

s32 netctl_get_state(s32* state) { return store(state, kNetConnected, np_error::netctl_bad_argument); }
