// The peer-to-peer socket names, bound only in server mode; otherwise the
// offline network answers of the services table take them.
#include "binding_table.h"
#include "offline_answers.h"
#include "p2p.h"
#include "vantnet.h"

namespace {

const runtime_binding rows[] = {
    KW_BIND("sceNetErrnoLoc", net_errno_location),
    KW_BIND("sceNetSocket", net_socket),
    KW_BIND("sceNetBind", net_bind),
    KW_BIND("sceNetSetsockopt", net_setsockopt),
    KW_BIND("sceNetSendto", net_sendto),
    KW_BIND("sceNetRecvfrom", net_recvfrom),
    KW_BIND("sceNetSocketClose", net_close),
    KW_BIND("sceNetGetSockInfo", net_get_sock_info),
};

} // namespace

KW_BINDINGS_WHEN(p2p, rows, vantnet_enabled)
