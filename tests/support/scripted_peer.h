// A scripted player for the peer-to-peer tests: a UDP socket on 127.0.0.1,
// and the datagrams and relay frames written and read from the wire tables
// (not from the runtime's headers, so a mistake there fails the tests).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kwtest {

// A datagram of the link: "KW", version, type, member, a, b, c, d, payload
// length (little-endian), payload.
struct PeerDatagram {
    std::uint8_t version = 3;
    std::uint8_t type = 0;
    std::uint16_t member = 0;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
    std::string payload;
    int length = -1; // the length field; -1: the payload's size
};

std::string build_datagram(const PeerDatagram& datagram);
// Any 20 bytes beginning "KW"; the payload is what follows, cut to the
// length field.
std::optional<PeerDatagram> parse_datagram(std::string_view bytes);

using RelayToken = std::array<std::uint8_t, 16>;
// XXH3-64 with the protocol's two seeds over the room id and both member
// ids, the lower first.
RelayToken pair_token(std::uint64_t room, std::uint16_t member_a, std::uint16_t member_b);
// "KWRL", kind, token, and the datagram for kind 3.
std::string relay_frame(std::uint8_t kind, const RelayToken& token, std::string_view datagram = {});
struct RelayView {
    std::uint8_t kind = 0;
    RelayToken token{};
    std::string datagram;
};
std::optional<RelayView> parse_relay(std::string_view bytes);

// A bundle's payload: entries {u32 sequence, u16 length, data} back to back.
struct BundleEntry {
    std::uint32_t sequence = 0;
    std::string data;
    int length = -1; // the length field; -1: the data's size
};
std::string bundle(const std::vector<BundleEntry>& entries);
// The entries of a bundle payload (all of them well formed), or nothing.
std::optional<std::vector<BundleEntry>> parse_bundle(std::string_view payload);

// The 13-byte announcement: "KWP2P", IPv4 address and port (network
// order), member id.
std::string announcement(std::uint32_t address, std::uint16_t port, std::uint16_t member);

class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    void send(std::uint16_t to_port, std::string_view bytes) const;

    struct Received {
        std::string bytes;
        std::uint16_t from_port = 0;
        std::int64_t kernel_ns = 0; // when the kernel took it in (CLOCK_REALTIME)
    };
    // The next datagram, or nothing within timeout_ms.
    std::optional<Received> receive(int timeout_ms) const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace kwtest
