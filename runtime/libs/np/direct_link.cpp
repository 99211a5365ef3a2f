// The direct link's frames, the host's broadcast of room changes, and the
// checks of what a peer sends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "direct_link.h"
#include "online_io.h"
#include "room_state.h"

namespace {

constexpr u16 kLinkVersion = 1;
// Sends happen under m2_lock: a peer that stops reading holds it this long
// at most.
constexpr long kSendLimitSeconds = 5;
constexpr std::size_t kHeaderBytes = 8;

#pragma pack(push, 1)
struct link_header {
    u32 length;
    u16 type;
    u16 version;
};
#pragma pack(pop)
static_assert(sizeof(link_header) == kHeaderBytes);

bool terminated(const u8 (&npid)[kNpIdBytes]) { return std::memchr(npid, 0, sizeof npid) != nullptr; }

} // namespace

direct_state& direct() {
    static direct_state state;
    return state;
}

int link_send(std::size_t peer, u16 type, const void* payload, std::size_t length) {
    direct_state& d = direct();
    const int socket = d.peers[peer].socket;
    const link_header header{static_cast<u32>(length), type, kLinkVersion};
    std::lock_guard guard(d.send_locks[peer]);
    if (online_send_all(socket, &header, sizeof header) && (length == 0 || online_send_all(socket, payload, length))) {
        return 0;
    }
    // A peer that does not take what is sent (its send time-out passed) is
    // not waited for again: the link ends, and its receiving thread frees it.
    ::shutdown(socket, SHUT_RDWR);
    return -1;
}

void link_socket_options(int socket) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval limit{kSendLimitSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int link_receive(int socket, u16* type, std::vector<u8>* payload, u64 deadline) {
    link_header header;
    if (!online_receive_all(socket, &header, sizeof header, deadline)) {
        return -1;
    }
    // A peer is not authenticated: nothing larger than the largest message
    // is allocated for it.
    if (header.version != kLinkVersion || header.length > kLinkMaxPayload) {
        return -1;
    }
    payload->resize(header.length);
    if (header.length && !online_receive_all(socket, payload->data(), header.length, deadline)) {
        return -1;
    }
    *type = header.type;
    return 0;
}

void send_update(u16 event, u16 member, u32 value, u32 value2, int skip) {
    if (direct_joins()) {
        return;
    }
    direct_state& d = direct();
    link_update update{};
    update.event = event;
    update.member = member;
    update.value = value;
    update.value2 = value2;
    std::memcpy(&update.current, &rooms().current, sizeof update.current);
    for (std::size_t i = 0; i < kLinkPeers; ++i) {
        if (d.peers[i].in_use && static_cast<int>(i) != skip) {
            link_send(i, kLinkRoomUpdate, &update, sizeof update);
        }
    }
}

bool slots_acceptable(const room_bin_slot (&bins)[2]) {
    return bins[0].size <= kBinBytes && bins[1].size <= kBinBytes;
}

const char* room_record_problem(const room& r) {
    if (r.in_room > 1) {
        return "in-room flag not 0 or 1";
    }
    if (r.max_slots < 1 || r.max_slots > kRoomMembers) {
        return "maximum slots not 1 to 4";
    }
    bool sizes = slots_acceptable(r.internal) && slots_acceptable(r.external_pair) && r.external_one.size <= kBinBytes;
    for (const room_member_slot& m : r.members) {
        sizes = sizes && slots_acceptable(m.bins);
    }
    if (!sizes) {
        return "a data size above 512";
    }
    if (r.int_count > kRoomInts) {
        return "more than 8 integer attributes";
    }
    for (std::size_t i = 0; i < kRoomMembers; ++i) {
        const room_member_slot& m = r.members[i];
        if (!terminated(m.npid)) {
            return "an NP id without its end";
        }
        if (!m.in_use) {
            continue;
        }
        if (m.member == 0) {
            return "a member id of 0";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (r.members[j].in_use && r.members[j].member == m.member) {
                return "a member id twice";
            }
        }
    }
    return nullptr;
}
