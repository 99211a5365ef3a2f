/*
 * Runs a scripted TCP server and two UDP ports on loopback, all served by one background thread.
 * Test threads only change settings or queue work under lock_, and the thread picks that up on its
 * next pass. A TCP packet is cut out of the stream, recorded, answered from the script and queued
 * with a due time, optionally after shuffling. UDP datagrams are recorded too, then either
 * answered with the sender's address or relayed between two paired ports with chosen loss and
 * delay. The codec at the top turns messages into field lists and back.
 */
#include "fake_vantnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kwtest {
namespace pb {
namespace {

// Decodes seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. It fails
// when the input ends early or the tenth byte still has its top bit set; *at has moved by then,
// but *value is untouched.
bool read_varint(std::string_view bytes, std::size_t* at, std::uint64_t* value) {
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
        if (*at >= bytes.size()) {
            return false;
        }
        const auto byte = static_cast<std::uint8_t>(bytes[(*at)++]);
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *value = result;
            return true;
        }
    }
    return false;
}

// Starts at the highest byte and shifts down, so the result doesn't depend on the host's byte
// order. The caller must have checked that width bytes remain.
std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The low three bits hold the wire type: number 1 with wire type 2 gives the byte 0x0A.
std::string tag(std::uint32_t number, std::uint32_t wire) { return varint(std::uint64_t{number} << 3 | wire); }

} // namespace

// All or nothing: one malformed field discards the fields read before it. Empty input is valid and
// gives an empty list. Repeated fields stay separate and in order.
std::optional<std::vector<Field>> parse(std::string_view bytes) {
    std::vector<Field> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::uint64_t key = 0;
        if (!read_varint(bytes, &at, &key)) {
            return std::nullopt;
        }
        Field f;
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire = static_cast<std::uint32_t>(key & 7);
        if (f.number == 0) {
            return std::nullopt;
        }
        switch (f.wire) {
        case 0:
            if (!read_varint(bytes, &at, &f.value)) {
                return std::nullopt;
            }
            break;
        case 1:
        case 5: {
            const std::size_t width = f.wire == 1 ? 8 : 4;
            // at never exceeds the size here, so the subtraction can't wrap.
            if (bytes.size() - at < width) {
                return std::nullopt;
            }
            f.value = read_le(bytes, at, static_cast<int>(width));
            at += width;
            break;
        }
        case 2: {
            std::uint64_t length = 0;
            // The length is compared with what is left, because at + length could overflow for a
            // huge value. The order matters too: read_varint has to move at past the length first.
            if (!read_varint(bytes, &at, &length) || length > bytes.size() - at) {
                return std::nullopt;
            }
            f.data = std::string(bytes.substr(at, length));
            at += length;
            break;
        }
        // Group markers (3 and 4) and the undefined types 6 and 7 end up here. Their size isn't
        // known, so parsing can't skip them.
        default:
            return std::nullopt;
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

// Returns the first match when a field repeats. The pointer goes into the caller's vector and
// lasts only while that vector is unchanged.
const Field* find(const std::vector<Field>& fields, std::uint32_t number) {
    for (const Field& f : fields) {
        if (f.number == number) {
            return &f;
        }
    }
    return nullptr;
}

// A missing field reads as 0, matching uint_field, which leaves zeros out.
std::uint64_t number(const std::vector<Field>& fields, std::uint32_t field) {
    const Field* f = find(fields, field);
    return f ? f->value : 0;
}

std::string text(const std::vector<Field>& fields, std::uint32_t field) {
    const Field* f = find(fields, field);
    return f ? f->data : std::string();
}

// The do-while makes zero come out as one 00 byte instead of nothing. For 300 the first pass emits
// 0x2C with the top bit set (AC), the second 02.
std::string varint(std::uint64_t value) {
    std::string out;
    do {
        const auto low = static_cast<char>(value & 0x7F);
        value >>= 7;
        // value is already shifted, so this asks whether more groups follow.
        out.push_back(static_cast<char>(low | (value ? 0x80 : 0)));
    } while (value);
    return out;
}

// Zero is the proto3 default and is left out. Callers can thus add up optional fields without
// testing each one.
std::string uint_field(std::uint32_t number, std::uint64_t value) {
    return value ? tag(number, 0) + varint(value) : std::string();
}

std::string bytes_field(std::uint32_t number, std::string_view data) {
    return data.empty() ? std::string() : msg_field(number, data);
}

// Written even when empty, as a tag and a zero length. Use it where presence or position counts.
std::string msg_field(std::uint32_t number, std::string_view message) {
    return tag(number, 2) + varint(message.size()) + std::string(message);
}

} // namespace pb

namespace {

// Type at 0 (1 byte), command at 1 (2), total length at 3 (4), id at 7 (8): 15 bytes.
constexpr std::size_t kHeader = 15;
// Limit on the total a client may announce, header included.
constexpr std::uint32_t kMaxPacket = 8388608;
// Longest time an incomplete shuffle batch is held back.
constexpr int kHoldMs = 300;
// The connection at index n is polled at n + 4, so this must match the number of entries loop()
// adds first.
constexpr std::size_t kFixedFds = 4; // listen, wake, signalling, relay
// Four bytes of mark, one of kind and a 16-byte token.
constexpr std::size_t kRelayHeader = 21;

// The steady clock keeps due times right when the system time is changed.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// memcpy because the offset may be unaligned. The caller guarantees that four bytes are there.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::string u32_bytes(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// These commands carry 12 extra bytes between the header and the message length. The same test
// decides which requests score() may answer.
bool has_prefix(std::uint16_t command) { return command == 31 || command == 34 || command == 35 || command == 36; }

} // namespace

// All ports are bound before the thread starts, so they can be read as soon as the constructor
// returns. The default greeting announces 19 bytes, its real size: a 15-byte header and a 4-byte
// protocol number.
FakeVantnet::FakeVantnet() : greeting_(greeting(3, 19, 7)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one and getsockname reports it. Several
    // fakes can then run side by side.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("fake vantNet: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    for (auto [fd, port] : {std::pair{&signaling_fd_, &signaling_port_}, std::pair{&relay_fd_, &relay_port_}}) {
        *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in udp{};
        udp.sin_family = AF_INET;
        udp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t udp_size = sizeof udp;
        if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&udp), sizeof udp) != 0 ||
            ::getsockname(*fd, reinterpret_cast<sockaddr*>(&udp), &udp_size) != 0) {
            throw std::runtime_error("fake vantNet: cannot open its UDP ports");
        }
        *port = ntohs(udp.sin_port);
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since loop() uses every descriptor opened above.
    thread_ = std::thread([this] { loop(); });
}

