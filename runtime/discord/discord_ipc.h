// The Discord desktop client's local IPC: finding its Unix socket and moving
// frames over it. A frame is a little-endian u32 opcode, a u32 body length
// and the body (JSON text, not NUL-terminated).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types.h"

enum discord_opcode : u32 {
    kDiscordHandshake = 0,
    kDiscordFrame = 1,
    kDiscordClose = 2,
    kDiscordPing = 3,
    kDiscordPong = 4,
};

constexpr u32 kDiscordBodyLimit = 0x100000; // a longer body is an error
constexpr std::size_t kDiscordBodyKept = 8191; // the rest of a body is dropped

struct discord_frame {
    u32 opcode = 0;
    std::string body; // at most kDiscordBodyKept bytes
    u32 length = 0;   // the length the header gave
};

// 1: a frame was read. 0: fewer than 8 bytes arrived within wait_ms
// (0 does not wait). -1: an error, a hang-up, a body over the limit (error
// then tells why) or 2000 ms without data inside a body.
int discord_recv_frame(int fd, int wait_ms, discord_frame* frame, std::string* error);

// Sends header and body in one buffer, without a broken-pipe signal.
bool discord_send_frame(int fd, u32 opcode, std::string_view body);

// The variables the search reads; null or empty means unset.
struct discord_search_env {
    const char* pipe = nullptr; // KW_DISCORD_PIPE
    const char* xdg_runtime_dir = nullptr;
    const char* tmpdir = nullptr;
    const char* tmp = nullptr;
    const char* temp = nullptr;
};

discord_search_env discord_search_env_from_process();

struct discord_candidate {
    std::string path;
    std::string label;
};

// Every socket path the search tries, in order.
std::vector<discord_candidate> discord_candidates(const discord_search_env& env);

// A connected Unix stream socket for a path of at most 107 characters that
// exists, or -1.
int discord_conn_try(const std::string& path);

// The first candidate that connects: its socket, with label set; or -1.
int discord_connect(const discord_search_env& env, std::string* label);
