// The peer-to-peer socket and reliable UDP names, bound only in server mode; otherwise the
// offline network answers of the services table take them.
#include "binding_table.h"
#include "offline_answers.h"
#include "p2p.h"
#include "rudp.h"
#include "vantnet.h"

namespace {

// Maps the game's socket and reliable UDP imports to the functions that answer them; the Rudp
// start, end, flush and internal-thread calls share the one plain answer of rudp_ok.
const runtime_binding rows[] = {
    KW_BIND("sceNetErrnoLoc", net_errno_location),
    KW_BIND("sceNetSocket", net_socket),
    KW_BIND("sceNetBind", net_bind),
    KW_BIND("sceNetSetsockopt", net_setsockopt),
    KW_BIND("sceNetSendto", net_sendto),
    KW_BIND("sceNetRecvfrom", net_recvfrom),
    KW_BIND("sceNetSocketClose", net_close),
    KW_BIND("sceNetGetSockInfo", net_get_sock_info),
    KW_BIND("sceRudpInit", rudp_ok),
    KW_BIND("sceRudpEnd", rudp_ok),
    KW_BIND("sceRudpNetFlush", rudp_ok),
    KW_BIND("sceRudpEnableInternalIOThread", rudp_ok),
    KW_BIND("sceRudpFlush", rudp_ok),
    KW_BIND("sceRudpSetEventHandler", rudp_set_event_handler),
    KW_BIND("sceRudpCreateContext", rudp_create_context),
    KW_BIND("sceRudpBind", rudp_bind),
    KW_BIND("sceRudpInitiate", rudp_initiate),
    KW_BIND("sceRudpWrite", rudp_write),
    KW_BIND("sceRudpRead", rudp_read),
    KW_BIND("sceRudpGetSizeReadable", rudp_size_readable),
    KW_BIND("sceRudpGetNumberOfPacketsToRead", rudp_packets_to_read),
    KW_BIND("sceRudpSetOption", rudp_set_option),
    KW_BIND("sceRudpTerminate", rudp_terminate),
};

} // namespace

// The single condition covers the whole table, so the socket names and the Rudp names switch
// together and a game does not get reliable UDP from here with its sockets answered elsewhere.
KW_BINDINGS_WHEN(p2p, rows, vantnet_enabled)