FakeVantnet::~FakeVantnet() { stop(); }

std::string FakeVantnet::server() const { return "127.0.0.1:" + std::to_string(port_); }

// The total counts the header as well: a 4-byte body gives 19.
std::string FakeVantnet::packet(std::uint8_t type, std::uint16_t command, std::uint64_t id, std::string_view body) {
    std::string out(kHeader, '\0');
    const auto total = static_cast<std::uint32_t>(kHeader + body.size());
    out[0] = static_cast<char>(type);
    std::memcpy(out.data() + 1, &command, 2);
    std::memcpy(out.data() + 3, &total, 4);
    std::memcpy(out.data() + 7, &id, 8);
    return out + std::string(body);
}

std::string FakeVantnet::greeting(std::uint8_t type, std::uint32_t total, std::uint32_t protocol) {
    std::string out = packet(type, 0x5A5A, 0x1122334455667788ull, u32_bytes(protocol));
    // Overwrites the correct total, so a test can announce a length that doesn't match the 19
    // bytes really sent.
    std::memcpy(out.data() + 3, &total, 4);
    return out;
}

// Affects connections accepted from now on; those already greeted see no change.
void FakeVantnet::set_greeting(std::string bytes, bool close_after) {
    std::lock_guard guard(lock_);
    greeting_ = std::move(bytes);
    close_after_greeting_ = close_after;
}

void FakeVantnet::set_silent_after_accept(bool silent) {
    std::lock_guard guard(lock_);
    silent_after_accept_ = silent;
}

// Fixes the account an online id receives. An id not set here gets the next free number when it
// first signs in.
void FakeVantnet::set_account(const std::string& online_id, std::uint64_t account) {
    std::lock_guard guard(lock_);
    accounts_[online_id] = account;
}

