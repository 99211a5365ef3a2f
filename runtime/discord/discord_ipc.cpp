/*
 * Finds a listening Unix socket among a list of likely paths and exchanges length-prefixed frames
 * over it. Connecting walks the candidates in order and hands the first descriptor that connects
 * to the caller, who then owns it. Receiving does not block in recv: it asks the kernel how many
 * bytes wait, sleeps briefly when there are too few, and reads only what has arrived. No state is
 * kept between calls, so the stream must be at a frame boundary whenever a receive starts.
 */
#include "discord_ipc.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHeaderPollMs = 10;
constexpr int kBodyPollMs = 5;
constexpr int kBodyStallMs = 2000;
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kPathMax = 107; // sun_path less its NUL

void sleep_ms(int ms) {
    // ms must stay below 1000, because nanosleep rejects a tv_nsec of a full second. A signal may
    // cut the pause short; the callers check the socket and the clock again.
    const timespec pause{0, static_cast<long>(ms) * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

s64 elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Bytes waiting on the socket (-1 after an error); ended tells that the peer
// has hung up, so no more will come.
int available(int fd, bool* ended) {
    // The hang-up is looked at before the byte count: a peer that writes its
    // last frame and closes between the two calls must not have that frame
    // taken for an end without data.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0 && errno != EINTR) {
        return -1;
    }
    int bytes = 0;
    if (ioctl(fd, FIONREAD, &bytes) != 0) {
        return -1;
    }
    *ended = ready > 0 && ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 ||
                           ((p.revents & POLLIN) != 0 && bytes == 0));
    return bytes;
}

