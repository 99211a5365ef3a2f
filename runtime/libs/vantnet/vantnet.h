// The client of the vantNet matching server: one TCP connection, opened and
// signed in on the first request, shared by every online request of the
// game and kept alive in the background. Messages are the protobuf classes
// of vantnet.proto (vantnet.pb.h); replies come back as heap blocks
// (std::malloc) that the caller frees with std::free.
#pragma once

#include "types.h"

namespace google::protobuf {
class MessageLite;
}

// The commands (the notification kinds are 10 and 11).
enum vantnet_command : u16 {
    kVantnetLogin = 0,
    kVantnetRegister = 2,
    kVantnetKeepalive = 12,
    kVantnetPresence = 13,
    kVantnetRecordScore = 31,
    kVantnetRankingByRange = 34,
    kVantnetFriendsRanking = 35,
    kVantnetRankingById = 36,
    kVantnetContextStart = 100,
    kVantnetCreateRoom = 101,
    kVantnetJoinRoom = 102,
    kVantnetLeaveRoom = 103,
    kVantnetSearchRoom = 104,
    kVantnetContextStop = 106,
    kVantnetSetRoomInternal = 108,
    kVantnetSetRoomExternal = 109,
    kVantnetWorldList = 111,
    kVantnetRoomMessage = 115,
    kVantnetSetMemberInternal = 116,
};

constexpr u16 kVantnetRoomEventKind = 10;
constexpr u16 kVantnetRoomMessageKind = 11;

// A notification: its kind and its message (null and 0 when empty), valid
// during the call only.
using vantnet_notify_fn = void (*)(u16 kind, const u8* message, u32 length);
// 1 after a sign-in completes, 0 when a signed-in connection is lost.
using vantnet_session_fn = void (*)(int signed_in);

// KW_VANTNET_SERVER is set and not empty (read on every call).
bool vantnet_enabled();

// Connects and signs in unless signed in already: 0, or -1 after the
// reason was printed.
int vantnet_sign_in();

// Signs in when needed, sends the command with the message (null: none) and
// waits for its reply: 0 with the server's result code and the reply's
// message, or -1 (no reply, or no sign-in). Any out may be null; a view
// whose pointer or length out is null is not handed out. On failure the
// outs are 255, null and 0.
int vantnet_request(u16 command, const google::protobuf::MessageLite* message, u8* result, u8** reply,
                    u32* reply_length);

// As vantnet_request with a raw prefix before the message; hands out the
// raw reply view (everything after the result byte).
int vantnet_request_raw(u16 command, const u8* prefix, u32 prefix_length, const google::protobuf::MessageLite* message,
                        u8* result, u8** raw, u32* raw_length);

// The common sender, without a sign-in attempt: -1 when there is no
// connection, the message cannot be written, or no reply came within 15 s.
int request_ex(u16 command, const u8* prefix, u32 prefix_length, const google::protobuf::MessageLite* message,
               u8* result, u8** reply, u32* reply_length, u8** raw, u32* raw_length);

void vantnet_set_notify(vantnet_notify_fn callback);
void vantnet_set_session(vantnet_session_fn callback);

// The online id: KW_VANTNET_USER when not empty, else "KilnWard", at most 16
// characters (read on first use).
const char* vantnet_npid();
// The account id of the last login.
u64 vantnet_user_id();
// The IPv4 address (network order) the connection reached; 0 before one.
u32 vantnet_server_ip();
// KW_VANTNET_UDP_PORT when it parses to 1..65535, else 31314.
u16 vantnet_signaling_port();
// A port setting of the environment: the variable's value when it parses to
// 1..65535, else the fallback (host order).
u16 vantnet_port_setting(const char* variable, u16 fallback);
