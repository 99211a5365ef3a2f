/*
 * Keeps one connection to the Discord app and sends it the game's state text, from a thread that
 * repeats pass forever. A pass takes one path: clear and close when the setting is off, wait for
 * the next search, connect and shake hands, or serve the open connection. The socket descriptor,
 * -1 when there is none, and the retry time choose between them. The object has no lock, so its
 * passes must all run on one thread.
 */
#include "discord.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "discord_json.h"
#include "game_state.h"
#include "guest_thread.h"
#include "kwgpu.h"

namespace {

constexpr u64 kRetryMs = 20000;
constexpr u32 kIdleSleepMs = 500;
constexpr u32 kUpdateSleepMs = 250;
// Least time between two sends on one connection; a change of text inside it waits.
constexpr u64 kResendMs = 5000;
constexpr int kErrorLinesShown = 20;
constexpr std::size_t kStateTextSize = 128;

// The application id presence is reported under; KW_DISCORD_APP_ID
// overrides it.
constexpr const char* kDefaultClientId = "1318407626839629824";

std::atomic<bool> started{false};

u64 monotonic_ms() {
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
}

void pause_ms(u32 ms) {
    // Split because nanosleep requires the nanoseconds to stay below one second: 1500 ms becomes 1
    // s and 500000000 ns.
    const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

bool non_empty(const char* value) { return value != nullptr && value[0] != '\0'; }

discord_search_env search_env(const discord_hooks& hooks) {
    discord_search_env env;
    env.pipe = hooks.env("KW_DISCORD_PIPE");
    env.xdg_runtime_dir = hooks.env("XDG_RUNTIME_DIR");
    env.tmpdir = hooks.env("TMPDIR");
    env.tmp = hooks.env("TMP");
    env.temp = hooks.env("TEMP");
    return env;
}

[[noreturn]] void presence_thread(discord_hooks hooks) {
    // Built on the thread that uses it and never destroyed, as the loop has no exit.
    discord_presence presence(std::move(hooks));
    runtime_thread_attach_host("Discord status");
    for (;;) {
        presence.pass();
    }
}

} // namespace

discord_hooks discord_default_hooks() {
    discord_hooks hooks;
    hooks.status = [] { return kwgpu_discord_status(); };
    hooks.set_state = [](int state) { kwgpu_discord_state(state); };
    hooks.state_text = [] {
        char text[kStateTextSize] = {};
        runtime_state_text(text, sizeof text);
        return std::string(text);
    };
    hooks.now_ms = monotonic_ms;
    hooks.sleep_ms = pause_ms;
    hooks.print = [](const std::string& text) {
        // One write per line: this thread prints while the game does, and a
        // line written in pieces interleaves with the game's output.
        const std::string line = text + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    hooks.env = [](const char* name) -> const char* { return std::getenv(name); };
    hooks.wall_seconds = [] { return static_cast<s64>(time(nullptr)); };
    return hooks;
}

std::string discord_client_id(const discord_hooks& hooks) {
    const char* id = hooks.env("KW_DISCORD_APP_ID");
    return non_empty(id) ? id : kDefaultClientId;
}

bool discord_scripted_off(const discord_hooks& hooks) {
    const char* pad = hooks.env("KW_PAD_FILE");
    const char* background = hooks.env("KW_WINDOW_BACKGROUND");
    // Only the first character of KW_WINDOW_BACKGROUND counts, so "1" and "10" both match and "0"
    // does not.
    const bool scripted = non_empty(pad) || (background != nullptr && background[0] == '1');
    return scripted && !non_empty(hooks.env("KW_DISCORD_APP_ID"));
}

// The later initializers read hooks_, not the moved-from parameter, which relies on hooks_ being
// declared first in the class. The start time is taken once, so a reconnect does not restart it.
discord_presence::discord_presence(discord_hooks hooks)
    : hooks_(std::move(hooks)), client_id_(discord_client_id(hooks_)), start_time_(hooks_.wall_seconds()),
      pid_(static_cast<int>(getpid())) {}

discord_presence::~discord_presence() { disconnect(); }

void discord_presence::line(const std::string& text) { hooks_.print("[discord] " + text); }

// Lines caused by what the client sends are limited, so that a misbehaving
// client cannot flood the log.
void discord_presence::error_line(const std::string& text) {
    ++error_lines_;
    if (error_lines_ < kErrorLinesShown) {
        line(text);
    } else if (error_lines_ == kErrorLinesShown) {
        line(text + " (no more of these)");
    }
}

void discord_presence::disconnect() {
    // Resetting to -1 makes a second call harmless and is what connected() tests.
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}

void discord_presence::lost(u64 now) {
    line("the Discord app closed the connection: looking for it every 20 s");
    disconnect();
    // Marks the search as already announced, so the next failed connect does not print a similar
    // line.
    not_running_reported_ = true;
    retry_ms_ = now + kRetryMs;
}

// Reads one frame; a frame over the limit is reported before it counts as an
// error. Returns whether a frame was read.
bool discord_presence::next_frame(int wait_ms, discord_frame* frame, int* result) {
    std::string why;
    *result = discord_recv_frame(socket_, wait_ms, frame, &why);
    // A failure without a reason stays silent here; the caller sees it through the negative
    // result.
    if (*result < 0 && !why.empty()) {
        error_line("dropped a frame from the Discord app: " + why);
    }
    return *result == 1;
}

void discord_presence::pass() {
    const u64 now = hooks_.now_ms();
    const bool first = first_pass_;
    first_pass_ = false;

    // The setting is read on every pass, so a menu change takes effect without a restart.
    if (!hooks_.status()) {
        if (first) {
            line("off (Discord status in the menu)");
        }
        if (connected()) {
            // The result is ignored because the socket is closed next either way.
            discord_send_frame(socket_, kDiscordFrame, discord_clear_body(pid_, ++nonce_));
            disconnect();
            line("off: the status is cleared");
        }
        hooks_.set_state(kDiscordStateOff);
        hooks_.sleep_ms(kIdleSleepMs);
        // Turning the setting back on then searches at once instead of waiting out the old 20 s.
        retry_ms_ = 0;
        return;
    }
    if (connected()) {
        update(now);
        return;
    }
    // After a refusal the menu keeps showing it during the retries, until a handshake succeeds.
    if (!refused_) {
        hooks_.set_state(kDiscordStateLooking);
    }
    if (now < retry_ms_) {
        hooks_.sleep_ms(kIdleSleepMs);
        return;
    }
    // Set before connecting, so a missing app, a refusal and a missing answer all wait 20 s. It
    // also keeps the return below from spinning: the next pass finds the time not yet reached and
    // sleeps.
    retry_ms_ = now + kRetryMs;
    std::string label;
    socket_ = discord_connect(search_env(hooks_), &label);
    if (socket_ < 0) {
        if (!not_running_reported_) {
            line("the Discord app is not running: looking for it every 20 s");
            not_running_reported_ = true;
        }
        return;
    }
    // Leaves the socket open only when the app reported ready, which the following test relies on.
    handshake(label);
    if (connected()) {
        update(now);
    }
}

void discord_presence::handshake(const std::string& label) {
    discord_frame frame;
    int result = 0;
    if (discord_send_frame(socket_, kDiscordHandshake, discord_handshake_body(client_id_)) &&
        next_frame(hooks_.handshake_wait_ms, &frame, &result)) {
        if (frame.opcode == kDiscordFrame || frame.opcode == kDiscordClose) {
            const discord_reply reply = discord_parse_reply(frame.body);
            if (!reply.json) {
                error_line("dropped a frame from the Discord app that is not JSON");
            }
            if (frame.opcode == kDiscordFrame && reply.ready) {
                line("connected to the Discord app (" + label + ")");
                hooks_.set_state(kDiscordStateConnected);
                error_lines_ = 0;
                refused_ = false;
                not_running_reported_ = false;
                // A new connection has not seen the status, so the next update sends it even if
                // the text is unchanged.
                sent_ = false;
                return;
            }
            if (frame.opcode == kDiscordClose) {
                if (!refused_) {
                    line("the Discord app said no: " + (reply.message.empty() ? "(no reason)" : reply.message));
                }
                hooks_.set_state(kDiscordStateRefused);
                refused_ = true;
                disconnect();
                return;
            }
        }
    }
    // Reached when the send fails, the wait ends without a frame, or the frame is neither ready
    // nor a close.
    line("no answer from the Discord app (" + label + ")");
    disconnect();
}

void discord_presence::update(u64 now) {
    discord_frame frame;
    int result = 0;
    // Drains the frames already waiting without blocking. The loop ends on any result but 1, and
    // only a negative one below counts as a lost connection.
    while (next_frame(0, &frame, &result)) {
        if (frame.opcode == kDiscordPing) {
            // The pong returns the ping's body unchanged.
            if (!discord_send_frame(socket_, kDiscordPong, frame.body)) {
                lost(now);
                return;
            }
        } else if (frame.opcode == kDiscordClose) {
            lost(now);
            return;
        } else if (frame.opcode == kDiscordFrame) {
            const discord_reply reply = discord_parse_reply(frame.body);
            if (!reply.json) {
                error_line("dropped a frame from the Discord app that is not JSON");
            } else if (reply.error_event) {
                error_line("the Discord app: " + reply.message);
            }
        }
    }
    if (result < 0) {
        lost(now);
        return;
    }
    const std::string text = hooks_.state_text();
    // The first text goes out at once, later ones only when changed and 5 s after the last send.
    // Sent at 100000, a change at 103000 goes out from 105000 on; one undone before then is never
    // sent.
    if (!sent_ || (text != last_sent_ && now - last_send_ms_ >= kResendMs)) {
        if (!discord_send_frame(socket_, kDiscordFrame, discord_activity_body(pid_, text, start_time_, ++nonce_))) {
            line("the Discord app closed the connection: looking for it every 20 s");
            disconnect();
            return;
        }
        last_sent_ = text;
        last_send_ms_ = now;
        line("status: " + text);
    }
    hooks_.sleep_ms(kUpdateSleepMs);
    sent_ = true;
}

bool discord_start(const discord_hooks& hooks) {
    if (discord_scripted_off(hooks)) {
        hooks.set_state(kDiscordStateScripted);
        hooks.print("[discord] off in a scripted test run");
        return false;
    }
    try {
        // std::thread copies the hooks, so the detached thread does not depend on the caller's
        // object, which may be a temporary.
        std::thread(presence_thread, hooks).detach();
    } catch (const std::system_error&) {
        // Presence is optional: without the thread the game runs as before.
    }
    return true;
}

void runtime_discord_start() {
    // The exchange is atomic, so of several simultaneous calls exactly one goes on, and a start
    // turned off by the scripted rule is not tried again.
    if (started.exchange(true)) {
        return;
    }
    discord_start(discord_default_hooks());
}
