#include "rudp.h"

// No reliable context exists, so reliable datagrams find none and nothing
// is queued.
void rudp_receive(p2p_peer&, const p2p_datagram_header&, const u8*, u64) {}
void rudp_timers(u64) {}
void rudp_fail_member(u16, u32) {}
void rudp_take_delivery(rudp_delivery& out) { out = {}; }
void rudp_run_delivery(const rudp_delivery&) {}
void rudp_report_released() {}
