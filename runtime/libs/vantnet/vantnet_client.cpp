// The matching-server connection: sign-in, requests matched to replies by
// packet id, the reader thread and the keep-alive thread.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "online_debug.h"
#include "online_io.h"
#include "online_time.h"
#include "vantnet.h"
#include "vantnet.pb.h"
#include "vantnet_packet.h"

namespace {

// request_ex applies this once to the write and again to the wait for the reply, so with a time
// divisor of 1 an answer can still count almost 30000 ms after the call.
constexpr u64 kReplyWindowMs = 15000;
constexpr u64 kConnectLimitMs = 15000;
constexpr u64 kKeepaliveMs = 20000;
constexpr u8 kNoReply = 255;
constexpr u8 kLoginUnknown = 8;
constexpr u8 kAccountExists = 11;
constexpr u16 kDefaultSignalingPort = 31314;
constexpr char kDefaultUser[] = "KilnWard";
constexpr char kDefaultTitle[] = "ABCD12345";
constexpr char kGameName[] = "BRONTAGE";
constexpr char kPresence[] = "KilnWard BRONTAGE";

// One request in flight; lives on the requester's stack.
struct vantnet_waiter {
    u64 id = 0;
    s32 state = 0; // 0 waiting, 1 answered, -1 connection lost
    u8 result = kNoReply;
    // Both blocks are allocated by the reader thread and belong to the requester once state is 1;
    // request_ex hands them out or frees them.
    u8* message = nullptr;
    u32 message_length = 0;
    u8* raw = nullptr;
    u32 raw_length = 0;
};

// `lock` guards everything below it; `send_lock` serialises writes on the
// socket (and its close, so a writer never writes to a reused descriptor);
// `sign_in_lock` serialises sign-in attempts.
std::mutex lock;
std::mutex send_lock;
std::mutex sign_in_lock;
std::condition_variable replied;

int connection = -1;
// Never reset on a new connection, so an id is not used twice and a reply can't reach a request
// made on another connection.
u64 next_packet = 1;
int signed_in = 0;
// Counts connections. A thread that noted the value before a long wait can tell whether the
// current connection is still the one it worked with.
u64 generation = 0;
u32 server_ip = 0;
u64 user_id = 0;
char npid[17]; // filled once, then only read
std::once_flag npid_filled;
vantnet_notify_fn notify_cb = nullptr;
vantnet_session_fn session_cb = nullptr;
// By packet id: the reader finds a reply's waiter without walking every
// request in flight.
std::map<u64, vantnet_waiter*> waiters;
bool keepalive_started = false;
// Sign-in attempts that failed: a requester that queued behind a failing
// attempt shares its failure instead of starting one of its own.
u64 failed_attempts = 0;

// An unset variable reads as an empty string, so callers can test the first character without a
// null check.
const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Called with `lock` held: the connection is gone, every waiter fails.
// Returns whether it had been signed in.
bool connection_lost() {
    if (connection >= 0) {
        ::shutdown(connection, SHUT_RDWR);
        // The descriptor is not closed here. The shutdown ends the reader's blocking receive, and
        // reader_main then closes the socket it was started with.
        connection = -1;
        online_print("vantNet: the connection to the server closed\n");
    }
    const bool was_signed_in = signed_in != 0;
    signed_in = 0;
    for (auto& [id, w] : waiters) {
        w->state = -1;
    }
    // Each requester wakes, finds its own state changed and removes its own entry from the map.
    replied.notify_all();
    return was_signed_in;
}

void call_session(int up) {
    vantnet_session_fn callback;
    {
        std::lock_guard guard(lock);
        // The callback is copied under the lock and called without it, because it may call
        // functions such as vantnet_user_id that take the same non-recursive mutex.
        callback = session_cb;
    }
    if (callback) {
        callback(up);
    }
}

// Returns null for empty data as well as for a failed allocation, so callers set the length from
// the pointer they got back.
u8* copy_of(const u8* data, u32 length) {
    if (!data || !length) {
        return nullptr;
    }
    auto* copy = static_cast<u8*>(std::malloc(length));
    if (copy) {
        std::memcpy(copy, data, length);
    }
    return copy;
}

// Hands a view out when both its outs are given, else frees it (a lone
// out is set to null or 0).
void hand_out(u8* view, u32 length, u8** out, u32* out_length) {
    // Takes ownership of view in every case. A caller that passes out but no out_length gets null,
    // and the block is freed.
    const bool given = out && out_length;
    if (out) {
        *out = given ? view : nullptr;
    }
    if (out_length) {
        *out_length = given && view ? length : 0;
    }
    if (!given) {
        std::free(view);
    }
}

void deliver_reply(u64 id, const u8* body, u32 length) {
    const vantnet_reply_view view = vantnet_reply_body(body, length);
    std::lock_guard guard(lock);
    const auto found = waiters.find(id);
    if (found != waiters.end()) {
        vantnet_waiter* w = found->second;
        // Only the first reply with an id is stored. A second one would overwrite the pointers and
        // leak the first copies.
        if (w->state == 0) {
            w->result = view.result;
            // The views point into the reader's buffer, which the next packet overwrites, so the
            // requester needs copies of its own.
            w->raw = copy_of(view.raw, view.raw_length);
            w->raw_length = w->raw ? view.raw_length : 0;
            w->message = copy_of(view.message, view.message_length);
            w->message_length = w->message ? view.message_length : 0;
            w->state = 1;
            replied.notify_all();
        }
    }
}

void deliver_notification(u16 kind, const u8* body, u32 length) {
    vantnet_notify_fn callback;
    {
        std::lock_guard guard(lock);
        callback = notify_cb;
    }
    // This runs on the reader thread. A callback that waits for a reply on this connection would
    // block until its window ends, since no other thread reads replies.
    if (callback) {
        const vantnet_bytes message = vantnet_notification_body(body, length);
        callback(kind, message.data, message.length);
    }
}

// Owns fd from its start to the close at the end. Any failure to read a packet leaves the loop,
// since the start of the next packet is no longer known.
void reader_main(int fd) {
    online_thread_attach("vantNet");
    std::vector<u8> body;
    for (;;) {
        u8 head[kVantnetHeaderBytes];
        // No deadline is given: an idle connection is normal, and a shutdown by connection_lost
        // ends the wait.
        if (!online_receive_all(fd, head, sizeof head)) {
            break;
        }
        const vantnet_packet_header header = vantnet_read_header(head);
        // Checked before the header size is subtracted and before memory is reserved for a length
        // the server chose.
        if (!vantnet_total_acceptable(header.total)) {
            break;
        }
        const u32 length = header.total - kVantnetHeaderBytes;
        try {
            body.resize(length);
        } catch (const std::bad_alloc&) {
            break;
        }
        if (!online_receive_all(fd, body.data(), length)) {
            break;
        }
        // Packets of other types have been read in full by now, so dropping them keeps the stream
        // in step.
        if (header.type == kVantnetReply) {
            deliver_reply(header.id, body.data(), length);
        } else if (header.type == kVantnetNotification) {
            deliver_notification(header.command, body.data(), length);
        }
    }
    bool report = false;
    {
        std::lock_guard guard(lock);
        // If another thread has already declared the loss, connection no longer equals fd. The
        // loss is then not reported twice, and a newer connection is left alone.
        if (connection == fd) {
            report = connection_lost();
        }
    }
    {
        std::lock_guard guard(send_lock);
        ::close(fd);
    }
    // Both locks are released by now, so the session callback may use this client's functions.
    if (report) {
        call_session(0);
    }
}

[[noreturn]] void keepalive_main() {
    online_thread_attach("vantNetKeepalive");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(online_ms(kKeepaliveMs)));
        u64 noted;
        {
            std::lock_guard guard(lock);
            if (!signed_in) {
                // Sleeps a full period again; this thread never signs in by itself.
                continue;
            }
            noted = generation;
        }
        // request_ex is used instead of vantnet_request because the latter would sign in again if
        // the connection had just gone.
        if (request_ex(kVantnetKeepalive, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
            continue;
        }
        bool report = false;
        {
            std::lock_guard guard(lock);
            // The request may have waited many seconds. If a new sign-in has replaced the
            // connection meanwhile, generation differs and the new one is kept.
            if (generation == noted && connection >= 0) {
                report = connection_lost();
            }
        }
        if (report) {
            online_print("vantNet: the server stopped answering\n");
            call_session(0);
        }
    }
}