void FakeVantnet::set_result(std::uint16_t command, std::uint8_t result) {
    std::lock_guard guard(lock_);
    results_[command] = result;
}

// Appends to what is still queued. Each answered request uses up one result, which overrides the
// fixed result and the handler's; once the queue is empty those apply again.
void FakeVantnet::queue_results(std::uint16_t command, std::vector<std::uint8_t> results) {
    std::lock_guard guard(lock_);
    auto& queue = queued_[command];
    queue.insert(queue.end(), results.begin(), results.end());
}

// k counts requests of this command from 1, over all connections and including those seen before
// this call. With k = 2 only the second goes unanswered; 0 drops every one.
void FakeVantnet::drop_reply(std::uint16_t command, int k) {
    std::lock_guard guard(lock_);
    drop_[command] = k;
}

// The delay is added when a request is answered, so replies already waiting keep their time.
void FakeVantnet::set_reply_delay_ms(std::uint16_t command, int ms) {
    std::lock_guard guard(lock_);
    delay_ms_[command] = ms;
}

// A batch of 0 turns shuffling off, and replies still held leave on the next pass.
void FakeVantnet::set_shuffle(std::size_t batch, std::uint32_t seed) {
    std::lock_guard guard(lock_);
    shuffle_batch_ = batch;
    shuffle_rng_.seed(seed);
    std::fprintf(stderr, "fake vantNet: replies shuffled in batches of %zu, seed %u\n", batch, seed);
}

// The handler runs on the loop thread with lock_ held, so a slow one holds up every connection and
// every caller waiting for the lock.
void FakeVantnet::set_handler(std::uint16_t command, std::function<FakeReply(const FakeRequest&)> handler) {
    std::lock_guard guard(lock_);
    handlers_[command] = std::move(handler);
}

// Requests are still read and recorded, only not answered. Compare set_deaf_after_sign_in(), which
// stops reading altogether.
void FakeVantnet::set_silent_after_sign_in(bool silent) {
    std::lock_guard guard(lock_);
    silent_after_sign_in_ = silent;
}

void FakeVantnet::set_deaf_after_sign_in(bool deaf) {
    std::lock_guard guard(lock_);
    deaf_after_sign_in_ = deaf;
}

// Only raises a flag. The loop thread does the closing, as it may be polling these descriptors
// right now.
void FakeVantnet::close_connections() {
    {
        std::lock_guard guard(lock_);
        close_all_ = true;
    }
    wake();
}

// The bytes go to the newest connection open when the loop handles them; if there is none, they
// are dropped.
void FakeVantnet::push(std::string bytes) {
    {
        std::lock_guard guard(lock_);
        pushes_.push_back(std::move(bytes));
    }
    wake();
}

// Type 2 marks a packet no request asked for, hence id 0. The message has its length in front, as
// in a reply.
void FakeVantnet::notify(std::uint16_t kind, std::string_view message) {
    push(packet(2, kind, 0, u32_bytes(static_cast<std::uint32_t>(message.size())) + std::string(message)));
}

std::vector<FakeRequest> FakeVantnet::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<FakeRequest> FakeVantnet::requests(std::uint16_t command) const {
    std::lock_guard guard(lock_);
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : requests_) {
        if (r.command == command) {
            out.push_back(r);
        }
    }
    return out;
}

// Total since the start: it doesn't fall when a connection closes, and it includes those closed
// right after the greeting.
int FakeVantnet::accepted() const {
    std::lock_guard guard(lock_);
    return accepted_;
}

int FakeVantnet::open_connections() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(connections_.size());
}

// A second call returns at once, because the thread is no longer joinable; that lets the
// destructor follow an explicit stop(). The join comes before the closing, since loop() uses the
// descriptors until it returns.
void FakeVantnet::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (Connection& c : connections_) {
        ::close(c.fd);
    }
    connections_.clear();
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::close(signaling_fd_);
    ::close(relay_fd_);
}

