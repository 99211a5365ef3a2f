// The direct link's frames, the host's broadcast of room changes, and the
// checks of what a peer sends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "direct_link.h"
#include "online_io.h"
#include "online_time.h"
#include "room_state.h"

namespace {

// Frames wait in a peer's outbox, where link_send puts them, until the peer's one thread in
// link_run moves them to a private buffer, writes them and hands incoming frames to its handler.
// link_open must come before both, and link_close after link_run has returned, because it closes
// the descriptors that loop polls. Senders hold m2_lock and then take the peer's send lock;
// link_run never holds the send lock while it takes m2_lock, so the two cannot deadlock.
// send_update uses this path to give joiners the whole room.
constexpr u16 kLinkVersion = 1;
constexpr std::size_t kHeaderBytes = 8;
// A link that brings no frame for this long ends; each side sends a hello
// a third as often, so an idle player keeps its link.
constexpr u64 kIdleMs = 10000;
constexpr u64 kKeepaliveMs = 3000;
// Every frame queued for a peer must be written within this time: a peer
// that stops reading loses its link. At most this much may wait for the
// link's thread to take it (about 570 room updates).
constexpr u64 kFrameLimitMs = 5000;
constexpr std::size_t kOutboxLimit = std::size_t{4} << 20;

#pragma pack(push, 1)
struct link_header {
    u32 length;
    u16 type;
    u16 version;
};
#pragma pack(pop)
static_assert(sizeof(link_header) == kHeaderBytes);

bool terminated(const u8 (&npid)[kNpIdBytes]) { return std::memchr(npid, 0, sizeof npid) != nullptr; }

// The header is copied as it lies in memory, with no byte-order conversion. A message without a
// payload comes with a null pointer, which memcpy must not be given, so the second copy is skipped
// at length 0.
std::vector<u8> frame_of(u16 type, const void* payload, std::size_t length) {
    const link_header header{static_cast<u32>(length), type, kLinkVersion};
    std::vector<u8> bytes(sizeof header + length);
    std::memcpy(bytes.data(), &header, sizeof header);
    if (length) {
        std::memcpy(bytes.data() + sizeof header, payload, length);
    }
    return bytes;
}

// What the link's thread has taken from the outbox and not yet written:
// the bytes from `at` on, and each frame's end with the time it was queued.
struct link_writer {
    std::vector<u8> bytes;
    std::size_t at = 0;
    // The ends count from the start of `bytes`, not from `at`, so written bytes stay in the buffer
    // until all of it is out. Frames of 8 and 7352 bytes end at 8 and 7360: with `at` at 100 the
    // first is done and the second still waits.
    std::deque<std::pair<std::size_t, u64>> ends;

    bool pending() const { return at < bytes.size(); }
    void add(link_outbox::frame& f) {
        bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
        ends.emplace_back(bytes.size(), f.queued);
    }
    // The oldest frame not yet written whole waited past its limit.
    bool late(u64 now) const { return !ends.empty() && now - ends.front().second > online_ms(kFrameLimitMs); }
    // Writes what the socket takes now: false when the link failed.
    bool write(int socket) {
        while (pending()) {
            const ssize_t n = ::send(socket, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A full socket buffer is no failure: the rest stays pending and link_run polls for
            // POLLOUT.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        while (!ends.empty() && ends.front().first <= at) {
            ends.pop_front();
        }
        if (!pending()) {
            bytes.clear();
            at = 0;
            ends.clear();
        }
        return true;
    }
};

} // namespace

direct_state& direct() {
    static direct_state state;
    return state;
}

// Does not touch d.peers[peer]: link_send refuses frames until in_use is set there.
bool link_open(std::size_t peer, int socket) {
    direct_state& d = direct();
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Made before the outbox is touched, so a failure leaves that as it was. Being non-blocking,
    // neither the wake-up write nor the read that clears it can stall a thread.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return false;
    }
    std::lock_guard guard(d.send_locks[peer]);
    link_outbox& box = d.outboxes[peer];
    box.frames.clear();
    box.bytes = 0;
    // link_close leaves this flag as it is, so a reused peer would otherwise end its new link at
    // once.
    box.overflowed = false;
    box.wake = wake;
    return true;
}

