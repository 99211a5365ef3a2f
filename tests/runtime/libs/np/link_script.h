// Scripted players of the direct link for the direct-mode cases: TCP
// sockets on 127.0.0.1 whose frames and room records are written from the
// link's tables here, not from the runtime's headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kwtest {

// Grows the string with zero bytes when the field would run past its end, so a builder can start
// from an empty string: a 4-byte value at offset 8 of an empty string leaves 12 bytes, the first 8
// zero. The copy is in host byte order and needs no alignment.
template <typename T>
void put(std::string& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value) {
        bytes.resize(offset + sizeof value);
    }
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A field that would cross the end reads as zero instead of touching memory outside the view. A
// truncated payload therefore looks like one that holds 0, which join_reply returns just as it
// does for a refusal.
template <typename T>
T get(std::string_view bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

// A frame: {u32 payload length, u16 type, u16 version} and the payload.
inline std::string frame(std::uint16_t type, std::string_view payload = {}, long length = -1,
                         std::uint16_t version = 1) {
    std::string bytes;
    // A negative length means the true payload size; any other value goes out as given, so a case
    // can announce more or fewer bytes than follow. frame(4, "abc") is 11 bytes whose first field
    // is 3.
    put<std::uint32_t>(bytes, 0, static_cast<std::uint32_t>(length < 0 ? static_cast<long>(payload.size()) : length));
    put<std::uint16_t>(bytes, 4, type);
    put<std::uint16_t>(bytes, 6, version);
    bytes.append(payload);
    return bytes;
}

struct Frame {
    std::uint16_t type = 0;
    std::string payload;
};

// The room record (7,328 bytes) from its table.
class RoomBytes {
public:
    static constexpr std::size_t kSize = 7328;
    // Four member slots fill the space up to the room's own attributes: 32 + 4 * 1136 = 4576. From
    // there two attribute slots take 1,072 bytes to 5648, two more end at 6720, and a single one
    // of 536 ends at 7256.
    static constexpr std::size_t kMembers = 32, kMemberBytes = 1136, kBinBytes = 536;
    static constexpr std::size_t kInternal = 4576, kExternalPair = 5648, kExternalOne = 6720, kInts = 7256,
                                 kIntCount = 7320;

    RoomBytes(std::uint64_t id, std::uint16_t max_slots, std::uint16_t owner) : bytes(kSize, '\0') {
        put<std::uint32_t>(bytes, 0, 1);
        put<std::uint64_t>(bytes, 8, id);
        put<std::uint16_t>(bytes, 16, max_slots);
        put<std::uint16_t>(bytes, 18, owner);
        put<std::uint32_t>(bytes, 24, 0x40);
    }
    // Takes a record as it is, with no size check; the readers below give 0 for fields that a
    // short record lacks.
    explicit RoomBytes(std::string record) : bytes(std::move(record)) {}

    // Slots count from 0 and are independent of the member id. The name is copied without a
    // terminator, so it relies on the zeros already there: writing a shorter name over a longer
    // one would leave the old tail.
    RoomBytes& member(int slot, std::uint16_t id, const char* name, std::uint32_t flags = 0) {
        const std::size_t at = kMembers + static_cast<std::size_t>(slot) * kMemberBytes;
        put<std::uint32_t>(bytes, at, 1);
        put<std::uint16_t>(bytes, at + 4, id);
        std::memcpy(bytes.data() + at + 6, name, std::strlen(name));
        put<std::uint32_t>(bytes, at + 44, flags);
        return *this;
    }
    // Offset of one of a member's two attribute slots, to pass to bin(). For slot 1, attribute 1:
    // 32 + 1136 + 56 + 536 = 1760.
    static std::size_t member_bin(int slot, int which) {
        return kMembers + static_cast<std::size_t>(slot) * kMemberBytes + 56 + static_cast<std::size_t>(which) * kBinBytes;
    }
    // A binary attribute slot at `at`: id, size, data.
    RoomBytes& bin(std::size_t at, std::uint16_t id, std::string_view data, std::uint32_t size = 0xFFFFFFFF) {
        put<std::uint16_t>(bytes, at, id);
        put<std::uint32_t>(bytes, at + 4, size == 0xFFFFFFFF ? static_cast<std::uint32_t>(data.size()) : size);
        // At most 512 bytes are copied, so the data stays within its slot, while the size field
        // keeps the full or the given size. 600 bytes of data are announced as 600 with 512
        // present.
        std::memcpy(bytes.data() + at + 18, data.data(), std::min<std::size_t>(data.size(), 512));
        return *this;
    }
    // Appends at the index held in the count field, then raises the count. There is room for
    // eight: the last starts at 7256 + 7 * 8 = 7312 and ends at 7320, where the count itself lies.
    RoomBytes& integer(std::uint16_t id, std::uint32_t value) {
        const auto n = get<std::uint32_t>(bytes, kIntCount);
        put<std::uint16_t>(bytes, kInts + n * 8, id);
        put<std::uint32_t>(bytes, kInts + n * 8 + 4, value);
        put<std::uint32_t>(bytes, kIntCount, n + 1);
        return *this;
    }
    template <typename T>
    RoomBytes& set(std::size_t offset, T value) {
        put<T>(bytes, offset, value);
        return *this;
    }

    std::uint64_t id() const { return get<std::uint64_t>(bytes, 8); }
    std::uint16_t member_id(int slot) const {
        return get<std::uint16_t>(bytes, kMembers + static_cast<std::size_t>(slot) * kMemberBytes + 4);
    }
    bool in_use(int slot) const {
        return get<std::uint32_t>(bytes, kMembers + static_cast<std::size_t>(slot) * kMemberBytes) != 0;
    }

    std::string bytes;
};

// A join request (1,088 bytes): room id, team, flags, two attribute slots.
inline std::string join_request(std::uint64_t room, std::uint8_t team = 0, std::uint32_t flags = 0) {
    std::string b(1088, '\0');
    put<std::uint64_t>(b, 0, room);
    put<std::uint8_t>(b, 8, team);
    put<std::uint32_t>(b, 12, flags);
    return b;
}

// Member data (1,088 bytes) with one attribute (id 0x10, data).
inline std::string member_data(std::uint16_t member, std::uint32_t mask, std::uint32_t values, std::uint32_t count,
                               std::string_view data = "x") {
    std::string b(1088, '\0');
    put<std::uint16_t>(b, 0, member);
    put<std::uint32_t>(b, 4, mask);
    put<std::uint32_t>(b, 8, values);
    put<std::uint32_t>(b, 12, count);
    put<std::uint16_t>(b, 16, 0x10);
    put<std::uint32_t>(b, 20, static_cast<std::uint32_t>(data.size()));
    // The attribute starts at 16 and its data 18 bytes into it, as in RoomBytes::bin, but nothing
    // is clipped here: the data must fit in the 1,054 bytes left. `count` is written as given,
    // while just this one attribute is filled.
    std::memcpy(b.data() + 16 + 18, data.data(), data.size());
    return b;
}

// Owns its descriptor and can be moved but not copied. Bytes received beyond the current frame
// wait in in_, so reads have to go through this class rather than through fd().
class LinkSocket {
public:
    LinkSocket() = default;
    explicit LinkSocket(int fd) : fd_(fd) {}
    // The source gives up its descriptor, or its destructor would close the socket now held here.
    LinkSocket(LinkSocket&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }
    LinkSocket& operator=(LinkSocket&& o) noexcept {
        std::swap(fd_, o.fd_);
        std::swap(in_, o.in_);
        return *this;
    }
    ~LinkSocket() { close(); }

    // Connects to the port at the address; false when refused.
    bool connect(std::uint16_t port, const char* address = "127.0.0.1") {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            close();
            return false;
        }
        return true;
    }
    bool send(std::string_view bytes) const {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would end the process. A partial write also counts as failure.
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(std::uint16_t type, std::string_view payload = {}) const { return send(frame(type, payload)); }

    // The next frame within timeout_ms.
    std::optional<Frame> receive(int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Buffered bytes are tried before the socket, since TCP keeps no frame boundaries: one
            // read may bring several frames or part of one. If an 11-byte and an 8-byte frame
            // arrive together, the second is returned by the next call without a read.
            if (in_.size() >= 8) {
                const auto length = get<std::uint32_t>(in_, 0);
                if (in_.size() >= 8 + length) {
                    Frame f{get<std::uint16_t>(in_, 4), in_.substr(8, length)};
                    in_.erase(0, 8 + length);
                    return f;
                }
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }
    // The next frame of the type, skipping others.
    std::optional<Frame> receive_type(std::uint16_t type, int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // The deadline covers the whole search, so each receive gets just the time that is
            // left and a stream of other frames can't extend the wait. Skipped frames are gone for
            // later calls.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            auto f = receive(static_cast<int>(left.count()));
            if (!f || f->type == type) {
                return f;
            }
        }
    }
    // True when the other side closed within timeout_ms (what arrives is dropped).
    bool closed_by_peer(int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (fill(deadline)) {
            in_.clear();
        }
        // fill also fails on a timeout; eof_ tells the two apart.
        return eof_;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }

private:
    // Waits for one chunk and appends it to in_. False means no new bytes: no socket, the deadline
    // passed, poll failed, or the connection ended. Just the last sets eof_, and a receive error
    // such as a reset counts as an end too.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || eof_) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// A listening socket on 127.0.0.1 at a port the kernel chooses.
class LinkListener {
public:
    // The port in `at` stays 0, which makes the kernel pick one at bind; getsockname then reads
    // back the choice. Listening starts here, so a connection made before accept() is called waits
    // in the backlog.
    LinkListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        ::listen(fd_, 8);
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
    }
    ~LinkListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    std::optional<LinkSocket> accept(int timeout_ms = 20000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return std::nullopt;
        }
        return LinkSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port the kernel gave out and took back: free for the runtime to listen on.
inline std::uint16_t free_port() {
    // The probe closes its socket on return, after the port has been read. Nothing reserves the
    // port from then on, so the caller should use it soon.
    const LinkListener probe;
    return probe.port();
}

} // namespace kwtest
