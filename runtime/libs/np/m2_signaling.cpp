// The game's signalling queries: whether a member is reachable, and where.
#include <arpa/inet.h>

#include <cstring>

#include "guest_access.h"
#include "np.h"
#include "console_error.h"
#include "p2p.h"
#include "room_state.h"
#include "vantnet.h"

namespace {

constexpr s32 kConnected = 2;
constexpr u32 kBandwidth = 10000;
constexpr u32 kRoundTripLimit = 10000000;

template <typename T>
bool store_when_given(T* out, const T& value) {
    return !out || guest_store(out, value);
}

// Under m2_lock: the member is in the room, and its NP id.
bool in_room(u16 member, u8 (*npid)[kNpIdBytes]) {
    room_state& s = rooms();
    if (!s.current.in_room) {
        return false;
    }
    const room_member_slot* slot = find_member(s.current, member);
    if (slot && npid) {
        std::memcpy(*npid, slot->npid, sizeof *npid);
    }
    return slot != nullptr;
}

} // namespace

s32 m2_signaling_status(u16 context, u64, u16 member, s32* status, u32* address, u16* port) {
    bool other = false;
    u32 where = 0;
    {
        std::lock_guard guard(m2_lock);
        if (!m2_find_context(context)) {
            return np_error::unknown_context;
        }
        other = in_room(member, nullptr) && member != rooms().my_member;
        where = other ? member_address(member) : 0;
    }
    // The peer-to-peer layer is asked with m2_lock released.
    const bool up = other && (!vantnet_enabled() || p2p_member_established(member));
    const bool written = store_when_given(status, up ? kConnected : 0) && store_when_given(address, up ? where : 0) &&
                         store_when_given(port, up ? signaling_port() : u16{0});
    return written ? kConsoleOk : kernel_error::efault;
}

s32 m2_signaling_info(u16 context, u64, u16 member, s32 code, u8* out) {
    u8 record[kNpIdBytes] = {};
    u8 npid[kNpIdBytes] = {};
    bool present;
    u32 where;
    {
        std::lock_guard guard(m2_lock);
        if (!m2_find_context(context)) {
            return np_error::unknown_context;
        }
        if (!out) {
            return np_error::m2_bad_argument;
        }
        present = in_room(member, &npid);
        where = member_address(member);
    }
    switch (code) {
    case 1:
        std::memcpy(record, &kBandwidth, sizeof kBandwidth);
        break;
    case 2:
        std::memcpy(record, &kRoundTripLimit, sizeof kRoundTripLimit);
        break;
    case 3:
    case 7:
        if (present) {
            std::memcpy(record, npid, sizeof npid);
        }
        break;
    case 4:
    case 5: {
        const u16 port = signaling_port();
        std::memcpy(record, &where, sizeof where);
        std::memcpy(record + 4, &port, sizeof port);
        break;
    }
    default:
        break;
    }
    if (!guest_copy_out(out, record, sizeof record)) {
        return kernel_error::efault;
    }
    return present ? kConsoleOk : np_error::m2_bad_argument;
}

s32 m2_signaling_local_net_info(u8* out) {
    if (!out) {
        return np_error::m2_bad_argument;
    }
    const u32 loopback = htonl(INADDR_LOOPBACK);
    const u32 one = 1;
    const bool written = guest_copy_out(out + 8, &loopback, 4) && guest_copy_out(out + 12, &loopback, 4) &&
                         guest_copy_out(out + 16, &one, 4);
    return written ? kConsoleOk : kernel_error::efault;
}
