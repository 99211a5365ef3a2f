// Reliable UDP's records and the steps its files share; everything here is
// used with the link's `lock` held.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "console_error.h"
#include "rudp.h"

constexpr std::size_t kRudpContexts = 16;
constexpr std::size_t kRudpMaxMessage = 9000;
constexpr std::size_t kRudpSendLimit = 1024; // unacknowledged messages per context
constexpr std::size_t kRudpReadLimit = 1024;
constexpr u32 kRudpWindow = 256;

enum rudp_context_state : s32 {
    kRudpCreated = 0,
    kRudpConnecting = 1,
    kRudpConnected = 2,
    kRudpClosedState = 3,
};

enum rudp_event_number : s32 {
    kRudpEventClosed = 1,
    kRudpEventConnected = 2,
    kRudpEventFailed = 3,
    kRudpEventWritable = 4,
    kRudpEventReadable = 5,
    kRudpEventFlushed = 6,
};

struct rudp_send_message {
    u32 sequence;
    u16 length;
    u64 last_sent;    // 0: never sent
    u32 transmissions; // counted after the first
    std::vector<u8> data;
    bool sent; // went out at least once: the messages sent are the queue's first `in_flight`
};

struct rudp_received {
    u32 sequence;
    std::vector<u8> data;
};

struct rudp_context {
    bool in_use;
    s32 id;
    bool non_blocking;
    s32 socket;
    s32 state;
    u16 local_vport;
    u16 remote_vport;
    u16 peer_member; // 0 until known
    rudp_context_handler handler;
    void* argument;
    u32 next_sequence;
    u32 expected;
    u64 connect_start;
    u32 connect_timeout; // ms; 0 means the default
    std::deque<rudp_send_message> send_queue;
    std::deque<rudp_received> read_queue;
    u32 read_count;
    u64 read_bytes;
    std::map<u32, std::vector<u8>> early; // ahead of `expected`, by sequence
    bool peer_opened;
    u32 serial; // counts the record's uses, so a waiting reader sees a terminate
    // The send window: at most `window` bytes of sent, unacknowledged
    // messages (always at least one message). It opens with each
    // acknowledgement, up to what the measured round trip carries at the
    // window's rate, and closes on a time-out or a refused send.
    std::size_t in_flight;  // messages at the front of the send queue that went out
    u64 in_flight_bytes;
    u64 window;
    u64 threshold; // below it the window grows by what was acknowledged, above by a step a round trip
    u64 window_credit;
    // Round trip of the context's own messages, from acknowledgements of
    // messages sent once (ms); the hellos' round trip until there is one.
    u32 rtt_smoothed;
    u32 rtt_variation;
    u32 rtt_samples;
    // A refused send holds the context back this long, doubling while
    // sends keep failing.
    u64 send_pause_until;
    u32 send_failures;
};

struct rudp_state {
    rudp_context contexts[kRudpContexts] = {};
    rudp_event events[kRudpMaxEvents] = {};
    std::size_t event_count = 0;
    s32 released[kP2pSockets] = {};
    std::size_t released_count = 0;
    rudp_global_handler global_handler = nullptr;
    void* global_argument = nullptr;
    u64 last_open_timer = 0;
};

rudp_state& rudp();

rudp_context* rudp_find(s32 id);
void rudp_queue_event(rudp_context& context, s32 event, s32 error);
void context_established(rudp_context& context, u64 now);
void context_failed(rudp_context& context, s32 error);
// A context's window and round trip as they start.
void rudp_reset_window(rudp_context& context);
// Sends what the window lets go of the messages not yet sent, oldest
// first, each in a bundle with recent unacknowledged ones when the peer
// takes bundles and they fit, else alone.
void rudp_pump(rudp_context& context, p2p_peer& peer, u64 now);
// Sends one message alone (type 5): false when it did not go out.
bool rudp_send_single(const rudp_context& context, p2p_peer& peer, const rudp_send_message& message);
// The connect timer of the I/O thread's pass.
void rudp_open_timer(u64 now);
void rudp_send_control(const rudp_context& context, p2p_peer& peer, u8 type, u16 b, u32 c, u32 d);