void link_close(std::size_t peer) {
    direct_state& d = direct();
    link_peer& link = d.peers[peer];
    std::lock_guard sending(d.send_locks[peer]);
    link_outbox& box = d.outboxes[peer];
    if (box.wake >= 0) {
        ::close(box.wake);
    }
    box.wake = -1;
    box.frames.clear();
    box.bytes = 0;
    if (link.socket >= 0) {
        ::close(link.socket);
    }
    link = {};
    // 0 is a valid descriptor, so the cleared record needs -1, or closing it again would close
    // descriptor 0.
    link.socket = -1;
}

int link_send(std::size_t peer, u16 type, const void* payload, std::size_t length) {
    direct_state& d = direct();
    if (!d.peers[peer].in_use) {
        return -1;
    }
    std::lock_guard guard(d.send_locks[peer]);
    link_outbox& box = d.outboxes[peer];
    if (box.wake < 0 || box.overflowed) {
        return -1;
    }
    try {
        box.frames.push_back({frame_of(type, payload, length), online_now_ms()});
    } catch (const std::bad_alloc&) {
        // A frame that could not be stored ends the link as an overflow does, rather than leaving
        // a silent gap.
        box.overflowed = true;
    }
    box.bytes += kHeaderBytes + length;
    box.overflowed = box.overflowed || box.bytes > kOutboxLimit;
    // Written after an overflow too, so the link's thread wakes from poll, sees the flag and ends
    // the link.
    const u64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(box.wake, &one, sizeof one);
    return box.overflowed ? -1 : 0;
}

int link_receive(int socket, u16* type, std::vector<u8>* payload, u64 deadline) {
    link_header header;
    if (!online_receive_all(socket, &header, sizeof header, deadline)) {
        return -1;
    }
    // A peer is not authenticated: nothing larger than the largest message
    // is allocated for it.
    if (header.version != kLinkVersion || header.length > kLinkMaxPayload) {
        return -1;
    }
    payload->resize(header.length);
    if (header.length && !online_receive_all(socket, payload->data(), header.length, deadline)) {
        return -1;
    }
    *type = header.type;
    return 0;
}

