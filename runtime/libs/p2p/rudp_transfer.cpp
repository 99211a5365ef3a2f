// Reliable messages: writing and bundling, reading, the receiving rules
// (the window, the read-queue limit, cumulative acknowledgements) and
// retransmission driven by the measured round trip.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "guest_access.h"
#include "online_debug.h"
#include "online_time.h"
#include "rudp_state.h"

namespace {

constexpr std::size_t kBundleLimit = 1200; // entries counted as length + 6
constexpr std::size_t kBundleEntryHeader = 6;
constexpr std::size_t kBundleOlder = 3;
constexpr u8 kReadDontWait = 0x01;
constexpr std::size_t kDataDebugBytes = 24;
// The send window, in bytes of messages sent and not yet acknowledged. It
// starts at the floor and never closes below it (one message always
// goes); it opens by what each acknowledgement takes off, then by a step
// (a datagram's worth) a round trip, up to the bytes the window's rate
// fills in one measured round trip: a path that takes longer to answer
// carries more in flight, a fast one less. The receiver takes 256 sequence
// numbers ahead of what it has, so fewer than that are in flight.
constexpr u64 kWindowFloor = 16384;
constexpr u64 kWindowLimit = 262144;
constexpr u64 kWindowStep = 1200;
constexpr u64 kWindowBytesPerMs = 1024;
constexpr std::size_t kMostInFlight = kRudpWindow - 1;
// A refused send holds the context back 10 ms, doubling to 640 ms while
// sends keep failing.
constexpr u64 kPauseMs = 10;
constexpr u32 kPauseDoublings = 6;

void put_entry(std::vector<u8>& out, const rudp_send_message& message) {
    const std::size_t at = out.size();
    out.resize(at + kBundleEntryHeader + message.length);
    std::memcpy(out.data() + at, &message.sequence, 4);
    std::memcpy(out.data() + at + 4, &message.length, 2);
    std::memcpy(out.data() + at + kBundleEntryHeader, message.data.data(), message.length);
}

// The retransmission base of the round trip (ms): smoothed round trip and
// four variations (15 when those are below 16).
u64 base_of(u32 smoothed, u32 variation) {
    const u64 spread = 4ull * variation;
    return smoothed + (spread < 16 ? 15 : spread);
}

// The retransmission base: 120 ms without hello samples, else that of the
// hellos' round trip, or of the context's own messages when that is longer
// (their round trip includes the queues the data waits in); limited to
// 30..1000 ms.
u64 resend_base(const p2p_peer& peer, const rudp_context& context) {
    if (!peer.samples) {
        return online_ms(120);
    }
    u64 base = base_of(peer.smoothed_rtt, peer.rtt_variation);
    if (context.rtt_samples) {
        base = std::max(base, base_of(context.rtt_smoothed, context.rtt_variation));
    }
    return std::clamp<u64>(base, online_ms(30), online_ms(1000));
}

// The most the window opens to: what its rate fills in one round trip.
u64 window_ceiling(const p2p_peer& peer, const rudp_context& context) {
    const u64 rtt = context.rtt_samples ? context.rtt_smoothed : peer.samples ? peer.smoothed_rtt : 0;
    return std::clamp<u64>(rtt * kWindowBytesPerMs, kWindowFloor, kWindowLimit);
}

void take_rtt(rudp_context& context, u64 sample_ms) {
    const u32 sample = static_cast<u32>(std::min<u64>(sample_ms, 60000));
    if (!context.rtt_samples) {
        context.rtt_smoothed = sample;
        context.rtt_variation = sample / 2;
    } else {
        const u32 old = context.rtt_smoothed;
        context.rtt_smoothed = (sample + 7 * old + 4) / 8;
        context.rtt_variation = ((sample > old ? sample - old : old - sample) + 3 * context.rtt_variation) / 4;
    }
    ++context.rtt_samples;
}

void open_window(rudp_context& context, const p2p_peer& peer, u64 acknowledged_bytes) {
    if (context.window < context.threshold) {
        context.window += acknowledged_bytes;
    } else {
        context.window_credit += acknowledged_bytes;
        while (context.window_credit >= context.window) {
            context.window_credit -= context.window;
            context.window += kWindowStep;
        }
    }
    context.window = std::min(context.window, window_ceiling(peer, context));
}

// A time-out: what was in flight is taken as lost to congestion.
void close_window(rudp_context& context) {
    context.threshold = std::max(context.in_flight_bytes / 2, kWindowFloor);
    context.window = kWindowFloor;
    context.window_credit = 0;
}

// The socket refused a send: hold back, and send less once going again.
void send_refused(rudp_context& context, u64 now) {
    context.send_pause_until = now + online_ms(kPauseMs << std::min(context.send_failures, kPauseDoublings));
    ++context.send_failures;
    context.window = std::max(context.window / 2, kWindowFloor);
    context.threshold = context.window;
    context.window_credit = 0;
}

// Sends the queue's message `index` (not yet sent): in a bundle with the
// last three (at most) messages before it, newest first while the total
// (each counted as its length plus 6) stays at most 1200 bytes, when the
// peer takes bundles; else alone. False when it did not go out.
bool send_new(rudp_context& context, p2p_peer& peer, std::size_t index, u64 now) {
    rudp_send_message& message = context.send_queue[index];
    std::size_t older = 0; // how many of the messages before it go along
    if (peer.features & kP2pFeatures) {
        std::size_t total = message.length + kBundleEntryHeader;
        for (std::size_t k = 1; k <= std::min(index, kBundleOlder); ++k) {
            const rudp_send_message& previous = context.send_queue[index - k];
            if (total + previous.length + kBundleEntryHeader > kBundleLimit) {
                break;
            }
            total += previous.length + kBundleEntryHeader;
            older = k;
        }
    }
    if (!older) {
        return rudp_send_single(context, peer, message);
    }
    std::vector<u8> bundle;
    for (std::size_t i = index - older; i <= index; ++i) {
        put_entry(bundle, context.send_queue[i]);
    }
    if (!p2p_send_packet(peer, kP2pReliableBundle, context.local_vport, context.remote_vport, message.sequence, 0,
                         bundle.data(), bundle.size())) {
        return false;
    }
    for (std::size_t i = index - older; i < index; ++i) {
        context.send_queue[i].last_sent = now;
    }
    return true;
}

rudp_context* context_for(u16 member, u16 vport) {
    rudp_context* unpaired = nullptr;
    for (rudp_context& context : rudp().contexts) {
        if (!context.in_use || context.local_vport != vport) {
            continue;
        }
        if (context.peer_member == member) {
            return &context;
        }
        if (!context.peer_member && !unpaired) {
            unpaired = &context;
        }
    }
    return unpaired;
}

void debug_data(const p2p_datagram_header& h, const u8* payload, bool dropped) {
    if (!online_debug_budget()) {
        return;
    }
    char line[256];
    int n = std::snprintf(line, sizeof line, "P2P: Rudp data #%u from member %u to vport %u, %zu bytes%s:", h.c, h.member,
                          h.b, static_cast<std::size_t>(h.length), dropped ? " (no context: dropped)" : "");
    for (std::size_t i = 0; i < h.length && i < kDataDebugBytes && n < static_cast<int>(sizeof line) - 4; ++i) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02x", payload[i]);
    }
    online_print("%s\n", line);
}

