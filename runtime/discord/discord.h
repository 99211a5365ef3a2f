// Discord presence: a background thread that finds the Discord desktop
// client's IPC socket and shows the current game state as the activity.
#pragma once

#include <functional>
#include <string>

#include "discord_ipc.h"
#include "types.h"

// Presence states shown in the GPU library's menu.
enum discord_state : int {
    kDiscordStateOff = 0,
    kDiscordStateLooking = 1,
    kDiscordStateConnected = 2,
    kDiscordStateRefused = 3,
    kDiscordStateScripted = 5,
};

// Everything the thread reads from or does to the world besides its socket,
// so that a test can drive it pass by pass on its own clock.
struct discord_hooks {
    std::function<bool()> status;              // the menu setting
    std::function<void(int)> set_state;        // one of discord_state
    std::function<std::string()> state_text;   // the game state, at most 127 bytes
    std::function<u64()> now_ms;               // monotonic milliseconds
    std::function<void(u32)> sleep_ms;
    std::function<void(const std::string&)> print; // one line, without its newline
    std::function<const char*(const char*)> env;   // getenv
    std::function<s64()> wall_seconds;             // seconds since the epoch
    int handshake_wait_ms = 5000;
};

// The process's own: the GPU library's settings, the game-state tracker, the
// real clocks and standard output.
discord_hooks discord_default_hooks();

// The application id: KW_DISCORD_APP_ID, or the built-in one when unset or empty.
std::string discord_client_id(const discord_hooks& hooks);

// The scripted-run rule: a pad file or a background window without an
// explicit application id turns presence off.
bool discord_scripted_off(const discord_hooks& hooks);

class discord_presence {
public:
    explicit discord_presence(discord_hooks hooks);
    ~discord_presence();
    discord_presence(const discord_presence&) = delete;
    discord_presence& operator=(const discord_presence&) = delete;

    // One pass of the thread's loop, sleeps included.
    void pass();
    bool connected() const { return socket_ >= 0; }

private:
    void line(const std::string& text);
    void error_line(const std::string& text);
    void disconnect();
    void lost(u64 now);
    bool next_frame(int wait_ms, discord_frame* frame, int* result);
    void handshake(const std::string& label);
    void update(u64 now);

    discord_hooks hooks_;
    std::string client_id_;
    s64 start_time_ = 0;
    int pid_ = 0;
    int socket_ = -1;
    int nonce_ = 0;
    std::string last_sent_;
    u64 last_send_ms_ = 0;
    u64 retry_ms_ = 0;
    bool first_pass_ = true;
    bool refused_ = false;
    bool not_running_reported_ = false;
    bool sent_ = false;
    int error_lines_ = 0;
};

extern "C" {
// Starts the presence thread once; the first call decides.
void runtime_discord_start();
}

// runtime_discord_start's work with the given hooks: false when the scripted
// rule turned presence off and nothing was started.
bool discord_start(const discord_hooks& hooks);