// Command 0; on result 0 the reply's field 2 is the account id. -1 when no
// reply came.
int login(u8* result) {
    vantnet::LoginRequest request;
    request.set_online_id(vantnet_npid());
    request.set_password(env_text("KW_VANTNET_PASSWORD"));
    const char* title = env_text("KW_VANTNET_TITLE");
    request.set_title_id(title[0] ? title : kDefaultTitle);
    request.set_game(kGameName);
    u8* reply = nullptr;
    u32 length = 0;
    if (request_ex(kVantnetLogin, nullptr, 0, &request, result, &reply, &length, nullptr, nullptr) != 0) {
        return -1;
    }
    if (*result == 0) {
        vantnet::LoginReply answer;
        // A reply that is missing or can't be parsed leaves user_id as it was, and the login still
        // counts as answered.
        if (reply && answer.ParseFromArray(reply, static_cast<int>(length))) {
            std::lock_guard guard(lock);
            user_id = answer.account();
        }
    }
    std::free(reply);
    return 0;
}

// Command 2, once, after a login refused with 8 when an e-mail is set.
// -1 when no reply came.
int register_account() {
    vantnet::RegisterRequest request;
    request.set_online_id(vantnet_npid());
    request.set_password(env_text("KW_VANTNET_PASSWORD"));
    request.set_email(env_text("KW_VANTNET_EMAIL"));
    request.set_secret(env_text("KW_VANTNET_SECRET"));
    u8 result = kNoReply;
    if (request_ex(kVantnetRegister, nullptr, 0, &request, &result, nullptr, nullptr, nullptr, nullptr) != 0) {
        return -1;
    }
    if (result == 0) {
        online_print("vantNet: registered the account %s\n", vantnet_npid());
    } else if (result != kAccountExists) {
        online_print("vantNet: registration refused (error %u)\n", result);
    }
    return 0;
}