// The event counter adds up, so several wakes before the next pass are cleared by one read.
void FakeVantnet::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// One pass polls, takes in new connections and data, carries out queued closing and pushing, then
// sends what is due.
void FakeVantnet::loop() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard guard(lock_);
            // Checked before polling, so replies still waiting when stop() is called are never
            // sent.
            if (stopping_) {
                return;
            }
            fds.push_back({listen_fd_, POLLIN, 0});
            fds.push_back({wake_fd_, POLLIN, 0});
            fds.push_back({signaling_fd_, POLLIN, 0});
            fds.push_back({relay_fd_, POLLIN, 0});
            for (const Connection& c : connections_) {
                // Asking for no events leaves the client's bytes in the socket buffer, so its
                // sends eventually stall.
                fds.push_back({c.fd, static_cast<short>(deaf_after_sign_in_ && c.signed_in ? 0 : POLLIN), 0});
            }
        }
        ::poll(fds.data(), fds.size(), 5);
        // The lock is free during the poll, so test threads can get in. Nothing signals a due
        // time, so the 5 ms timeout sets how late a delayed reply can be noticed.
        std::lock_guard guard(lock_);
        // Without this read the counter stays set and each later poll returns at once.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            accept_one();
        }
        if (fds[2].revents & POLLIN) {
            receive_udp(signaling_fd_, false);
        }
        if (fds[3].revents & POLLIN) {
            receive_udp(relay_fd_, true);
        }
        // Connections are only added at the end and removed below, so the
        // polled descriptors still match the first entries.
        for (std::size_t i = fds.size(); i-- > kFixedFds;) {
            const std::size_t index = i - kFixedFds;
            // poll reports hang-ups even when no events were asked for; the events test makes a
            // deaf connection ignore those too.
            if (index < connections_.size() && connections_[index].fd == fds[i].fd && fds[i].events &&
                (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                read_from(connections_[index]);
                // read_from() marks a dead connection with -1 and leaves the erasing to this loop,
                // because handle() and read_from() work on a reference into the vector.
                if (connections_[index].fd < 0) {
                    close_connection(index);
                }
            }
        }
        // Comes after reading, so requests from this pass are recorded, but their replies find no
        // connection any more.
        if (close_all_) {
            close_all_ = false;
            while (!connections_.empty()) {
                close_connection(connections_.size() - 1);
            }
        }
        for (const std::string& bytes : pushes_) {
            // Pushes go out before the replies due in the same pass.
            if (!connections_.empty()) {
                write_to(connections_.back().serial, bytes);
            }
        }
        pushes_.clear();
        send_due();
        send_udp_due();
    }
}

void FakeVantnet::accept_one() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Sends block while lock_ is held. The two-second limit keeps a client that doesn't read from
    // stopping the whole fake.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Connection c;
    c.fd = fd;
    // Serials start at 1 and aren't reused, unlike descriptors, so a late reply can't reach a
    // newer connection.
    c.serial = ++accepted_;
    if (silent_after_accept_) {
        connections_.push_back(std::move(c));
        return;
    }
    ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    // Never joins connections_, so open_connections() doesn't count it.
    if (close_after_greeting_) {
        ::close(fd);
        return;
    }
    connections_.push_back(std::move(c));
}

void FakeVantnet::close_connection(std::size_t index) {
    // A negative descriptor was already closed by read_from(); closing its old number again could
    // hit a newer socket.
    if (connections_[index].fd >= 0) {
        ::close(connections_[index].fd);
    }
    const int serial = connections_[index].serial;
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
    forget_connection(serial);
}

// Takes one chunk per pass and cuts out the whole packets, since TCP may split or join them. What
// is left waits in c.in; poll reports again while unread data remains.
void FakeVantnet::read_from(Connection& c) {
    char chunk[65536];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // Zero means the client closed its side; other negative results are real errors.
    if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    c.in.append(chunk, static_cast<std::size_t>(n));
    while (c.in.size() >= kHeader) {
        const std::uint32_t total = u32_at(c.in, 3);
        // A total below the header size can't be framed: with 0, the erase below would remove
        // nothing and the loop would never end.
        if (total < kHeader || total > kMaxPacket) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        if (c.in.size() < total) {
            return;
        }
        const std::string bytes = c.in.substr(0, total);
        c.in.erase(0, total);
        handle(c, bytes);
    }
}

