// What the score calls share: the result codes, the request check, the
// game's record layouts and the one sender of every command.
#pragma once

#include <cstddef>

#include "console_error.h"
#include "types.h"

namespace google::protobuf {
class MessageLite;
}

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

// The request is in use (score_error::unknown_id) and not aborted (score_error::aborted): 0 when
// it may send. Takes the tables' lock, which is released on return.
s32 check_request(s32 request);

// Sends the command with the communication id as its prefix: 0 and the raw
// answer (a std::malloc block, or null when empty), or the console's code
// for a failed transport or the server's refusal.
s32 score_command(u16 command, const google::protobuf::MessageLite& message, u8** raw, u32* raw_length);

// The 12 bytes every command starts with.
const char* score_communication_id();