void take_message(rudp_context& context, u32 sequence, const u8* data, std::size_t length) {
    if (context.early.count(sequence)) {
        return;
    }
    context.early.emplace(sequence, std::vector<u8>(data, data + length));
    for (auto next = context.early.find(context.expected); next != context.early.end();
         next = context.early.find(context.expected)) {
        context.read_bytes += next->second.size();
        ++context.read_count;
        context.read_queue.push_back({next->first, std::move(next->second)});
        context.early.erase(next);
        ++context.expected;
        rudp_queue_event(context, kRudpEventReadable, 0);
        p2p().arrived.notify_all();
    }
}

void accept(rudp_context& context, u32 sequence, const u8* data, std::size_t length) {
    if (sequence >= context.expected && sequence - context.expected < kRudpWindow && context.read_count < kRudpReadLimit) {
        take_message(context, sequence, data, length);
    }
}

void messages(rudp_context& context, p2p_peer& peer, const p2p_datagram_header& h, const u8* payload, u64 now) {
    if (context.state == kRudpConnecting && context.peer_opened) {
        context_established(context, now);
    }
    if (h.type == kP2pReliableMessage) {
        accept(context, h.c, payload, h.length);
    } else {
        // Entries {u32 sequence, u16 length, data} back to back; one that
        // runs past the datagram or past 9,000 bytes ends the walk.
        std::size_t at = 0;
        while (h.length - at >= kBundleEntryHeader) {
            u32 sequence;
            u16 length;
            std::memcpy(&sequence, payload + at, 4);
            std::memcpy(&length, payload + at + 4, 2);
            if (length > kRudpMaxMessage || length > h.length - at - kBundleEntryHeader) {
                break;
            }
            accept(context, sequence, payload + at + kBundleEntryHeader, length);
            at += kBundleEntryHeader + length;
        }
    }
    rudp_send_control(context, peer, kP2pReliableAck, context.remote_vport, 1, context.expected - 1);
}

