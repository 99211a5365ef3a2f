/*
 * Builds and parses the packets of the peer-to-peer tests and carries them over a loopback UDP
 * socket. put() and get() move raw values to and from byte strings, and the build and parse
 * functions use them for fixed layouts. Length fields can be set apart from the real data, so
 * tests can send malformed packets. Parsers check sizes before reading and return nothing for
 * input that does not fit. UdpPeer sends and receives the resulting bytes without looking inside
 * them.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>
#include <stdexcept>

namespace kwtest {
namespace {

// Appends the value's bytes in the host's order, which on a little-endian machine is the order the
// datagrams use.
template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Does no bounds check: the caller must know that at + sizeof(T) lies within bytes.
template <typename T>
T get(std::string_view bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

} // namespace

std::string build_datagram(const PeerDatagram& d) {
    std::string out = "KW";
    put<std::uint8_t>(out, d.version);
    put<std::uint8_t>(out, d.type);
    put<std::uint16_t>(out, d.member);
    put<std::uint16_t>(out, d.a);
    put<std::uint16_t>(out, d.b);
    put<std::uint32_t>(out, d.c);
    put<std::uint32_t>(out, d.d);
    // A length of 5 with a 3-byte payload announces more than follows. The field has 16 bits, so
    // 65536 would be written as 0.
    put<std::uint16_t>(out, static_cast<std::uint16_t>(d.length < 0 ? d.payload.size() : static_cast<std::size_t>(d.length)));
    return out + d.payload;
}

std::optional<PeerDatagram> parse_datagram(std::string_view bytes) {
    // The fixed part is 20 bytes: 2 for "KW", 1 + 1 + 2 + 2 + 2 for version to b, 4 + 4 for c and
    // d, and 2 for the length.
    if (bytes.size() < 20 || bytes.substr(0, 2) != "KW") {
        return std::nullopt;
    }
    PeerDatagram d;
    d.version = get<std::uint8_t>(bytes, 2);
    d.type = get<std::uint8_t>(bytes, 3);
    d.member = get<std::uint16_t>(bytes, 4);
    d.a = get<std::uint16_t>(bytes, 6);
    d.b = get<std::uint16_t>(bytes, 8);
    d.c = get<std::uint32_t>(bytes, 10);
    d.d = get<std::uint32_t>(bytes, 14);
    d.length = get<std::uint16_t>(bytes, 18);
    // substr() stops at the end of the input: a length field of 10 with 4 bytes behind the header
    // gives a 4-byte payload, while d.length keeps 10 for the test to compare.
    d.payload = std::string(bytes.substr(20, static_cast<std::size_t>(d.length)));
    return d;
}

RelayToken pair_token(std::uint64_t room, std::uint16_t member_a, std::uint16_t member_b) {
    std::string input;
    put(input, room);
    // Sorting the ids gives both sides the same token: members (7, 2) and (2, 7) hash the same 12
    // bytes.
    put(input, member_a < member_b ? member_a : member_b);
    put(input, member_a < member_b ? member_b : member_a);
    RelayToken token;
    const std::uint64_t seeds[2] = {0x4B57524C41590001ull, 0x4B57524C41590002ull};
    for (int i = 0; i < 2; ++i) {
        // Each seed yields one 8-byte half of the token, stored in the host's byte order.
        const std::uint64_t hash = XXH3_64bits_withSeed(input.data(), input.size(), seeds[i]);
        std::memcpy(token.data() + 8 * i, &hash, 8);
    }
    return token;
}

std::string relay_frame(std::uint8_t kind, const RelayToken& token, std::string_view datagram) {
    std::string out = "KWRL";
    out.push_back(static_cast<char>(kind));
    out.append(reinterpret_cast<const char*>(token.data()), token.size());
    return out + std::string(datagram);
}

std::optional<RelayView> parse_relay(std::string_view bytes) {
    // 21 is 4 for "KWRL", 1 for the kind and 16 for the token. The datagram may be empty, and the
    // kind is not checked.
    if (bytes.size() < 21 || bytes.substr(0, 4) != "KWRL") {
        return std::nullopt;
    }
    RelayView v;
    v.kind = static_cast<std::uint8_t>(bytes[4]);
    std::memcpy(v.token.data(), bytes.data() + 5, 16);
    v.datagram = std::string(bytes.substr(21));
    return v;
}

std::string bundle(const std::vector<BundleEntry>& entries) {
    std::string out;
    for (const BundleEntry& e : entries) {
        put(out, e.sequence);
        // As in build_datagram(), a length of 0 or more replaces the true size, whatever data
        // follows.
        put(out, static_cast<std::uint16_t>(e.length < 0 ? e.data.size() : static_cast<std::size_t>(e.length)));
        out += e.data;
    }
    return out;
}

// An empty payload gives an empty list, not nullopt. One bad entry discards those already read.
// Parsed entries keep length at -1, so bundle() writes them back with their real sizes.
std::optional<std::vector<BundleEntry>> parse_bundle(std::string_view payload) {
    std::vector<BundleEntry> entries;
    std::size_t at = 0;
    while (at < payload.size()) {
        if (payload.size() - at < 6) {
            return std::nullopt;
        }
        BundleEntry e;
        e.sequence = get<std::uint32_t>(payload, at);
        const auto length = get<std::uint16_t>(payload, at + 4);
        // The check above left at least 6 bytes, so this subtraction cannot wrap.
        if (payload.size() - at - 6 < length) {
            return std::nullopt;
        }
        e.data = std::string(payload.substr(at + 6, length));
        entries.push_back(std::move(e));
        // An entry with 2 bytes of data at offset 0 puts the next one at 8. The loop ends exactly
        // at the payload's size, since each entry was shown to fit.
        at += 6 + length;
    }
    return entries;
}

std::string announcement(std::uint32_t address, std::uint16_t port, std::uint16_t member) {
    std::string out = "KWP2P";
    // put() does not swap bytes, so the address and port must be passed in network order already.
    put(out, address);
    put(out, port);
    put(out, member);
    return out;
}

// Binds with port 0, so the kernel picks a free port and peers can coexist; getsockname() then
// writes that port into address.
UdpPeer::UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Room for bursts of large datagrams (forced where the limit allows).
    const int big = 8 << 20;
    // The forced form needs a privilege; the plain one is capped by the system's limit.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // A failed socket() is caught only here; until then the option calls merely fail on descriptor
    // -1.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("scripted peer: cannot open a UDP socket");
    }
    port_ = ntohs(address.sin_port);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::send(std::uint16_t to_port, std::string_view bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Returns nothing on a timeout and also when poll() fails, for instance when a signal interrupts
// it. An empty datagram still counts as received, with empty bytes.
std::optional<UdpPeer::Received> UdpPeer::receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4, so no datagram is cut. Being static keeps 64
    // KiB off the stack, and each thread has its own.
    static thread_local char buffer[65536];
    sockaddr_in from{};
    iovec io{buffer, sizeof buffer};
    // Receives the timestamp as a control message, whose header needs this alignment.
    alignas(cmsghdr) char control[128];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps the timeout honest: if the datagram poll() reported is gone by now, the
    // call fails instead of blocking.
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) {
        return std::nullopt;
    }
    Received got{std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port), 0};
    // Looks for the timestamp enabled in the constructor; kernel_ns stays 0 if none came with the
    // datagram.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec at;
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            // Widened before multiplying: 2 s and 5 ns give 2000000005.
            got.kernel_ns = static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
        }
    }
    return got;
}

} // namespace kwtest