// Records each packet before deciding on a reply, so malformed and unanswered ones show up in
// requests() as well.
void FakeVantnet::handle(Connection& c, const std::string& bytes) {
    FakeRequest r;
    r.connection = c.serial;
    r.type = static_cast<std::uint8_t>(bytes[0]);
    std::memcpy(&r.command, bytes.data() + 1, 2);
    r.total = u32_at(bytes, 3);
    std::memcpy(&r.id, bytes.data() + 7, 8);
    r.bytes = bytes;
    const std::size_t prefix = has_prefix(r.command) ? 12 : 0;
    // Needs 19 bytes, or 31 with the 12-byte prefix. For a shorter packet the prefix and message
    // aren't filled in.
    if (bytes.size() >= kHeader + prefix + 4) {
        r.prefix = bytes.substr(kHeader, prefix);
        const std::uint32_t length = u32_at(bytes, kHeader + prefix);
        r.message = bytes.substr(kHeader + prefix + 4);
        // decoded is set only if the stated length fits exactly and the fields parse.
        if (length == r.message.size()) {
            if (auto fields = pb::parse(r.message)) {
                r.decoded = true;
                r.fields = std::move(*fields);
            }
        }
    }
    requests_.push_back(r);
    // Only type 0 is a request; others are recorded and get no reply.
    if (r.type != 0) {
        return;
    }
    bool reply = true;
    const FakeReply answer_to = answer(c, r, &reply);
    if (!reply) {
        return;
    }
    // The result byte comes first, then either the raw body or a length and message. An empty
    // success is five zero bytes after the header.
    std::string body(1, static_cast<char>(answer_to.result));
    body += answer_to.body ? *answer_to.body
                           : u32_bytes(static_cast<std::uint32_t>(answer_to.message.size())) + answer_to.message;
    const auto delay = delay_ms_.find(r.command);
    const std::uint64_t due = now_ms() + (delay == delay_ms_.end() ? 0 : static_cast<std::uint64_t>(delay->second));
    // The request's id is repeated, so a client can match replies that arrive out of order.
    Pending p{c.serial, packet(1, r.command, r.id, body), due};
    if (shuffle_batch_) {
        if (held_.empty()) {
            // The hold time runs from the first reply of a batch, not the latest.
            held_since_ms_ = now_ms();
        }
        held_.push_back(std::move(p));
    } else {
        pending_.push_back(std::move(p));
    }
}

// Settles the reply in steps: silence and drops first, then the handler or fixed result, then a
// queued result on top. The built-in matching and score answers step in only without a handler and
// while the result is still 0, so a scripted failure wins.
FakeReply FakeVantnet::answer(Connection& c, const FakeRequest& r, bool* reply) {
    // Counted before the early returns, so unanswered requests move k forward too.
    const int k = ++seen_[r.command];
    if (silent_after_sign_in_ && c.signed_in) {
        *reply = false;
        return {};
    }
    if (auto drop = drop_.find(r.command); drop != drop_.end() && (drop->second == 0 || drop->second == k)) {
        *reply = false;
        return {};
    }
    FakeReply out;
    const auto handler = handlers_.find(r.command);
    if (handler != handlers_.end()) {
        out = handler->second(r);
    } else if (auto fixed = results_.find(r.command); fixed != results_.end()) {
        out.result = fixed->second;
    }
    if (auto queue = queued_.find(r.command); queue != queued_.end() && !queue->second.empty()) {
        out.result = queue->second.front();
        queue->second.erase(queue->second.begin());
    }
    if (matching_ && handler == handlers_.end() && out.result == 0 && r.command >= 100 && r.command <= 116) {
        out = match(c, r);
    }
    if (scores_ && handler == handlers_.end() && out.result == 0 && has_prefix(r.command)) {
        out = score(r);
    }
    if (r.command == 0) {
        c.online_id = pb::text(r.fields, 1);
    }
    // Fills in the account only if the reply succeeded and has no content yet, leaving a handler's
    // own message alone.
    if (r.command == 0 && out.result == 0 && out.message.empty() && !out.body) {
        const std::string id = pb::text(r.fields, 1);
        auto account = accounts_.find(id);
        if (account == accounts_.end()) {
            // Stored at once, so the same id gets the same account at its next sign-in.
            account = accounts_.emplace(id, next_account_++).first;
        }
        out.message = pb::uint_field(2, account->second);
    }
    // Set after the silence check above, so this command's own first reply still goes out.
    if (r.command == 13) {
        c.signed_in = true;
    }
    return out;
}