// Resolves, connects and reads the greeting: the socket and its IPv4
// address, or -1 after the reason was printed.
int open_connection(const vantnet_server_address& server, u32* ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(server.port);
    if (::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        online_print("vantNet: cannot find the server %s\n", server.host.c_str());
        return -1;
    }
    sockaddr_in to{};
    // The AF_INET hint makes the result a sockaddr_in. Only the first address found is tried.
    std::memcpy(&to, found->ai_addr, sizeof to);
    ::freeaddrinfo(found);
    const int fd = online_connect(to, online_ms(kConnectLimitMs));
    if (fd < 0) {
        online_print("vantNet: cannot connect to %s:%s\n", server.host.c_str(), server.port_text.c_str());
        return -1;
    }
    u8 greeting[kVantnetGreetingBytes];
    // The greeting gets a time limit of its own, counted from here, so a peer that accepts the
    // connection but stays silent can't hold up the sign-in.
    if (!online_receive_all(fd, greeting, sizeof greeting, online_now_ms() + online_ms(kConnectLimitMs)) ||
        !vantnet_is_greeting(vantnet_read_header(greeting))) {
        online_print("vantNet: %s:%s did not answer as a vantNet server\n", server.host.c_str(),
                     server.port_text.c_str());
        ::close(fd);
        return -1;
    }
    u32 protocol;
    std::memcpy(&protocol, greeting + kVantnetHeaderBytes, sizeof protocol);
    online_print("vantNet: connected to %s:%s (protocol %u)\n", server.host.c_str(), server.port_text.c_str(),
                 protocol);
    *ip = to.sin_addr.s_addr;
    return fd;
}

