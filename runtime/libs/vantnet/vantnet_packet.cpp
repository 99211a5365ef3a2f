/*
 * Turns request fields into packet bytes, and received bytes into a header, views of the body or a
 * split server address. No state is kept between calls. Multi-byte fields are copied in host
 * order, so the wire format holds only on a little-endian machine.
 */
#include "vantnet_packet.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr u16 kDefaultPort = 31313;

// Copies instead of casting because the callers' offsets, such as body + 1, need not be aligned
// for a u32.
u32 read_u32(const u8* bytes) {
    u32 value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace

vantnet_packet_header vantnet_read_header(const u8* bytes) {
    vantnet_packet_header header;
    std::memcpy(&header, bytes, sizeof header);
    return header;
}

bool vantnet_total_acceptable(u32 total) { return total >= kVantnetHeaderBytes && total <= kVantnetMaxPacket; }

bool vantnet_is_greeting(const vantnet_packet_header& header) {
    return header.type == kVantnetGreeting && header.total == kVantnetGreetingBytes;
}

bool vantnet_encode_request(u16 command, u64 id, const u8* prefix, u32 prefix_length, const u8* message,
                            u32 message_length, std::vector<u8>* packet) {
    // Summed in 64 bits: two lengths near 4 GiB would wrap a u32 and slip under the limit.
    const u64 total = u64{prefix_length} + message_length + kVantnetHeaderBytes + 4;
    if (total > kVantnetMaxPacket) {
        return false;
    }
    const vantnet_packet_header header{kVantnetRequest, command, static_cast<u32>(total), id};
    packet->resize(total);
    u8* at = packet->data();
    std::memcpy(at, &header, sizeof header);
    at += sizeof header;
    // An empty prefix may be null, which memcpy does not permit even for zero bytes.
    if (prefix_length) {
        std::memcpy(at, prefix, prefix_length);
        at += prefix_length;
    }
    std::memcpy(at, &message_length, 4);
    at += 4;
    if (message_length) {
        std::memcpy(at, message, message_length);
    }
    return true;
}

vantnet_reply_view vantnet_reply_body(const u8* body, u32 length) {
    vantnet_reply_view view;
    if (length == 0) {
        return view;
    }
    view.result = body[0];
    if (length >= 2) {
        view.raw = body + 1;
        view.raw_length = length - 1;
    }
    // At least 6 bytes are needed, so length - 5 cannot wrap. With length 9, n may be 1 to 4; n =
    // 4 gives bytes 5..8, which the raw view covers too.
    if (length > 4 + 1) {
        const u32 n = read_u32(body + 1);
        if (n >= 1 && n <= length - 5) {
            view.message = body + 5;
            view.message_length = n;
        }
    }
    return view;
}

vantnet_bytes vantnet_notification_body(const u8* body, u32 length) {
    if (length == 0) {
        return {};
    }
    // A body of four zero bytes matches as an empty message and gives null and 0.
    if (length >= 4 && read_u32(body) == length - 4) {
        return {length > 4 ? body + 4 : nullptr, length - 4};
    }
    return {body, length};
}

vantnet_server_address vantnet_split_server(const char* text) {
    char buffer[256];
    std::strncpy(buffer, text ? text : "", sizeof buffer - 1);
    // strncpy leaves no terminator when it truncates.
    buffer[sizeof buffer - 1] = '\0';
    vantnet_server_address address;
    char* colon = std::strrchr(buffer, ':');
    if (!colon) {
        address.host = buffer;
        address.port = kDefaultPort;
        address.port_text = std::to_string(kDefaultPort);
        return address;
    }
    *colon = '\0';
    address.host = buffer;
    address.port_text = colon + 1;
    char* end = nullptr;
    const unsigned long port = std::strtoul(colon + 1, &end, 10);
    // "80x" stops at the x and "70000" is out of range, so both leave port 0 while port_text keeps
    // what was typed.
    if (end != colon + 1 && *end == '\0' && port >= 1 && port <= 65535) {
        address.port = static_cast<u16>(port);
    }
    return address;
}
