// What the score calls share: the result codes, the request check, the
// game's record layouts and the one sender of every command.
#pragma once

#include <cstddef>

#include "console_error.h"
#include "types.h"

namespace google::protobuf {
class MessageLite;
}

namespace score_error {
inline constexpr console_code bad_argument = static_cast<console_code>(0x80550704);
inline constexpr console_code too_many = static_cast<console_code>(0x80550706);
inline constexpr console_code aborted = static_cast<console_code>(0x80550707);
inline constexpr console_code bad_answer = static_cast<console_code>(0x80550708);
inline constexpr console_code no_transport = static_cast<console_code>(0x8055070A);
inline constexpr console_code unknown_id = static_cast<console_code>(0x8055070E);
inline constexpr console_code refused = static_cast<console_code>(0x80550807);
inline constexpr console_code no_entries = static_cast<console_code>(0x80550812);
inline constexpr console_code server_29 = static_cast<console_code>(0x80550815);
inline constexpr console_code server_26 = static_cast<console_code>(0x80550817);
} // namespace score_error

// The game's records.
constexpr std::size_t kRankBytes = 128;
constexpr std::size_t kPlayerRankBytes = 136;
constexpr std::size_t kPlayerRankAt = 8; // the rank record inside a player rank record
constexpr std::size_t kCommentBytes = 64;
constexpr std::size_t kCommentChars = 63;
constexpr std::size_t kGameInfoBytes = 200;
constexpr std::size_t kGameInfoAt = 8; // after the u64 size
constexpr std::size_t kGameInfoData = 189;
constexpr std::size_t kIdEntryBytes = 36;
constexpr std::size_t kOnlineIdChars = 16;
constexpr std::size_t kMaxEntries = 101;

// The request is in use (0x8055070E) and not aborted (0x80550707): 0 when
// it may send. Takes the tables' lock, which is released on return.
s32 check_request(s32 request);

// Sends the command with the communication id as its prefix: 0 and the raw
// answer (a std::malloc block, or null when empty), or the console's code
// for a failed transport or the server's refusal.
s32 score_command(u16 command, const google::protobuf::MessageLite& message, u8** raw, u32* raw_length);

// The 12 bytes every command starts with.
const char* score_communication_id();
