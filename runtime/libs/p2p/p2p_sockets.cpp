// The game's peer-to-peer sockets: virtual sockets whose datagrams travel
// as type-3 datagrams of the link, addressed by member (10.77.x.y) and
// virtual port. Results and error numbers are the network library's.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "console_error.h"
#include "guest_access.h"
#include "online_debug.h"
#include "p2p_state.h"

namespace {

constexpr s32 kFamilyInet = 2;
constexpr s32 kTypeDatagramP2p = 6;
constexpr s32 kTypeStreamP2p = 10;
constexpr s32 kLevelSocket = 0xFFFF;
constexpr s32 kOptionNonBlocking = 0x1200;
// Affects a single net_recvfrom call, where kOptionNonBlocking changes the socket until it is set
// again.
constexpr s32 kFlagDontWait = 0x80;
constexpr int kSendDebugLines = 8;

constexpr s32 kBadDescriptor = 9;
constexpr s32 kBadAddress = 14;
constexpr s32 kInvalid = 22;
constexpr s32 kWouldBlock = 35;
constexpr s32 kNoType = 43;
constexpr s32 kNoBuffers = 48;
constexpr s32 kUnreachable = 51;

// Records the number and returns it offset by kNetErrorBase, so that a caller can report both in
// one return statement.
s32 fail(s32 number) {
    p2p_set_errno(number);
    return kNetErrorBase + number;
}

std::atomic<int> send_lines{kSendDebugLines};

// Call with `lock` held, and use the result only under it. Ids map straight to slots: 0x7003 is
// slot 3, and 0x7010 is past the last of the 16. A closed slot yields null until net_socket opens
// it again under the same id.
p2p_socket* find_socket(s32 id) {
    const s32 index = id - kP2pSocketBase;
    if (index < 0 || index >= static_cast<s32>(kP2pSockets)) {
        return nullptr;
    }
    p2p_socket& socket = p2p().sockets[index];
    return socket.in_use ? &socket : nullptr;
}

void debug_send(const p2p_socket& socket, const p2p_sockaddr* to, u64 size, bool dropped) {
    // The debug setting is tested first, so sends made while it is off use up none of the lines.
    if (!runtime_online_debug() || !online_take_line(send_lines)) {
        return;
    }
    online_print("P2P: datagram from vport %u to %s vport %u, %llu bytes%s\n", socket.vport,
                 to ? p2p_dotted(to->address).c_str() : "(none)", to ? ntohs(to->vport) : 0,
                 static_cast<unsigned long long>(size), dropped ? " (no such member: dropped)" : "");
}

} // namespace

s32 net_socket(const char* name, s32 family, s32 type, s32) {
    if (runtime_online_debug()) {
        online_print("P2P: sceNetSocket(%s, family %d, type %d)\n", name ? name : "", family, type);
    }
    if (family != kFamilyInet || (type != kTypeDatagramP2p && type != kTypeStreamP2p)) {
        return fail(kUnreachable);
    }
    // Streams get past the check above only to be refused here with an error number of their own.
    if (type == kTypeStreamP2p) {
        return fail(kNoType);
    }
    p2p_start();
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    // The first free slot wins, so an id comes back into use soon after its socket is closed.
    for (std::size_t i = 0; i < kP2pSockets; ++i) {
        p2p_socket& socket = s.sockets[i];
        if (!socket.in_use) {
            socket.in_use = true;
            socket.id = kP2pSocketBase + static_cast<s32>(i);
            socket.type = kTypeDatagramP2p;
            socket.non_blocking = false;
            socket.vport = 0;
            socket.real_port = 0;
            socket.fifo.clear();
            // Counted up and not reset, so a reader that slept through a close and a reopening of
            // this slot can tell the new socket from its own.
            ++socket.serial;
            return socket.id;
        }
    }
    return fail(kNoBuffers);
}

s32 net_bind(s32 id, const p2p_sockaddr* address, u32) {
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    p2p_socket* socket = find_socket(id);
    if (!socket) {
        return fail(kBadDescriptor);
    }
    if (!address) {
        return fail(kInvalid);
    }
    p2p_sockaddr at;
    // Copied before anything is assigned, so an unreadable address leaves the earlier binding as
    // it was.
    if (!guest_load(address, &at)) {
        return fail(kBadAddress);
    }
    socket->vport = ntohs(at.vport);
    socket->real_port = at.port;
    // The first real port bound becomes the game's port and later binds do not replace it;
    // net_recvfrom reports it as the port of every sender.
    if (socket->real_port && !s.game_port) {
        s.game_port = socket->real_port;
    }
    if (runtime_online_debug()) {
        online_print("P2P: socket %#x bound to port %u vport %u\n", id, ntohs(socket->real_port), socket->vport);
    }
    return 0;
}

// Only the non-blocking option has an effect. Another level or name, a null value or a size below
// 4 still returns 0 and changes nothing.
s32 net_setsockopt(s32 id, s32 level, s32 name, const void* value, u32 size) {
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    p2p_socket* socket = find_socket(id);
    if (!socket) {
        return fail(kBadDescriptor);
    }
    if (level == kLevelSocket && name == kOptionNonBlocking && size >= 4 && value) {
        s32 on;
        if (!guest_copy_in(&on, value, sizeof on)) {
            return fail(kBadAddress);
        }
        socket->non_blocking = on != 0;
        // A reader already asleep has to look at non_blocking again; without the wake it would
        // sleep on until a datagram came.
        s.arrived.notify_all();
    }
    return 0;
}

