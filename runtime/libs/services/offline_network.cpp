// The network, network-control, SSL and HTTP libraries of a console that is
// not connected: byte-order and address helpers work, everything that would
// reach the network fails as the console fails it.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "offline_answers.h"
#include "services.h"

namespace {

// Reports a console without a connection, while byte swaps and IPv4 text conversion do real work.
// The net calls that fail with a code of their own also set net_errno, which the game reads
// through the pointer from net_errno_location. The netctl and HTTP calls give their error by
// return value or out parameter alone.
constexpr s32 kNetErrnoUnreachable = 51;
constexpr s32 kNetErrnoNoFamily = 47;
constexpr s32 kNetFamilyIpv4 = 2;
constexpr u64 kHttpEpollBase = 256;

// The network library's own error number (sceNetErrnoLoc).
s32 net_errno = 0;

} // namespace

s32 net_unreachable() {
    net_errno = kNetErrnoUnreachable;
    return kNetUnreachable;
}

s32* net_errno_location() { return &net_errno; }

// Swaps the low two bytes and keeps the upper half: 0x12345678 becomes 0x12347856.
u32 net_swap16(u32 value) { return (value & 0xFFFF0000u) | ((value & 0xFF) << 8) | ((value >> 8) & 0xFF); }

u32 net_swap32(u32 value) { return __builtin_bswap32(value); }

s32 net_inet_pton(s32 family, const char* text, void* address) {
    if (family != kNetFamilyIpv4) {
        net_errno = kNetErrnoNoFamily;
        return kNetNoFamily;
    }
    // The host's answer is passed on as it is: 1 for a parsed address, 0 for text that is not an
    // IPv4 address.
    return ::inet_pton(AF_INET, text, address);
}

const char* net_inet_ntop(s32 family, const void* address, char* buffer, u32 size) {
    if (family != kNetFamilyIpv4) {
        net_errno = kNetErrnoNoFamily;
        return nullptr;
    }
    return ::inet_ntop(AF_INET, address, buffer, size);
}

s32 netctl_state(s32* state) {
    if (!state) {
        return kNetCtlBadArgument;
    }
    *state = 0; // disconnected
    return 0;
}

s32 netctl_not_connected() { return kNetCtlNotConnected; }

s32 netctl_result(s32, s32* result) {
    if (!result) {
        return kNetCtlBadArgument;
    }
    *result = kNetCtlNotConnected;
    return 0;
}

s32 netctl_register_callback(const void*, const void*, s32* id) {
    if (!id) {
        return kNetCtlBadArgument;
    }
    *id = static_cast<s32>(services_next_id());
    return 0;
}

s32 netctl_nat_info(u8* info) {
    if (!info) {
        return kNetCtlBadArgument;
    }
    const s32 no_stun = 0, nat_type = 3;
    const u32 mapped = 0;
    // Bytes 0 to 3 are left as the caller set them. The fields are copied because a byte pointer
    // promises no alignment for s32.
    std::memcpy(info + 4, &no_stun, 4);
    std::memcpy(info + 8, &nat_type, 4);
    std::memcpy(info + 12, &mapped, 4);
    return 0;
}

// The counter starts at 1, so the lowest handle is 257.
s32 http_create_epoll(s32, u64* handle) {
    if (!handle) {
        return kHttpBadArgument;
    }
    *handle = services_next_id() + kHttpEpollBase;
    return 0;
}

s32 http_no_connection() { return kHttpNoConnection; }

s32 http_wait_request(u64, void*, s32, s32 timeout_us) {
    // Sleeps the whole timeout before reporting zero events, so a game that waits in a loop does
    // not spin. A zero or negative timeout returns at once.
    if (timeout_us > 0) {
        ::usleep(static_cast<useconds_t>(timeout_us));
    }
    return 0;
}
