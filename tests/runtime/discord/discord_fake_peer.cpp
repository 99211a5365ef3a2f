/*
 * Plays the server end of the framed protocol for one client at a time. A background thread
 * accepts connections, cuts the received bytes into frames, answers those with opcode 0 as
 * currently set and records them all. Test threads send bytes or cut the connection directly, and
 * wait on a condition variable for what the background thread has seen. One mutex guards the
 * descriptors, the flags and the recorded frames, because both sides may close or replace the
 * connection.
 */
#include "discord_fake_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kwtest {

namespace {

constexpr auto kWait = std::chrono::seconds(5);

// Little-endian, so the loop starts at the highest byte: 00 00 20 00 gives 0x200000. The unsigned
// cast keeps bytes from 0x80 up from being sign-extended. The caller makes sure four bytes are
// there.
uint32_t read_u32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
// client into an error instead of SIGPIPE, and the rest is then dropped silently.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

FakeDiscordPeer::FakeDiscordPeer(std::string path) : path_(std::move(path)) {
    start();
    // Started after start() so that a client can connect as soon as the constructor returns, and
    // so that no thread is running if start() throws.
    thread_ = std::thread([this] { run(); });
}

FakeDiscordPeer::~FakeDiscordPeer() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    // The lock must be released by now, because run() takes it to see quit_. Its 10 ms poll
    // timeout keeps this join short.
    thread_.join();
    stop();
}

// Header of opcode and body length, both little-endian. Opcode 4 with "{}" gives 04 00 00 00 02 00
// 00 00 and then the two body bytes.
std::string FakeDiscordPeer::frame_bytes(uint32_t opcode, const std::string& body) {
    std::string out(8, '\0');
    const auto length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(opcode >> (8 * i));
        out[static_cast<std::size_t>(4 + i)] = static_cast<char>(length >> (8 * i));
    }
    return out + body;
}

void FakeDiscordPeer::set_handshake(Handshake answer, std::string message) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    message_ = std::move(message);
}

void FakeDiscordPeer::start() {
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) {
        return;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the terminating zero is copied
    // along with it.
    if (path_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("fake peer path too long: " + path_);
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // bind() fails on an existing path, so a leftover socket file has to go first.
    unlink(path_.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        throw std::runtime_error("fake peer cannot listen on " + path_);
    }
    listener_ = fd;
}

void FakeDiscordPeer::stop() {
    std::lock_guard lock(mutex_);
    close_connection_locked();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        unlink(path_.c_str());
    }
}

void FakeDiscordPeer::drop_connection() {
    std::lock_guard lock(mutex_);
    close_connection_locked();
}

void FakeDiscordPeer::close_connection_locked() {
    if (connection_ >= 0) {
        // shutdown first: the hang-up is then seen at once, even while the
        // peer thread's poll still holds the descriptor.
        shutdown(connection_, SHUT_RDWR);
        close(connection_);
        connection_ = -1;
    }
    // Half a frame from the old connection would otherwise be put in front of the next client's
    // first bytes and shift its framing.
    pending_.clear();
}

void FakeDiscordPeer::send(uint32_t opcode, const std::string& body) { send_raw(frame_bytes(opcode, body)); }

void FakeDiscordPeer::send_raw(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (connection_ >= 0) {
        write_all(connection_, bytes);
    }
}

std::optional<PeerFrame> FakeDiscordPeer::wait_frame(std::size_t index) {
    std::unique_lock lock(mutex_);
    // frames_ is not cleared on a new connection, so the index counts across all connections, and
    // a frame already recorded is returned at once.
    if (!changed_.wait_for(lock, kWait, [&] { return frames_.size() > index; })) {
        return std::nullopt;
    }
    return frames_[index];
}

bool FakeDiscordPeer::wait_closed() {
    std::unique_lock lock(mutex_);
    // Set when the peer thread reads an end or an error, and reset by the next accept. A close
    // made through drop_connection() or stop() does not set it.
    return changed_.wait_for(lock, kWait, [&] { return client_closed_; });
}

std::vector<PeerFrame> FakeDiscordPeer::frames() {
    std::lock_guard lock(mutex_);
    return frames_;
}

int FakeDiscordPeer::connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}

void FakeDiscordPeer::run() {
    for (;;) {
        // poll() skips entries with descriptor -1, so a stopped listener or an absent client needs
        // no special case.
        pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                return;
            }
            fds[0].fd = listener_;
            fds[1].fd = connection_;
        }
        if (poll(fds, 2, 10) <= 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // The lock was free during poll(), so another thread may have closed or replaced a
        // descriptor. Only one that is still current is used.
        if (fds[0].fd >= 0 && fds[0].fd == listener_ && (fds[0].revents & POLLIN)) {
            const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                close_connection_locked();
                connection_ = accepted;
                client_closed_ = false;
                ++connections_;
                changed_.notify_all();
            }
        }
        // Any event counts, also a bare hang-up, which recv() then reports. If a new client was
        // accepted just above, the numbers differ and the old entry is skipped.
        if (fds[1].fd >= 0 && fds[1].fd == connection_ && fds[1].revents != 0) {
            read_frames();
        }
    }
}

// Called with the lock held, when the connection is readable.
void FakeDiscordPeer::read_frames() {
    char buffer[65536];
    // Must not block: the lock is held, and every test call would wait behind it.
    const ssize_t got = recv(connection_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) {
        close_connection_locked();
        client_closed_ = true;
        changed_.notify_all();
        return;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    // One read may hold several frames or a part of one. The length at offset 4 is looked at only
    // once the 8 header bytes are there; an incomplete frame stays in pending_ for the next read.
    while (pending_.size() >= 8 && pending_.size() >= 8 + read_u32(pending_, 4)) {
        const uint32_t length = read_u32(pending_, 4);
        PeerFrame frame{read_u32(pending_, 0), pending_.substr(8, length)};
        pending_.erase(0, 8 + length);
        if (frame.opcode == 0) {
            switch (answer_) {
            case Handshake::ready:
                write_all(connection_, frame_bytes(1, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})"));
                break;
            case Handshake::refuse:
                // The message goes in unescaped, so a test has to choose one without quotes or
                // backslashes to keep the body valid JSON.
                write_all(connection_, frame_bytes(2, R"({"code":4000,"message":")" + message_ + R"("})"));
                break;
            case Handshake::no_ready:
                write_all(connection_, frame_bytes(1, R"({"cmd":"DISPATCH","evt":"SOMETHING"})"));
                break;
            case Handshake::silent:
                break;
            }
        }
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
}

} // namespace kwtest