// Reads exactly size bytes that are known to be waiting.
bool read_waiting(int fd, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        // MSG_DONTWAIT makes a shortage of data a failure instead of a block; end of stream, a
        // result of 0, fails too.
        const ssize_t got = recv(fd, bytes, size, MSG_DONTWAIT);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

u32 little_u32(const unsigned char* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void put_u32(char* p, u32 value) {
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first whatever the host's order: 258 is stored as 02 01 00 00.
        p[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

bool usable(const char* value) { return value != nullptr && value[0] != '\0'; }

} // namespace

int discord_recv_frame(int fd, int wait_ms, discord_frame* frame, std::string* error) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool ended = false;
        const int bytes = available(fd, &ended);
        if (bytes < 0) {
            return -1;
        }
        // The header stays in the socket until all 8 bytes are there, so a return of 0 consumes
        // nothing and a later call can start over. This test precedes the one for a hang-up, so
        // that a frame sent just before closing is still read.
        if (bytes >= 8) {
            break;
        }
        if (ended) {
            return -1;
        }
        if (elapsed_ms(start) >= wait_ms) {
            return 0;
        }
        sleep_ms(kHeaderPollMs);
    }
    unsigned char header[8];
    if (!read_waiting(fd, header, sizeof header)) {
        return -1;
    }
    frame->opcode = little_u32(header);
    frame->length = little_u32(header + 4);
    frame->body.clear();
    // 1048576 passes and 1048577 fails. The header is already consumed, so after this failure the
    // stream is no longer at a frame boundary.
    if (frame->length > kDiscordBodyLimit) {
        if (error) {
            *error = "a frame of " + std::to_string(frame->length) + " bytes is over the 1 MiB limit";
        }
        return -1;
    }
    u32 left = frame->length;
    char piece[kPiece];
    auto last_data = std::chrono::steady_clock::now();
    while (left > 0) {
        bool ended = false;
        const int bytes = available(fd, &ended);
        if (bytes < 0 || (bytes == 0 && ended)) {
            return -1;
        }
        if (bytes == 0) {
            if (elapsed_ms(last_data) >= kBodyStallMs) {
                return -1;
            }
            sleep_ms(kBodyPollMs);
            continue;
        }
        // Bounded also by what the frame still lacks, so bytes of the next frame stay in the
        // socket. A body of 10000 bytes already waiting is read as 4096, 4096 and 1808.
        const std::size_t take = std::min<std::size_t>({static_cast<std::size_t>(bytes), left, kPiece});
        if (!read_waiting(fd, piece, take)) {
            return -1;
        }
        // Cannot wrap below zero, as the append never takes the body past kDiscordBodyKept. Of
        // those 10000 bytes 4096 and 4095 are kept, then none, but the rest is still read off to
        // reach the next header.
        const std::size_t room = kDiscordBodyKept - frame->body.size();
        frame->body.append(piece, std::min(take, room));
        left -= static_cast<u32>(take);
        // The stall limit measures silence, not the whole transfer, so it restarts with each
        // piece.
        last_data = std::chrono::steady_clock::now();
    }
    return 1;
}

bool discord_send_frame(int fd, u32 opcode, std::string_view body) {
    if (body.size() > kDiscordBodyLimit) {
        return false;
    }
    std::string buffer(8 + body.size(), '\0');
    put_u32(buffer.data(), opcode);
    put_u32(buffer.data() + 4, static_cast<u32>(body.size()));
    std::memcpy(buffer.data() + 8, body.data(), body.size());
    std::size_t sent = 0;
    while (sent < buffer.size()) {
        // A stream socket may take only part of the buffer, so the loop goes on from sent. After a
        // failure here part of the frame may already be out.
        const ssize_t n = send(fd, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

discord_search_env discord_search_env_from_process() {
    discord_search_env env;
    env.pipe = std::getenv("KW_DISCORD_PIPE");
    env.xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    env.tmpdir = std::getenv("TMPDIR");
    env.tmp = std::getenv("TMP");
    env.temp = std::getenv("TEMP");
    return env;
}

std::vector<discord_candidate> discord_candidates(const discord_search_env& env) {
    std::vector<discord_candidate> out;
    if (usable(env.pipe)) {
        const std::string pipe = env.pipe;
        std::string path = pipe;
        if (pipe.find_first_of("/\\") == std::string::npos) {
            path = std::string(usable(env.tmpdir) ? env.tmpdir : "/tmp") + "/" + pipe;
        }
        out.push_back({path, "KW_DISCORD_PIPE"});
        return out;
    }
    std::vector<std::string> dirs;
    for (const char* dir : {env.xdg_runtime_dir, env.tmpdir, env.tmp, env.temp}) {
        if (usable(dir)) {
            dirs.emplace_back(dir);
        }
    }
    dirs.emplace_back("/tmp");
    static const char* const prefixes[] = {
        "",
        "app/com.discordapp.Discord/",
        "app/com.discordapp.DiscordCanary/",
        "snap.discord/",
        "snap.discord-canary/",
        ".flatpak/dev.vencord.Vesktop/xdg-run/",
    };
    // The number is the outer loop: 0 is tried in every directory and under every prefix before 1.
    // With only XDG_RUNTIME_DIR set, 2 directories, 6 prefixes and 10 numbers give 120 candidates;
    // repeated directories are not merged.
    for (int n = 0; n < 10; ++n) {
        for (const std::string& dir : dirs) {
            for (const char* prefix : prefixes) {
                const std::string label = std::string(prefix) + "discord-ipc-" + std::to_string(n);
                out.push_back({dir + "/" + label, label});
            }
        }
    }
    return out;
}

int discord_conn_try(const std::string& path) {
    struct stat info {};
    if (path.size() > kPathMax || stat(path.c_str(), &info) != 0) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed, so even a path of 107 bytes is followed by a NUL.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int discord_connect(const discord_search_env& env, std::string* label) {
    for (const discord_candidate& candidate : discord_candidates(env)) {
        const int fd = discord_conn_try(candidate.path);
        if (fd >= 0) {
            *label = candidate.label;
            return fd;
        }
    }
    return -1;
}
