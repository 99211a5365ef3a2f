// The matching server's packet framing: the 15-byte header, the request
// layout and the views of reply and notification bodies. Pure functions;
// the messages inside are protobuf (vantnet.proto).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "types.h"

enum vantnet_packet_type : u8 {
    kVantnetRequest = 0,
    kVantnetReply = 1,
    kVantnetNotification = 2,
    kVantnetGreeting = 3,
};

// All fields little-endian, no padding.
#pragma pack(push, 1)
struct vantnet_packet_header {
    u8 type;
    u16 command; // the notification kind for a notification
    u32 total;   // header included
    u64 id;      // a reply carries its request's id
};
#pragma pack(pop)
static_assert(sizeof(vantnet_packet_header) == 15);
static_assert(offsetof(vantnet_packet_header, command) == 1);
static_assert(offsetof(vantnet_packet_header, total) == 3);
static_assert(offsetof(vantnet_packet_header, id) == 7);

constexpr u32 kVantnetHeaderBytes = 15;
constexpr u32 kVantnetGreetingBytes = 19;
constexpr u32 kVantnetMaxPacket = 8388608; // 8 MiB, header included

// The header of 15 bytes at bytes.
vantnet_packet_header vantnet_read_header(const u8* bytes);

// A total below 15 or above 8 MiB ends the connection.
bool vantnet_total_acceptable(u32 total);

// Type 3 with a total of exactly 19.
bool vantnet_is_greeting(const vantnet_packet_header& header);

// A request packet: header {0, command, total, id}, the prefix, the u32
// message length and the message (total = prefix + message + 19). False,
// with nothing written, when the total would pass the limit.
bool vantnet_encode_request(u16 command, u64 id, const u8* prefix, u32 prefix_length, const u8* message,
                            u32 message_length, std::vector<u8>* packet);

// A reply body (everything after the header): the result byte (255 for an
// empty body), the raw view (bytes 1.., when the body has at least 2 bytes)
// and the message view (the n bytes after the u32 at offset 1, when
// 1 <= n <= body length - 5). Views point into the body; null when absent.
struct vantnet_reply_view {
    u8 result = 255;
    const u8* raw = nullptr;
    u32 raw_length = 0;
    const u8* message = nullptr;
    u32 message_length = 0;
};
vantnet_reply_view vantnet_reply_body(const u8* body, u32 length);

// What a notification hands on: the message alone when the body has at
// least 4 bytes and its first u32 is the rest's length, else the whole body
// (null and 0 for an empty body).
struct vantnet_bytes {
    const u8* data = nullptr;
    u32 length = 0;
};
vantnet_bytes vantnet_notification_body(const u8* body, u32 length);

// The server text "host[:port]" split at its last ':' (at most 255
// characters are read); the port is decimal, 31313 without one, 0 when it
// does not parse to 1..65535. The port's text is kept for the messages.
struct vantnet_server_address {
    std::string host;
    std::string port_text;
    u16 port = 0;
};
vantnet_server_address vantnet_split_server(const char* text);