// Signs in on a fresh connection; called with sign_in_lock held. 0, or -1
// with the connection gone.
int sign_in_attempt(std::unique_lock<std::mutex>& attempt) {
    u32 ip = 0;
    const int fd = open_connection(vantnet_split_server(env_text("KW_VANTNET_SERVER")), &ip);
    u64 noted = 0;
    bool ready = false;
    if (fd >= 0) {
        std::lock_guard guard(lock);
        // The new connection is published together with its number under the lock, before the
        // reader starts, so the reader's check of connection against fd holds from its first
        // moment.
        noted = ++generation;
        connection = fd;
        server_ip = ip;
        try {
            std::thread(reader_main, fd).detach();
            ready = true;
        } catch (const std::system_error&) {
            // Without a reader nobody else would close the socket, so it is closed here and the
            // attempt fails.
            connection = -1;
            ::close(fd);
        }
    }
    u8 result = kNoReply;
    // The reader must be running by now, because login waits for a reply that only the reader can
    // deliver.
    ready = ready && login(&result) == 0;
    if (ready && result == kLoginUnknown && env_text("KW_VANTNET_EMAIL")[0]) {
        ready = register_account() == 0 && login(&result) == 0;
    }
    if (ready && result != 0) {
        online_print("vantNet: sign-in as %s refused (error %u%s)\n", vantnet_npid(), result,
                     result == kLoginUnknown ? ": wrong name or password" : "");
        ready = false;
    }
    if (ready) {
        vantnet::PresenceRequest presence;
        presence.set_text(kPresence);
        // The result is ignored: a refused presence doesn't undo the sign-in, and a connection
        // lost meanwhile is caught by the check below.
        request_ex(kVantnetPresence, nullptr, 0, &presence, nullptr, nullptr, nullptr, nullptr, nullptr);
        std::unique_lock guard(lock);
        // The reader may have seen the connection end after the login was answered, so signed_in
        // is set only if this same connection is still up.
        if (generation == noted && connection >= 0) {
            signed_in = 1;
            // The thread is started once and serves later connections too, as it never returns.
            if (!keepalive_started) {
                try {
                    std::thread(keepalive_main).detach();
                    keepalive_started = true;
                } catch (const std::system_error&) {
                    // Without keep-alives a silent server is noticed at the next request.
                }
            }
            online_print("vantNet: signed in as %s (account %llu)\n", vantnet_npid(),
                         static_cast<unsigned long long>(user_id));
            // Both locks are released before the callback, which may make requests or even sign in
            // again if the connection drops while it runs.
            guard.unlock();
            attempt.unlock();
            call_session(1);
            return 0;
        }
    }
    {
        std::lock_guard guard(lock);
        // The return value isn't needed: signed_in is still 0 during an attempt, so there is no
        // lost session to report.
        connection_lost();
        ++failed_attempts;
    }
    return -1;
}

} // namespace

bool vantnet_enabled() { return env_text("KW_VANTNET_SERVER")[0] != '\0'; }

int vantnet_sign_in() {
    if (!vantnet_enabled()) {
        return -1;
    }
    u64 failures_before;
    {
        std::lock_guard guard(lock);
        if (signed_in) {
            return 0;
        }
        // Noted before queueing for sign_in_lock. If two threads both note 0 and the first attempt
        // fails, the count becomes 1; the second thread sees 1 instead of 0 and returns -1 without
        // connecting.
        failures_before = failed_attempts;
    }
    std::unique_lock attempt(sign_in_lock);
    {
        std::lock_guard guard(lock);
        // Checked again because the thread that held sign_in_lock before may have completed the
        // sign-in.
        if (signed_in) {
            return 0;
        }
        if (failed_attempts != failures_before) {
            return -1;
        }
    }
    return sign_in_attempt(attempt);
}

