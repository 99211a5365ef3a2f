// The JSON bodies of the presence messages and what is read from the
// Discord client's replies.
#pragma once

#include <string>
#include <string_view>

constexpr std::size_t kDiscordDetailsLimit = 248; // bytes of the escaped details text
constexpr std::size_t kDiscordMessageLimit = 159; // characters of a reply's message kept

// The bytes the details text takes once escaped: 6 for a character below 32
// ("\u%04x"), 2 for a double quote or a backslash, 1 otherwise.
std::size_t discord_escaped_size(std::string_view text);

// The longest start of text whose escaped form stays within
// kDiscordDetailsLimit bytes, never cutting a UTF-8 sequence.
std::string_view discord_details_prefix(std::string_view text);

std::string discord_handshake_body(std::string_view client_id);
// The activity: details are cut with discord_details_prefix.
std::string discord_activity_body(int pid, std::string_view details, long long start, int nonce);
// The activity with only the process id, which clears the status.
std::string discord_clear_body(int pid, int nonce);

struct discord_reply {
    bool json = false;        // the body parsed
    bool ready = false;       // a string value "READY" anywhere
    bool error_event = false; // "evt" is "ERROR"
    std::string message;      // the first "message" text, cut; control characters shown as '?'
};

discord_reply discord_parse_reply(std::string_view body);