void FakeVantnet::send_due() {
    // A batch leaves when full or after 300 ms. Three replies in a batch of four would otherwise
    // wait forever.
    if (!held_.empty() && (held_.size() >= shuffle_batch_ || now_ms() - held_since_ms_ >= kHoldMs)) {
        std::shuffle(held_.begin(), held_.end(), shuffle_rng_);
        for (Pending& p : held_) {
            pending_.push_back(std::move(p));
        }
        held_.clear();
    }
    const std::uint64_t now = now_ms();
    // The index moves only when nothing was erased, as erasing brings the next entry to i. Replies
    // due together keep their queue order.
    for (std::size_t i = 0; i < pending_.size();) {
        if (pending_[i].due_ms <= now) {
            write_to(pending_[i].serial, pending_[i].bytes);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// Does nothing if the connection has closed meanwhile. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a signal that would end the test process.
void FakeVantnet::write_to(int serial, const std::string& bytes) {
    for (const Connection& c : connections_) {
        if (c.serial == serial && c.fd >= 0) {
            ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            return;
        }
    }
}

// Returns 0 until the id has sent an address query.
std::uint16_t FakeVantnet::udp_port_of(const std::string& online_id) const {
    std::lock_guard guard(lock_);
    const auto found = udp_ports_.find(online_id);
    return found == udp_ports_.end() ? 0 : found->second;
}

// Covers only the relay port. Each forwarded datagram draws its own delay, so later ones can
// overtake earlier ones. Zero switches off the loss or the delay.
void FakeVantnet::set_relay_loss(int percent, int delay_ms, std::uint32_t seed) {
    std::lock_guard guard(lock_);
    loss_percent_ = percent;
    max_delay_ms_ = delay_ms;
    relay_rng_.seed(seed);
    std::fprintf(stderr, "fake vantNet: relay loses %d%% and delays up to %d ms, seed %u\n", percent, delay_ms, seed);
}

// The port is still paired, and a withheld confirmation doesn't count as lost.
void FakeVantnet::withhold_relay_ready(bool withhold) {
    std::lock_guard guard(lock_);
    withhold_ready_ = withhold;
}

void FakeVantnet::lose_first_relay_ready(bool lose) {
    std::lock_guard guard(lock_);
    lose_first_ready_ = lose;
}

std::map<std::uint16_t, int> FakeVantnet::lost_reliable_messages() const {
    std::lock_guard guard(lock_);
    return lost_reliable_;
}

void FakeVantnet::count_lost_reliable(const std::string& frame) {
    // The datagram after the 21-byte frame: type at 3, sender at 4. A bundle
    // carries one new message; its older entries went before.
    constexpr std::size_t at = kRelayHeader;
    // At least 41 bytes in all, so the reads at offsets 24 and 25 stay inside the frame.
    if (frame.size() < at + 20) {
        return;
    }
    const auto type = static_cast<std::uint8_t>(frame[at + 3]);
    std::uint16_t member;
    std::memcpy(&member, frame.data() + at + 4, 2);
    if (type == 5 || type == 9) {
        ++lost_reliable_[member];
    }
}

int FakeVantnet::lost_relay_readies() const {
    std::lock_guard guard(lock_);
    return lost_readies_;
}

std::vector<FakeVantnet::Datagram> FakeVantnet::datagrams() const {
    std::lock_guard guard(lock_);
    return datagrams_;
}

// Bypasses the relay's loss and delay: due time 0 makes it leave on the next pass.
void FakeVantnet::send_udp(bool from_relay, std::uint16_t to_port, std::string bytes) {
    {
        std::lock_guard guard(lock_);
        udp_out_.push_back({from_relay ? relay_fd_ : signaling_fd_, to_port, std::move(bytes), 0});
    }
    wake();
}

void FakeVantnet::room_message(std::uint64_t room, std::uint16_t sender, std::string_view payload) {
    notify(11, pb::uint_field(2, room) + pb::uint_field(3, sender) + pb::bytes_field(10, payload));
}

void FakeVantnet::receive_udp(int fd, bool relay) {
    char buffer[65536];
    // At most 64 datagrams per call, so a flood can't keep the loop from its other work; the rest
    // wait for the next pass.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) {
            return;
        }
        const std::string bytes(buffer, static_cast<std::size_t>(n));
        const std::uint16_t port = ntohs(from.sin_port);
        // Recorded before any check, so datagrams() also shows those ignored below.
        datagrams_.push_back({relay, port, bytes});
        if (!relay) {
            // The address query: FF 83 FF FF FF FF 01, the online id, the local address.
            if (bytes.size() >= 27 && static_cast<std::uint8_t>(bytes[0]) == 0xFF &&
                static_cast<std::uint8_t>(bytes[1]) == 0x83) {
                // c_str() cuts the 16-byte field at its first zero byte, so the key equals the
                // plain id given to udp_port_of().
                const std::string id = bytes.substr(7, 16).c_str();
                udp_ports_[id] = port;
                std::string answer = bytes.substr(0, 6);
                // Address and port are copied as the socket reports them, already in network byte
                // order. The answer is 6 + 4 + 2 = 12 bytes.
                answer.append(reinterpret_cast<const char*>(&from.sin_addr.s_addr), 4);
                answer.append(reinterpret_cast<const char*>(&from.sin_port), 2);
                udp_out_.push_back({signaling_fd_, port, answer, 0});
            }
            continue;
        }
        if (bytes.size() < kRelayHeader || bytes.compare(0, 4, "KWRL") != 0) {
            continue;
        }
        const std::string token = bytes.substr(5, 16);
        // An unknown token creates an empty pair here, and the forwarding loop then has nobody to
        // send to.
        auto& ports = relay_pairs_[token];
        if (bytes[4] == 1) {
            // A repeated request from one port isn't added twice, and a token pairs at most two
            // ports.
            if (std::find(ports.begin(), ports.end(), port) == ports.end() && ports.size() < 2) {
                ports.push_back(port);
            }
            // The confirmation goes through the same loss as what the relay forwards.
            if (!withhold_ready_) {
                // Counts per token and port, lost ones included, so a retry after a forced loss is
                // no longer the first.
                const bool first = readies_[token + std::to_string(port)]++ == 0;
                if ((first && lose_first_ready_) ||
                    (loss_percent_ && static_cast<int>(relay_rng_() % 100) < loss_percent_)) {
                    ++lost_readies_;
                } else {
                    udp_out_.push_back({relay_fd_, port, bytes.substr(0, 4) + '\x02' + token, 0});
                }
            }
        } else if (bytes[4] == 3) {
            for (const std::uint16_t other : ports) {
                // Skips the sender itself, and forwards nothing from a port that hasn't joined
                // this token.
                if (other == port || std::find(ports.begin(), ports.end(), port) == ports.end()) {
                    continue;
                }
                // The draw runs from 0 to 99: at 25 percent, 0 to 24 are lost.
                if (loss_percent_ && static_cast<int>(relay_rng_() % 100) < loss_percent_) {
                    count_lost_reliable(bytes);
                    continue;
                }
                // The + 1 makes the maximum reachable: a limit of 20 gives 0 to 20 ms.
                const std::uint64_t delay = max_delay_ms_ ? relay_rng_() % static_cast<std::uint32_t>(max_delay_ms_ + 1) : 0;
                udp_out_.push_back({relay_fd_, other, bytes, now_ms() + delay});
            }
        }
    }
}

void FakeVantnet::send_udp_due() {
    const std::uint64_t now = now_ms();
    for (std::size_t i = 0; i < udp_out_.size();) {
        // Entries aren't sorted by time, so the scan goes on past those not yet due.
        if (udp_out_[i].due_ms > now) {
            ++i;
            continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(udp_out_[i].to_port);
        ::sendto(udp_out_[i].fd, udp_out_[i].bytes.data(), udp_out_[i].bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        udp_out_.erase(udp_out_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Tests the condition before the deadline, so it runs at least once even with a timeout of 0.
// Polling every 5 ms, it can return slightly after the deadline.
bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kwtest