void link_run(std::size_t peer, int socket, const u8 (&hello)[kNpIdBytes], link_handler handle) {
    direct_state& d = direct();
    int wake;
    {
        std::lock_guard guard(d.send_locks[peer]);
        wake = d.outboxes[peer].wake;
    }
    link_writer out;
    u64 heard = online_now_ms();
    u64 next_hello = heard + online_ms(kKeepaliveMs);
    u16 type = 0;
    std::vector<u8> payload;
    for (;;) {
        {
            std::lock_guard guard(d.send_locks[peer]);
            link_outbox& box = d.outboxes[peer];
            if (box.overflowed) {
                return;
            }
            for (link_outbox::frame& f : box.frames) {
                out.add(f);
            }
            box.frames.clear();
            // The outbox limit no longer counts the frames taken; from here the time limit in
            // `late` bounds their wait.
            box.bytes = 0;
        }
        u64 now = online_now_ms();
        // The hello goes straight to the writer, since link_send needs m2_lock, which is not held
        // here.
        if (now >= next_hello) {
            link_outbox::frame f{frame_of(kLinkHello, hello, sizeof hello), now};
            out.add(f);
            next_hello = now + online_ms(kKeepaliveMs);
        }
        // The write comes first, so a frame the socket takes whole now is not judged late.
        if (!out.write(socket) || out.late(now) || now - heard >= online_ms(kIdleMs)) {
            return;
        }
        u64 until = std::min(heard + online_ms(kIdleMs), next_hello);
        // Pending bytes mean `ends` is not empty, so front() is valid. The extra 1 matches the
        // strict comparison in `late`: queued at 1000 with a limit of 5000, a frame is late at
        // 6001, not at 6000.
        if (out.pending()) {
            until = std::min(until, out.ends.front().second + online_ms(kFrameLimitMs) + 1);
        }
        // POLLOUT is asked for only with bytes to write; otherwise a writable socket would make
        // poll return at once, over and over.
        pollfd p[2] = {{socket, static_cast<short>(POLLIN | (out.pending() ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
        // `until` may already lie behind `now`; the inner min then makes the unsigned difference 0
        // instead of a huge number.
        const int n = ::poll(p, 2, static_cast<int>(std::min<u64>(until - std::min(until, now), 1000)));
        if (n < 0 && errno != EINTR) {
            return;
        }
        // Reading resets the eventfd's counter, or poll would keep returning at once. The frames
        // themselves are taken at the top of the loop.
        if (p[1].revents & POLLIN) {
            u64 count;
            [[maybe_unused]] const ssize_t r = ::read(wake, &count, sizeof count);
        }
        // A hang-up or error is left to link_receive as well, so a frame sent before the peer
        // closed is still read.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A frame that has begun must be whole within the frame limit.
            if (link_receive(socket, &type, &payload, online_now_ms() + online_ms(kFrameLimitMs)) != 0) {
                return;
            }
            heard = online_now_ms();
            std::lock_guard guard(m2_lock);
            handle(peer, type, payload);
        }
    }
}

// A payload shorter than an online id, even an empty one, leaves zeros in the rest.
void link_keep_npid(u8 (&to)[kNpIdBytes], const std::vector<u8>& payload) {
    std::memset(to, 0, sizeof to);
    std::memcpy(to, payload.data(), std::min<std::size_t>(payload.size(), kOnlineIdChars));
}

// `skip` is the index of a link peer to leave out; -1 matches none. The result of link_send can be
// ignored, since an overflowed link is ended by its own thread.
void send_update(u16 event, u16 member, u32 value, u32 value2, int skip) {
    if (direct_joins()) {
        return;
    }
    direct_state& d = direct();
    link_update update{};
    update.event = event;
    update.member = member;
    update.value = value;
    update.value2 = value2;
    std::memcpy(&update.current, &rooms().current, sizeof update.current);
    for (std::size_t i = 0; i < kLinkPeers; ++i) {
        if (d.peers[i].in_use && static_cast<int>(i) != skip) {
            link_send(i, kLinkRoomUpdate, &update, sizeof update);
        }
    }
}

bool slots_acceptable(const room_bin_slot (&bins)[2]) {
    return bins[0].size <= kBinBytes && bins[1].size <= kBinBytes;
}

// Returns the first problem found, as a string literal that the caller must not free.
const char* room_record_problem(const room& r) {
    if (r.in_room > 1) {
        return "in-room flag not 0 or 1";
    }
    if (r.max_slots < 1 || r.max_slots > kRoomMembers) {
        return "maximum slots not 1 to 4";
    }
    bool sizes = slots_acceptable(r.internal) && slots_acceptable(r.external_pair) && r.external_one.size <= kBinBytes;
    for (const room_member_slot& m : r.members) {
        sizes = sizes && (!m.in_use || slots_acceptable(m.bins));
    }
    if (!sizes) {
        return "a data size above 512";
    }
    if (r.int_count > kRoomInts) {
        return "more than 8 integer attributes";
    }
    // Free slots are not looked at: whatever they hold, nothing reads it.
    for (std::size_t i = 0; i < kRoomMembers; ++i) {
        const room_member_slot& m = r.members[i];
        if (!m.in_use) {
            continue;
        }
        if (!terminated(m.npid)) {
            return "an NP id without its end";
        }
        if (m.member == 0) {
            return "a member id of 0";
        }
        // Comparing with earlier slots only covers each pair once: for ids 1, 2, 1 the third slot
        // finds the first.
        for (std::size_t j = 0; j < i; ++j) {
            if (r.members[j].in_use && r.members[j].member == m.member) {
                return "a member id twice";
            }
        }
    }
    return nullptr;
}
