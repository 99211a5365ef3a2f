// Reliable UDP over the peer-to-peer link: connection-like contexts bound to
// a socket and a virtual port, each carrying ordered, acknowledged messages
// of up to 9,000 bytes to one room member, in datagram types 4 to 7 and 9.
// Its state lives under the link's `lock`; the link's I/O thread receives
// its datagrams and runs its timers.
#pragma once

#include <cstddef>

#include "p2p_state.h"

// The game's handlers: a context's (context id, event, error code,
// argument), and the global one that hears of released sockets (2, socket
// id, data, size, address, address size, argument).
using rudp_context_handler = void (*)(s32 context, s32 event, s32 error, void* argument);
using rudp_global_handler = s32 (*)(s32 event, s32 socket, const u8* data, u64 size, const void* address,
                                    u32 address_size, void* argument);

constexpr std::size_t kRudpMaxEvents = 64;

struct rudp_event {
    rudp_context_handler handler;
    s32 context;
    s32 event;
    s32 error;
    void* argument;
};

// The events queued so far, taken under `lock` and run after it.
struct rudp_delivery {
    rudp_event events[kRudpMaxEvents];
    std::size_t count = 0;
};

// The link's hooks, with `lock` held.
void rudp_receive(p2p_peer& peer, const p2p_datagram_header& header, const u8* payload, u64 now);
void rudp_timers(u64 now);
void rudp_fail_member(u16 member, u32 error);
void rudp_take_delivery(rudp_delivery& out);
// Without `lock`.
void rudp_run_delivery(const rudp_delivery& delivery);
// The I/O thread: tells the global handler about released sockets.
void rudp_report_released();

// The game's functions; results are the library's codes (0x8077xxxx).
s32 rudp_ok();
s32 rudp_set_event_handler(rudp_global_handler handler, void* argument);
s32 rudp_create_context(rudp_context_handler handler, void* argument, s32* id);
s32 rudp_bind(s32 context, s32 socket, u16 vport, u8 mux);
s32 rudp_initiate(s32 context, const p2p_sockaddr* address, u32 address_size, u16 vport);
s32 rudp_write(s32 context, const void* data, u64 size, u8 flags);
s32 rudp_read(s32 context, void* buffer, u64 size, u8 flags, void* info);
s32 rudp_size_readable(s32 context);
s32 rudp_packets_to_read(s32 context);
s32 rudp_set_option(s32 context, s32 option, const void* value, u64 size);
s32 rudp_terminate(s32 context);
