// Reliable UDP as the link layer drives it: datagram types 4 to 7 and 9,
// the timers of the I/O thread, the failure of a member's contexts, and the
// events it queues for the game's handlers.
#pragma once

#include <cstddef>

#include "p2p_state.h"

// The events queued so far, taken under `lock` and run after it.
struct rudp_delivery {
    std::size_t events = 0;
};

// With `lock` held.
void rudp_receive(p2p_peer& peer, const p2p_datagram_header& header, const u8* payload, u64 now);
void rudp_timers(u64 now);
void rudp_fail_member(u16 member, u32 error);
void rudp_take_delivery(rudp_delivery& out);
// Without `lock`.
void rudp_run_delivery(const rudp_delivery& delivery);
// The I/O thread: tells the game's global handler about released sockets.
void rudp_report_released();
