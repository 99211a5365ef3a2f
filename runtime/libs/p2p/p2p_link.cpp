// The UDP link: the one host socket, sending to peers directly or through
// the server's relay, the I/O thread with its timers, and the delivery of
// connection changes to room matching.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "console_error.h"
#include "offline_answers.h"
#include "online_debug.h"
#include "online_time.h"
#include "p2p_state.h"
#include "rudp.h"
#include "vantnet.h"

namespace {

// Runs the UDP socket beneath all peer traffic. p2p_start opens it, asks the server how it sees
// this player and starts io_main, which receives at most one datagram per round, runs the timers
// under the state lock and then delivers events with the lock released. For each peer, maintain
// moves from direct hellos to the relay and finally to a lost connection, and p2p_send_packet
// picks the route from the same peer fields. Connection changes are queued by p2p_report and reach
// room matching through p2p_deliver_events.
constexpr u16 kDefaultRelayPort = 31316;
constexpr u64 kWaitMs = 10;
constexpr u64 kQueryMs = 15000;
constexpr u64 kPassMs = 200;
constexpr u64 kHelloMs = 1000;
constexpr u64 kRelayAfterMs = 5000;
// Any accepted datagram from the member restarts this time. With a hello every kHelloMs, about ten
// go unanswered before the member counts as lost.
constexpr u64 kDeadMs = 10000;
constexpr u64 kReportMs = 30000;

const char* path_of(const p2p_peer& peer) { return peer.via_relay ? "through the relay" : "direct"; }

// The local IPv4 address that routes to the server, 0 while none is known.
u32 find_local_address() {
    const u32 server = vantnet_server_ip();
    if (!p2p_sendable(server, htons(vantnet_signaling_port()))) {
        return 0;
    }
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = server;
    to.sin_port = htons(vantnet_signaling_port());
    sockaddr_in own{};
    socklen_t size = sizeof own;
    u32 address = 0;
    // Connecting a datagram socket sends nothing; it only makes the kernel choose a route, and
    // getsockname then tells which local address that route uses.
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&own), &size) == 0) {
        address = own.sin_addr.s_addr;
    }
    ::close(probe);
    return address;
}

// With `lock` held.
void send_address_query(p2p_state& s) {
    u8 query[kAddressQueryBytes];
    p2p_address_query(vantnet_npid(), s.local_address, query);
    p2p_send_to(vantnet_server_ip(), htons(vantnet_signaling_port()), query, sizeof query);
}

void send_registration(const p2p_peer& peer) {
    u8 frame[kRelayFrameBytes];
    p2p_relay_frame(kRelayRegister, peer.token, frame);
    p2p_send_to(vantnet_server_ip(), htons(p2p_relay_port()), frame, sizeof frame);
}

// last_hello also starts the round-trip clock: take_sample subtracts it from the time the answer
// arrives.
void send_hello(p2p_peer& peer, u64 now) {
    const u8 features = kP2pFeatures;
    p2p_send_packet(peer, kP2pHello, 0, 0, 0, 0, &features, 1);
    peer.last_hello = now;
}

// One maintenance pass over the peers, with `lock` held.
void maintain(p2p_state& s, u64 now) {
    for (p2p_peer& peer : s.peers) {
        if (!peer.in_use || peer.closed) {
            continue;
        }
        if (peer.connected) {
            if (now - peer.last_heard > online_ms(kDeadMs)) {
                online_print("P2P: member %u (%s) stopped answering: connection lost\n", peer.member, peer.name);
                if (peer.samples) {
                    p2p_print_statistics(peer);
                }
                // Both flags change together: with connected alone cleared, the next pass would
                // begin connection setup again, and a late datagram could bring the member back.
                peer.connected = false;
                peer.closed = true;
                p2p_report(peer.member, false);
                rudp_fail_member(peer.member, kRudpTimedOut);
                continue;
            }
            if (now - peer.last_hello >= online_ms(kHelloMs)) {
                send_hello(peer, now);
                // Only hellos on a standing connection are timed. During setup they go out every
                // pass, so an answer could belong to an earlier one.
                peer.hello_pending = true;
            }
            if (peer.samples && now - peer.last_report >= online_ms(kReportMs)) {
                p2p_print_statistics(peer);
                peer.last_report = now;
            }
            continue;
        }
        if (!peer.via_relay) {
            const char* force = std::getenv("KW_P2P_FORCE_RELAY");
            // A setting that begins with 1 skips the direct attempt. Otherwise a hello goes out
            // each pass until kRelayAfterMs is over, about 5000 / 200 = 25 tries.
            if (!(force && force[0] == '1') && now - peer.created <= online_ms(kRelayAfterMs)) {
                send_hello(peer, now);
                continue;
            }
            peer.via_relay = true;
            online_print("P2P: no direct path to member %u (%s): using the relay\n", peer.member, peer.name);
        }
        // Hellos wait for the relay's ready frame. Until it comes the registration is repeated
        // every pass, which also makes up for a lost one. A peer switched over just above
        // registers in the same pass.
        if (!peer.relay_ready) {
            send_registration(peer);
        } else {
            send_hello(peer, now);
        }
    }
}

