// A stand-in for the Discord desktop client: listens on a Unix socket, speaks
// the IPC framing, answers the handshake as told and records every frame it
// receives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kwtest {

struct PeerFrame {
    uint32_t opcode = 0;
    std::string body;
};

class FakeDiscordPeer {
public:
    enum class Handshake {
        ready,    // opcode 1 with the READY event
        refuse,   // opcode 2 with a message
        no_ready, // opcode 1 without READY
        silent,   // no answer at all
    };

    explicit FakeDiscordPeer(std::string path);
    ~FakeDiscordPeer();
    FakeDiscordPeer(const FakeDiscordPeer&) = delete;
    FakeDiscordPeer& operator=(const FakeDiscordPeer&) = delete;

    void set_handshake(Handshake answer, std::string message = {});
    // Listening again after stop(); the constructor starts it.
    void start();
    // Closes the connection and the listening socket and removes the path.
    void stop();
    // Closes the current connection only.
    void drop_connection();

    // Writes to the current connection from the calling thread, so the bytes
    // are waiting for the client when this returns.
    void send(uint32_t opcode, const std::string& body);
    void send_raw(const std::string& bytes);

    // The index-th frame received since the start, waiting up to 5 s for it.
    std::optional<PeerFrame> wait_frame(std::size_t index);
    // Waits up to 5 s for the client to close its end of the current connection.
    bool wait_closed();
    std::vector<PeerFrame> frames();
    int connections();

    static std::string frame_bytes(uint32_t opcode, const std::string& body);

private:
    void run();
    void read_frames();
    void close_connection_locked();

    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PeerFrame> frames_;
    Handshake answer_ = Handshake::ready;
    std::string message_;
    int listener_ = -1;
    int connection_ = -1;
    int connections_ = 0;
    bool client_closed_ = false;
    bool quit_ = false;
    std::string pending_; // bytes of a frame not complete yet
    std::thread thread_;
};

} // namespace kwtest