void acknowledged(rudp_context& context, p2p_peer& peer, const p2p_datagram_header& h, u64 now) {
    if (h.c == 0) {
        context.peer_opened = true;
        if (context.state == kRudpConnecting) {
            context_established(context, now);
        }
        return;
    }
    // Only what went out is taken off: an acknowledgement of more would
    // drop data the peer never had.
    if (h.d >= context.next_sequence || context.in_flight == 0) {
        return;
    }
    std::size_t removed = 0;
    u64 bytes = 0;
    // The round trip of the newest message taken off, when none of them
    // went twice: an acknowledgement that a message sent again set free
    // says how long the others waited behind it, not how far the peer is.
    u64 sent_once_at = 0;
    bool resent = false;
    while (context.in_flight && context.send_queue.front().sequence <= h.d) {
        const rudp_send_message& m = context.send_queue.front();
        resent = resent || m.transmissions != 0;
        sent_once_at = m.last_sent;
        bytes += m.length;
        context.send_queue.pop_front();
        --context.in_flight;
        ++removed;
    }
    if (!removed) {
        return;
    }
    context.in_flight_bytes -= std::min(context.in_flight_bytes, bytes);
    if (!resent && sent_once_at && now >= sent_once_at) {
        take_rtt(context, now - sent_once_at);
    }
    open_window(context, peer, bytes);
    if (context.send_queue.empty()) {
        rudp_queue_event(context, kRudpEventFlushed, 0);
    }
    if (context.state == kRudpConnected && peer.connected) {
        rudp_pump(context, peer, now);
    }
}

} // namespace

void rudp_send_control(const rudp_context& context, p2p_peer& peer, u8 type, u16 b, u32 c, u32 d) {
    p2p_send_packet(peer, type, context.local_vport, b, c, d, nullptr, 0);
}

bool rudp_send_single(const rudp_context& context, p2p_peer& peer, const rudp_send_message& message) {
    return p2p_send_packet(peer, kP2pReliableMessage, context.local_vport, context.remote_vport, message.sequence, 0,
                           message.data.data(), message.length);
}

void rudp_reset_window(rudp_context& context) {
    context.in_flight = 0;
    context.in_flight_bytes = 0;
    context.window = kWindowFloor;
    context.threshold = kWindowLimit;
    context.window_credit = 0;
    context.rtt_smoothed = context.rtt_variation = context.rtt_samples = 0;
    context.send_pause_until = 0;
    context.send_failures = 0;
}

void rudp_pump(rudp_context& context, p2p_peer& peer, u64 now) {
    while (context.in_flight < context.send_queue.size() && now >= context.send_pause_until) {
        rudp_send_message& m = context.send_queue[context.in_flight];
        if (context.in_flight &&
            (context.in_flight_bytes + m.length > context.window || context.in_flight >= kMostInFlight)) {
            return;
        }
        if (!send_new(context, peer, context.in_flight, now)) {
            send_refused(context, now);
            return;
        }
        m.sent = true;
        m.last_sent = now;
        ++context.in_flight;
        context.in_flight_bytes += m.length;
        context.send_failures = 0;
        ++peer.messages_sent;
    }
}

void rudp_receive(p2p_peer& peer, const p2p_datagram_header& h, const u8* payload, u64 now) {
    rudp_context* context = context_for(peer.member, h.b);
    if (h.type == kP2pReliableMessage) {
        debug_data(h, payload, !context);
    }
    if (!context) {
        return;
    }
    switch (h.type) {
    case kP2pReliableOpen:
        if (!context->peer_member) {
            context->peer_member = peer.member;
            context->remote_vport = h.a;
        }
        context->peer_opened = true;
        rudp_send_control(*context, peer, kP2pReliableAck, context->remote_vport ? context->remote_vport : h.a, 0, 0);
        // A context the game has not initiated yet connects when it does.
        if (context->state == kRudpConnecting) {
            context_established(*context, now);
        }
        break;
    case kP2pReliableMessage:
    case kP2pReliableBundle:
        messages(*context, peer, h, payload, now);
        break;
    case kP2pReliableAck:
        acknowledged(*context, peer, h, now);
        break;
    case kP2pReliableClose:
        if (context->state != kRudpClosedState) {
            context->state = kRudpClosedState;
            online_print("P2P: member %u closed Rudp context %d\n", peer.member, context->id);
            rudp_queue_event(*context, kRudpEventClosed, 0);
            p2p().arrived.notify_all();
        }
        break;
    default:
        break;
    }
}