// Success means accepted, not delivered: the result of p2p_send_packet is not passed on, and a
// datagram above kP2pMaxPayload is not sent at all. With size 9001, `goes` is false and the call
// still returns 9001 if the member is known.
s32 net_sendto(s32 id, const void* data, u64 size, s32, const p2p_sockaddr* given, u32) {
    // The game's memory, read before the lock: the address, and the data
    // when it is small enough to go.
    p2p_sockaddr copy{};
    const p2p_sockaddr* to = given && guest_load(given, &copy) ? &copy : nullptr;
    std::vector<u8> bytes;
    const bool goes = size <= kP2pMaxPayload;
    if (goes) {
        bytes.resize(size);
    }
    // Only noted here and reported further down, so that a bad descriptor or an unknown member
    // takes precedence. An empty datagram needs no data pointer, and one too large to go is not
    // read.
    const bool readable = !goes || !size || (data && guest_copy_in(bytes.data(), data, size));
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    p2p_socket* socket = find_socket(id);
    if (!socket) {
        return fail(kBadDescriptor);
    }
    const auto member = to ? p2p_virtual_member(to->address) : std::nullopt;
    p2p_peer* peer = member ? p2p_find_peer(*member) : nullptr;
    debug_send(*socket, to, size, !peer);
    if (!peer) {
        return fail(kUnreachable);
    }
    if (!readable) {
        return fail(kBadAddress);
    }
    if (goes) {
        p2p_send_packet(*peer, kP2pSocketDatagram, socket->vport, ntohs(to->vport), 0, 0, bytes.data(), size);
    }
    return static_cast<s32>(size);
}

// Takes one datagram per call. What does not fit is lost: 100 queued bytes read into a 40-byte
// buffer return 40, and the other 60 go with the pop. A null buffer consumes the datagram and
// returns 0.
s32 net_recvfrom(s32 id, void* buffer, u64 size, s32 flags, p2p_sockaddr* from, u32* from_length) {
    p2p_state& s = p2p();
    std::unique_lock guard(s.lock);
    p2p_socket* socket = find_socket(id);
    if (!socket) {
        return fail(kBadDescriptor);
    }
    // Waiting releases the lock, so the slot may be closed and even reopened meanwhile. The
    // pointer stays valid because the sockets are a fixed array; the serial tells whether it is
    // still the same opening.
    const u32 serial = socket->serial;
    while (socket->fifo.empty()) {
        if (socket->non_blocking || (flags & kFlagDontWait)) {
            return fail(kWouldBlock);
        }
        s.arrived.wait(guard);
        if (!socket->in_use || socket->serial != serial) {
            return fail(kBadDescriptor);
        }
    }
    const p2p_received& received = socket->fifo.front();
    const u64 copied = buffer ? std::min<u64>(size, received.payload.size()) : 0;
    p2p_sockaddr address{};
    address.length = sizeof address;
    address.family = kFamilyInet;
    // The _locked form is needed because this thread already holds the mutex, which is not
    // recursive.
    address.port = p2p_game_port_locked();
    address.address = received.address;
    address.vport = htons(received.vport);
    // The game's memory: what it cannot take leaves the datagram queued.
    const u32 length = sizeof address;
    // Both address pointers are probed before the payload is copied, so a bad one is found before
    // the buffer changes. The caller's length is not read, only overwritten with the full record
    // size.
    if ((from && !guest_writable(from, sizeof *from)) ||
        (from_length && !guest_writable(from_length, sizeof *from_length)) ||
        (copied && !guest_copy_out(buffer, received.payload.data(), copied)) || (from && !guest_store(from, address)) ||
        (from_length && !guest_store(from_length, length))) {
        return fail(kBadAddress);
    }
    socket->fifo.pop_front();
    return static_cast<s32>(copied);
}

s32 net_close(s32 id) {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        p2p_socket* socket = find_socket(id);
        if (!socket) {
            return fail(kBadDescriptor);
        }
        // Cleared before the scan below, so that this socket does not count as open.
        socket->in_use = false;
        socket->fifo.clear();
        bool any_open = false;
        for (const p2p_socket& other : s.sockets) {
            any_open = any_open || other.in_use;
        }
        if (!any_open) {
            for (p2p_peer& peer : s.peers) {
                // Sent three times because a datagram can get lost and nothing here waits for an
                // answer. Peers not connected get none.
                for (int i = 0; peer.in_use && peer.connected && i < 3; ++i) {
                    p2p_send_packet(peer, kP2pGoodbye, 0, 0, 0, 0, nullptr, 0);
                }
            }
        }
        // Readers of all sockets share this condition, so waking just one could miss the reader of
        // the closed socket.
        s.arrived.notify_all();
    }
    // Runs after the block has released `lock`, because the callbacks may call functions that take
    // it.
    p2p_deliver_events();
    return 0;
}

s32 net_get_sock_info(s32 id, void*, s32, s32) {
    online_print("P2P: sceNetGetSockInfo(%#x) not answered\n", id);
    return fail(kInvalid);
}