// The loop has no exit and the thread is detached. The descriptor is read once, so s.udp must stay
// the same while the thread runs.
[[noreturn]] void io_main() {
    online_thread_attach("P2P");
    p2p_state& s = p2p();
    int fd;
    {
        std::lock_guard guard(s.lock);
        fd = s.udp;
    }
    static u8 buffer[kP2pMaxReceive];
    for (;;) {
        // The short wait lets the timers run when nothing arrives, and taking one datagram per
        // round lets them run under heavy traffic too.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(online_ms(kWaitMs))) > 0 && (p.revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                         &size);
            if (n >= 0) {
                const u32 server = vantnet_server_ip();
                // Address 0 means the server is not known and must match nobody. A datagram from
                // any other port of the server's address counts as direct.
                const bool from_server = server != 0 && from.sin_addr.s_addr == server;
                const p2p_source source = from_server && from.sin_port == htons(vantnet_signaling_port()) ? p2p_source::signaling
                                          : from_server && from.sin_port == htons(p2p_relay_port())     ? p2p_source::relay
                                                                                                         : p2p_source::direct;
                p2p_receive(buffer, static_cast<std::size_t>(n), source, from.sin_addr.s_addr, from.sin_port);
            }
        }
        // Read after p2p_receive, which may just have set last_heard: the differences are
        // unsigned, so an earlier time here would wrap to a huge silence and drop the peer.
        const u64 now = online_now_ms();
        {
            std::lock_guard guard(s.lock);
            if (now - s.last_query >= online_ms(kQueryMs)) {
                send_address_query(s);
                s.last_query = now;
            }
            if (now - s.last_pass >= online_ms(kPassMs)) {
                maintain(s, now);
                s.last_pass = now;
            }
            rudp_timers(now);
        }
        // Called after the guarded block has ended, because it takes the lock itself and runs
        // callbacks without it.
        p2p_deliver_events();
        rudp_report_released();
    }
}

} // namespace

p2p_state& p2p() {
    static p2p_state state;
    return state;
}

u16 p2p_relay_port() { return vantnet_port_setting("KW_VANTNET_RELAY_PORT", kDefaultRelayPort); }