// Only the oldest message that went out is sent again when its time comes:
// the acknowledgements are cumulative, so the ones after it are most likely
// waiting behind it at the peer, and each in turn becomes the oldest (and
// goes again at once when it is overdue too) as the acknowledgements move.
void rudp_timers(u64 now) {
    rudp_open_timer(now);
    for (rudp_context& context : rudp().contexts) {
        if (!context.in_use || context.state != kRudpConnected) {
            continue;
        }
        p2p_peer* peer = p2p_find_peer(context.peer_member);
        if (!peer || !peer->connected) {
            continue;
        }
        if (context.in_flight && now >= context.send_pause_until) {
            rudp_send_message& oldest = context.send_queue.front();
            const u64 due = resend_base(*peer, context) << std::min<u32>(oldest.transmissions, 3);
            if (now - oldest.last_sent >= due) {
                if (rudp_send_single(context, *peer, oldest)) {
                    oldest.last_sent = now;
                    ++oldest.transmissions;
                    ++peer->sent_again;
                    context.send_failures = 0;
                    close_window(context);
                } else {
                    send_refused(context, now);
                }
            }
        }
        rudp_pump(context, *peer, now);
    }
}

s32 rudp_write(s32 id, const void* data, u64 size, u8) {
    if (!data || size > kRudpMaxMessage) {
        return kRudpBadArgument;
    }
    p2p_state& s = p2p();
    std::lock_guard guard(s.lock);
    rudp_context* context = rudp_find(id);
    if (!context) {
        return kRudpBadContext;
    }
    if (context->state == kRudpClosedState) {
        return kRudpClosed;
    }
    // A peer that never acknowledges must not make the queue grow for ever.
    if (context->send_queue.size() >= kRudpSendLimit) {
        return kRudpBadArgument;
    }
    try {
        std::vector<u8> bytes(size);
        // The game's memory: a bad pointer is the game's error.
        if (!guest_copy_in(bytes.data(), data, size)) {
            return kRudpBadArgument;
        }
        context->send_queue.push_back({context->next_sequence, static_cast<u16>(size), 0, 0, std::move(bytes), false});
    } catch (const std::bad_alloc&) {
        return kRudpBadArgument;
    }
    ++context->next_sequence;
    p2p_peer* peer = p2p_find_peer(context->peer_member);
    if (context->state == kRudpConnected && peer && peer->connected) {
        rudp_pump(*context, *peer, online_now_ms());
    }
    return static_cast<s32>(size);
}

s32 rudp_read(s32 id, void* buffer, u64 size, u8 flags, void* info) {
    p2p_state& s = p2p();
    std::unique_lock guard(s.lock);
    rudp_context* context = rudp_find(id);
    if (online_debug_budget()) {
        online_print("P2P: sceRudpRead(context %d, %llu bytes, flags %#x, info %s): %d message(s) waiting\n", id,
                     static_cast<unsigned long long>(size), flags, info ? "given" : "none",
                     context ? static_cast<int>(context->read_count) : -1);
    }
    if (!context) {
        return kRudpBadContext;
    }
    const u32 serial = context->serial;
    while (context->read_queue.empty()) {
        if (context->state == kRudpClosedState) {
            return kRudpClosed;
        }
        if (context->non_blocking || (flags & kReadDontWait)) {
            return kRudpWouldBlock;
        }
        s.arrived.wait(guard);
        if (!context->in_use || context->serial != serial) {
            return kRudpBadContext;
        }
    }
    const rudp_received& message = context->read_queue.front();
    const u64 copied = buffer ? std::min<u64>(size, message.data.size()) : 0;
    // The game's memory: a buffer it cannot take leaves the message queued.
    if (copied && !guest_copy_out(buffer, message.data.data(), copied)) {
        return kRudpBadArgument;
    }
    --context->read_count;
    context->read_bytes -= message.data.size();
    context->read_queue.pop_front();
    return static_cast<s32>(copied);
}
