/*
 * Builds the JSON request bodies and picks a few facts out of a reply. Requests are assembled in
 * an ordered document, so keys are written in the order they were added, and the details text is
 * cut by its escaped size before it goes in. Replies are parsed without exceptions and then
 * searched recursively, since the ready word and the message may sit at any depth.
 */
#include "discord_json.h"

#include <nlohmann/json.hpp>

namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* kLargeText = "BRONTAGE (PS4) on PC: Kiln Ward";

std::size_t escaped_char_size(unsigned char c) {
    if (c < 32) {
        // For some characters this is an upper bound: the library writes a newline as two bytes,
        // but it is charged six here.
        return 6;
    }
    return c == '"' || c == '\\' ? 2 : 1;
}

// Length of the UTF-8 sequence that starts with lead, 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xf0 && lead < 0xf8) {
        return 4;
    }
    if (lead >= 0xe0) {
        return lead < 0xf0 ? 3 : 1;
    }
    return lead >= 0xc0 ? 2 : 1;
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
std::string_view utf8_cut(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        // A sequence cut off at the end of text can push end past its size, which the min below
        // absorbs. With a limit of 159, a run of two-byte characters stops after 79 of them, at
        // 158 bytes.
        const std::size_t next = end + sequence_length(static_cast<unsigned char>(text[end]));
        if (next > limit) {
            break;
        }
        end = next;
    }
    return text.substr(0, std::min(end, text.size()));
}

// Invalid UTF-8 becomes U+FFFD rather than an exception.
std::string dump(const ordered& body) { return body.dump(-1, ' ', false, ordered::error_handler_t::replace); }

bool has_ready(const ordered& value) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>() == "READY";
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (has_ready(item)) {
                return true;
            }
        }
    }
    return false;
}

const ordered* find_message(const ordered& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "message" && it.value().is_string()) {
                return &it.value();
            }
            // Depth first, in document order: a message nested in an earlier member wins over a
            // direct one that follows it.
            if (const ordered* inner = find_message(it.value())) {
                return inner;
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (const ordered* inner = find_message(item)) {
                return inner;
            }
        }
    }
    return nullptr;
}

} // namespace

std::size_t discord_escaped_size(std::string_view text) {
    std::size_t size = 0;
    for (const char c : text) {
        size += escaped_char_size(static_cast<unsigned char>(c));
    }
    return size;
}

std::string_view discord_details_prefix(std::string_view text) {
    std::size_t end = 0;
    std::size_t escaped = 0;
    while (end < text.size()) {
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
        const std::size_t grown = escaped + discord_escaped_size(text.substr(end, length));
        // Of 300 double quotes at 2 bytes each, 124 are kept: they fill 248 exactly and the next
        // would make 250.
        if (grown > kDiscordDetailsLimit) {
            break;
        }
        escaped = grown;
        end += length;
    }
    return text.substr(0, end);
}

std::string discord_handshake_body(std::string_view client_id) {
    ordered body;
    body["v"] = 1;
    body["client_id"] = std::string(client_id);
    return dump(body);
}

std::string discord_activity_body(int pid, std::string_view details, long long start, int nonce) {
    ordered body;
    body["cmd"] = "SET_ACTIVITY";
    body["args"]["pid"] = pid;
    // ordered_json holds an object's members in a vector, so adding a key to body or args may move
    // this one. Writes through the reference must therefore come before nonce is added.
    ordered& activity = body["args"]["activity"];
    activity["details"] = std::string(discord_details_prefix(details));
    activity["timestamps"]["start"] = start;
    activity["assets"]["large_image"] = "icon";
    activity["assets"]["large_text"] = kLargeText;
    body["nonce"] = std::to_string(nonce);
    return dump(body);
}

std::string discord_clear_body(int pid, int nonce) {
    ordered body;
    body["cmd"] = "SET_ACTIVITY";
    body["args"]["pid"] = pid;
    body["nonce"] = std::to_string(nonce);
    return dump(body);
}

discord_reply discord_parse_reply(std::string_view body) {
    discord_reply reply;
    // The false argument makes bad JSON yield a discarded value instead of an exception; the reply
    // then keeps its defaults.
    const ordered parsed = ordered::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return reply;
    }
    reply.json = true;
    reply.ready = has_ready(parsed);
    if (parsed.is_object()) {
        const auto evt = parsed.find("evt");
        reply.error_event = evt != parsed.end() && evt->is_string() && evt->get_ref<const std::string&>() == "ERROR";
    }
    if (const ordered* message = find_message(parsed)) {
        reply.message = std::string(utf8_cut(message->get_ref<const std::string&>(), kDiscordMessageLimit));
        // One byte replaces one byte, so the cut length still holds. Bytes of multi-byte sequences
        // are 0x80 or above and stay untouched.
        for (char& c : reply.message) {
            if (static_cast<unsigned char>(c) < 32 || c == 0x7f) {
                c = '?';
            }
        }
    }
    return reply;
}