std::string p2p_dotted(u32 address) {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The pointer leads into the shared table, so hold the state lock for as long as it is used.
p2p_peer* p2p_find_peer(u16 member) {
    for (p2p_peer& peer : p2p().peers) {
        if (peer.in_use && peer.member == member) {
            return &peer;
        }
    }
    return nullptr;
}

// Address and port are in network order. True means the kernel took the whole datagram, not that
// it arrived.
bool p2p_send_to(u32 address, u16 port, const void* data, std::size_t size) {
    const int fd = p2p().udp;
    if (fd < 0 || !p2p_sendable(address, port)) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = port;
    // Loss on the way is the round trip's and the time-outs' to handle; a
    // refusal here (a full buffer) the sender's, which holds back.
    ssize_t n;
    // Only a call interrupted by a signal is repeated; a full buffer returns at once because of
    // MSG_DONTWAIT.
    do {
        n = ::sendto(fd, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

bool p2p_send_packet(p2p_peer& peer, u8 type, u16 a, u16 b, u32 c, u32 d, const u8* payload, std::size_t size) {
    p2p_state& s = p2p();
    // One buffer serves all senders, so callers must hold the state lock. The space in front of
    // the datagram takes the relay frame, so a relayed packet goes out in one piece without a
    // second copy, while a direct one starts behind that space.
    static u8 packet[kRelayFrameBytes + kP2pHeaderBytes + 65535];
    if (size > 65535) {
        return false;
    }
    const p2p_datagram_header header = p2p_header(type, s.member, a, b, c, d, size);
    u8* datagram = packet + kRelayFrameBytes;
    std::memcpy(datagram, &header, sizeof header);
    if (size) {
        std::memcpy(datagram + kP2pHeaderBytes, payload, size);
    }
    const std::size_t bytes = kP2pHeaderBytes + size;
    // The relay takes precedence even when a direct address is known.
    if (peer.via_relay) {
        p2p_relay_frame(kRelayDatagram, peer.token, packet);
        return p2p_send_to(vantnet_server_ip(), htons(p2p_relay_port()), packet, kRelayFrameBytes + bytes);
    }
    if (peer.direct_port) {
        return p2p_send_to(peer.direct_address, peer.direct_port, datagram, bytes);
    }
    if (type == kP2pHello) {
        // No path is proven yet, so only a hello goes out, to both addresses the member may have.
        // The first result is kept in a variable because joining the two calls with || would skip
        // the second after a success.
        const bool announced = p2p_send_to(peer.announced_address, peer.announced_port, datagram, bytes);
        return p2p_send_to(peer.room_address, peer.room_port, datagram, bytes) || announced;
    }
    return false;
}

void p2p_print_statistics(const p2p_peer& peer) {
    online_print("P2P: member %u (%s), %s: round trip %u ms (lowest %u, highest %u); %u messages sent, %u sent again\n",
                 peer.member, peer.name, path_of(peer), peer.smoothed_rtt, peer.lowest_rtt, peer.highest_rtt,
                 peer.messages_sent, peer.sent_again);
}

// Called with the state lock held. It only queues the member; the callback runs later, from
// p2p_deliver_events.
void p2p_report(u16 member, bool up) {
    p2p_state& s = p2p();
    u16* list = up ? s.pending_up : s.pending_down;
    std::size_t& count = up ? s.up_count : s.down_count;
    if (count < kP2pPeers) {
        list[count++] = member;
    }
}

void p2p_set_errno(s32 value) { __atomic_store_n(net_errno_location(), value, __ATOMIC_RELAXED); }

void p2p_deliver_events() {
    p2p_state& s = p2p();
    u16 up[kP2pPeers], down[kP2pPeers];
    std::size_t ups, downs;
    rudp_delivery reliable;
    p2p_established_fn callback;
    {
        // The lists are copied and emptied in one hold of the lock, so a change goes to a single
        // caller even when several threads deliver. Without a callback the changes taken here are
        // dropped.
        std::lock_guard guard(s.lock);
        ups = s.up_count;
        downs = s.down_count;
        std::memcpy(up, s.pending_up, sizeof up);
        std::memcpy(down, s.pending_down, sizeof down);
        s.up_count = s.down_count = 0;
        rudp_take_delivery(reliable);
        callback = s.established_cb;
    }
    if (callback) {
        for (std::size_t i = 0; i < ups; ++i) {
            callback(up[i], 1);
        }
        for (std::size_t i = 0; i < downs; ++i) {
            callback(down[i], 0);
        }
    }
    // Runs after the connection changes, also without the lock, on what was collected above.
    rudp_run_delivery(reliable);
}

int p2p_start() {
    p2p_state& s = p2p();
    // Looked up before the lock is taken, so the probe's system calls do not hold up other
    // threads.
    const u32 local = find_local_address();
    std::lock_guard guard(s.lock);
    if (s.started) {
        return 0;
    }
    const char* text = std::getenv("KW_P2P_PORT");
    char* end = nullptr;
    // The setting must be a decimal number to its last character: "4000" is taken, "40x" stops at
    // the x and fails, and 70000 is out of range. Unset or empty gives 0, which lets the kernel
    // choose a port.
    const unsigned long port = text && text[0] ? std::strtoul(text, &end, 10) : 0;
    const bool port_ok = !(text && text[0]) || (end && *end == '\0' && port <= 65535);
    const int fd = port_ok ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_ANY);
    own.sin_port = htons(static_cast<u16>(port));
    socklen_t size = sizeof own;
    // getsockname replaces a port of 0 with the one the kernel chose, which local_port then keeps
    // in network order.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        online_print("P2P: cannot open UDP port %s\n", text && text[0] ? text : "(any)");
        return -1;
    }
    // One port carries every peer's reliable traffic, whose messages reach
    // 9,000 bytes: the default buffer holds about a dozen of them, so a
    // moment without the I/O thread would lose what follows. The kernel caps
    // the request at its own limit, which is all a user can get.
    const int receive_bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    s.udp = fd;
    s.local_port = own.sin_port;
    s.local_address = local;
    s.started = true;
    online_print("P2P: UDP port %u open (local address %s)\n", ntohs(s.local_port), p2p_dotted(local).c_str());
    send_address_query(s);
    s.last_query = online_now_ms();
    if (!s.io_thread_started) {
        try {
            std::thread(io_main).detach();
            s.io_thread_started = true;
        } catch (const std::system_error&) {
            online_print("P2P: cannot start the I/O thread\n");
        }
    }
    return 0;
}

u32 p2p_local_address() {
    p2p_state& s = p2p();
    {
        std::lock_guard guard(s.lock);
        if (s.local_address) {
            return s.local_address;
        }
    }
    // Started before the server was reached: look again now.
    const u32 found = find_local_address();
    std::lock_guard guard(s.lock);
    // The search ran without the lock, so another thread may have stored an address meanwhile;
    // that one is kept. If both found nothing, the next call searches again.
    if (!s.local_address) {
        s.local_address = found;
    }
    return s.local_address;
}
