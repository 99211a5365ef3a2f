// Reliable messages: writing and bundling, reading, the receiving rules
// (the window, the read-queue limit, cumulative acknowledgements) and
// retransmission driven by the measured round trip.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "online_debug.h"
#include "online_time.h"
#include "rudp_state.h"

namespace {

constexpr std::size_t kBundleLimit = 1200; // entries counted as length + 6
constexpr std::size_t kBundleEntryHeader = 6;
constexpr std::size_t kBundleOlder = 3;
constexpr u8 kReadDontWait = 0x01;
constexpr std::size_t kDataDebugBytes = 24;

void put_entry(std::vector<u8>& out, const rudp_send_message& message) {
    const std::size_t at = out.size();
    out.resize(at + kBundleEntryHeader + message.length);
    std::memcpy(out.data() + at, &message.sequence, 4);
    std::memcpy(out.data() + at + 4, &message.length, 2);
    std::memcpy(out.data() + at + kBundleEntryHeader, message.data.data(), message.length);
}

// The round trip's retransmission base: 120 ms without samples, else the
// smoothed round trip and four variations (15 when those are below 16),
// limited to 30..1000 ms.
u64 resend_base(const p2p_peer& peer) {
    if (!peer.samples) {
        return online_ms(120);
    }
    const u64 spread = 4ull * peer.rtt_variation;
    const u64 base = peer.smoothed_rtt + (spread < 16 ? 15 : spread);
    return std::clamp<u64>(base, online_ms(30), online_ms(1000));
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
        rudp_established(context, now);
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

void acknowledged(rudp_context& context, const p2p_datagram_header& h, u64 now) {
    if (h.c == 0) {
        context.peer_opened = true;
        if (context.state == kRudpConnecting) {
            rudp_established(context, now);
        }
        return;
    }
    // An acknowledgement of what was never sent would drop queued data.
    if (h.d >= context.next_sequence || context.send_queue.empty()) {
        return;
    }
    std::size_t removed = 0;
    while (!context.send_queue.empty() && context.send_queue.front().sequence <= h.d) {
        context.send_queue.pop_front();
        ++removed;
    }
    if (removed && context.send_queue.empty()) {
        rudp_queue_event(context, kRudpEventFlushed, 0);
    }
}

} // namespace

void rudp_send_control(const rudp_context& context, p2p_peer& peer, u8 type, u16 b, u32 c, u32 d) {
    p2p_send_packet(peer, type, context.local_vport, b, c, d, nullptr, 0);
}

void rudp_send_single(const rudp_context& context, p2p_peer& peer, const rudp_send_message& message) {
    p2p_send_packet(peer, kP2pReliableMessage, context.local_vport, context.remote_vport, message.sequence, 0,
                    message.data.data(), message.length);
}

void rudp_send_new(rudp_context& context, p2p_peer& peer, rudp_send_message& message, u64 now) {
    std::size_t older = 0; // how many of the messages before it go along
    if (peer.features & kP2pFeatures) {
        std::size_t total = message.length + kBundleEntryHeader;
        const std::size_t before = context.send_queue.size() - 1;
        for (std::size_t k = 1; k <= std::min(before, kBundleOlder); ++k) {
            const rudp_send_message& previous = context.send_queue[before - k];
            if (total + previous.length + kBundleEntryHeader > kBundleLimit) {
                break;
            }
            total += previous.length + kBundleEntryHeader;
            older = k;
        }
    }
    message.last_sent = now;
    if (!older) {
        rudp_send_single(context, peer, message);
        return;
    }
    std::vector<u8> bundle;
    const std::size_t last = context.send_queue.size() - 1;
    for (std::size_t i = last - older; i <= last; ++i) {
        rudp_send_message& entry = context.send_queue[i];
        put_entry(bundle, entry);
        entry.last_sent = now;
    }
    p2p_send_packet(peer, kP2pReliableBundle, context.local_vport, context.remote_vport, message.sequence, 0,
                    bundle.data(), bundle.size());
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
            rudp_established(*context, now);
        }
        break;
    case kP2pReliableMessage:
    case kP2pReliableBundle:
        messages(*context, peer, h, payload, now);
        break;
    case kP2pReliableAck:
        acknowledged(*context, h, now);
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
        const u64 base = resend_base(*peer);
        for (rudp_send_message& message : context.send_queue) {
            if (now - message.last_sent >= base << std::min<u32>(message.transmissions, 3)) {
                rudp_send_single(context, *peer, message);
                message.last_sent = now;
                ++message.transmissions;
                ++peer->sent_again;
            }
        }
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
        const auto* bytes = static_cast<const u8*>(data);
        context->send_queue.push_back({context->next_sequence, static_cast<u16>(size), 0, 0,
                                       std::vector<u8>(bytes, bytes + size)});
    } catch (const std::bad_alloc&) {
        return kRudpBadArgument;
    }
    ++context->next_sequence;
    p2p_peer* peer = p2p_find_peer(context->peer_member);
    if (context->state == kRudpConnected && peer) {
        rudp_send_new(*context, *peer, context->send_queue.back(), online_now_ms());
        ++peer->messages_sent;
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
    rudp_received message = std::move(context->read_queue.front());
    context->read_queue.pop_front();
    --context->read_count;
    context->read_bytes -= message.data.size();
    const u64 copied = buffer ? std::min<u64>(size, message.data.size()) : 0;
    if (copied) {
        std::memcpy(buffer, message.data.data(), copied);
    }
    return static_cast<s32>(copied);
}