int request_ex(u16 command, const u8* prefix, u32 prefix_length, const google::protobuf::MessageLite* message,
               u8* result, u8** reply, u32* reply_length, u8** raw, u32* raw_length) {
    if (result) {
        *result = kNoReply;
    }
    // With no view to give, this only resets the outs, so each early return below already leaves
    // them as a failure should.
    hand_out(nullptr, 0, reply, reply_length);
    hand_out(nullptr, 0, raw, raw_length);
    std::string body;
    if (message && !message->SerializeToString(&body)) {
        return -1;
    }
    std::vector<u8> packet;
    // Encoded with id 0 outside the lock; the real id is written into the header bytes once it has
    // been assigned.
    if (!vantnet_encode_request(command, 0, prefix, prefix_length, reinterpret_cast<const u8*>(body.data()),
                                static_cast<u32>(body.size()), &packet)) {
        return -1;
    }
    // The write has its own deadline, however slowly the server takes the
    // bytes; the reply window starts when the packet is out.
    const u64 deadline = online_now_ms() + online_ms(kReplyWindowMs);
    vantnet_waiter waiter;
    int fd;
    {
        std::lock_guard guard(lock);
        if (connection < 0) {
            return -1;
        }
        fd = connection;
        waiter.id = next_packet++;
        try {
            // The waiter is registered before the packet is sent, because the reply can arrive
            // before this thread begins to wait.
            waiters.emplace(waiter.id, &waiter);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    std::memcpy(packet.data() + offsetof(vantnet_packet_header, id), &waiter.id, sizeof waiter.id);
    bool sent = false;
    bool broken = false;
    {
        // Held for the whole packet so that packets of two requesters can't mix on the stream. The
        // order is send_lock first, then lock; taking send_lock while holding lock could deadlock.
        std::lock_guard writing(send_lock);
        bool current;
        {
            // The reader closes a lost connection's socket under send_lock,
            // so the descriptor stays this connection's while it is held.
            std::lock_guard guard(lock);
            // The number fd alone is not enough, since a new connection can reuse it.
            // connection_lost marks this waiter as failed, so state 0 shows that the connection is
            // still the one it was registered on.
            current = connection == fd && waiter.state == 0;
        }
        sent = current && online_send_all(fd, packet.data(), packet.size(), deadline);
        broken = current && !sent;
    }
    // Gives the packet's memory back before the wait, which can last the whole reply window.
    std::vector<u8>().swap(packet);
    bool report = false;
    {
        std::unique_lock guard(lock);
        if (sent) {
            const auto window = std::chrono::steady_clock::now() + std::chrono::milliseconds(online_ms(kReplyWindowMs));
            // The condition is tested before waiting, so a reply that came first is not missed. A
            // timeout fails only this request and leaves the connection up.
            replied.wait_until(guard, window, [&] { return waiter.state != 0; });
        } else if (broken && connection == fd) {
            // A packet cut short leaves the stream without its framing.
            report = connection_lost();
        }
        // Must happen under the lock on each path that registered the waiter, as the map points
        // into this stack frame. Afterwards the reader can't reach it, so it is read below without
        // the lock.
        waiters.erase(waiter.id);
    }
    if (report) {
        call_session(0);
    }
    if (waiter.state != 1) {
        // A reply may have been stored just before the connection was lost, which turns state 1
        // into -1; its copies are freed here.
        std::free(waiter.message);
        std::free(waiter.raw);
        online_print("vantNet: no answer to command %u\n", command);
        return -1;
    }
    if (result) {
        *result = waiter.result;
    }
    hand_out(waiter.message, waiter.message_length, reply, reply_length);
    hand_out(waiter.raw, waiter.raw_length, raw, raw_length);
    return 0;
}

int vantnet_request(u16 command, const google::protobuf::MessageLite* message, u8* result, u8** reply,
                    u32* reply_length) {
    if (vantnet_sign_in() != 0) {
        // request_ex is not reached on this path, so the outs get their failure values here.
        if (result) {
            *result = kNoReply;
        }
        hand_out(nullptr, 0, reply, reply_length);
        return -1;
    }
    return request_ex(command, nullptr, 0, message, result, reply, reply_length, nullptr, nullptr);
}

int vantnet_request_raw(u16 command, const u8* prefix, u32 prefix_length, const google::protobuf::MessageLite* message,
                        u8* result, u8** raw, u32* raw_length) {
    if (vantnet_sign_in() != 0) {
        if (result) {
            *result = kNoReply;
        }
        hand_out(nullptr, 0, raw, raw_length);
        return -1;
    }
    // Passing null for the reply outs makes hand_out free the copy of the message; only the raw
    // view goes to the caller.
    return request_ex(command, prefix, prefix_length, message, result, nullptr, nullptr, raw, raw_length);
}

void vantnet_set_notify(vantnet_notify_fn callback) {
    std::lock_guard guard(lock);
    notify_cb = callback;
}

void vantnet_set_session(vantnet_session_fn callback) {
    std::lock_guard guard(lock);
    session_cb = callback;
}

const char* vantnet_npid() {
    std::call_once(npid_filled, [] {
        const char* user = env_text("KW_VANTNET_USER");
        // Cut to 16 bytes, which with the ending zero fills npid. Later changes to the variable
        // have no effect.
        std::snprintf(npid, sizeof npid, "%.16s", user[0] ? user : kDefaultUser);
    });
    return npid;
}

u64 vantnet_user_id() {
    std::lock_guard guard(lock);
    return user_id;
}

u32 vantnet_server_ip() {
    std::lock_guard guard(lock);
    return server_ip;
}

u16 vantnet_port_setting(const char* variable, u16 fallback) {
    const char* text = env_text(variable);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text, &end, 10);
    // The whole text must be a number: "31400" gives 31400, while an empty value, "80x", "0" and
    // "65536" all give the fallback.
    return end != text && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<u16>(port) : fallback;
}

u16 vantnet_signaling_port() { return vantnet_port_setting("KW_VANTNET_UDP_PORT", kDefaultSignalingPort); }
