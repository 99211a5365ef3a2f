/*
 * Checks which functions the socket imports resolve to as KW_VANTNET_SERVER changes within one
 * process. An SDK name is turned into its import name through the table, resolved by the runtime,
 * and the address compared with that of the expected function: net_unreachable outside server
 * mode, the peer-to-peer layer's functions inside it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "child_check.h"
#include "guest_libc.h"
#include "import_binding.h"
#include "import_names.h"
#include "offline_answers.h"
#include "p2p.h"
#include "process.h"

namespace {

// The import name of an SDK name, as the game's boot file writes it.
std::string import_of(const char* sdk_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].sdk_name, sdk_name) == 0) {
            return import_names[i].import_name;
        }
    }
    return "";
}

const void* bound(const char* sdk_name) { return runtime_resolve(import_of(sdk_name).c_str(), 0); }

template <typename F>
const void* address_of(F* function) {
    // Brings functions of different types to one pointer type, so that they compare with what the
    // resolver returns.
    return reinterpret_cast<const void*>(function);
}

// The sockets bind to the peer-to-peer layer only in server mode; the
// index follows the mode when it changes.
TEST(P2pBinding, SocketsBindInServerModeOnly) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        runtime_start(1);
        KW_CHILD_CHECK(bound("sceNetSocket") == address_of(net_unreachable));
        KW_CHILD_CHECK(bound("sceNetRecvfrom") == address_of(net_unreachable));
        // Outside server mode the layer's own lookup must offer nothing, or its functions could be
        // bound there.
        KW_CHILD_CHECK(runtime_p2p_resolve(import_of("sceNetSocket").c_str()) == nullptr);
        setenv("KW_VANTNET_SERVER", "127.0.0.1:1", 1);
        KW_CHILD_CHECK(bound("sceNetSocket") == address_of(net_socket));
        KW_CHILD_CHECK(bound("sceNetSendto") == address_of(net_sendto));
        KW_CHILD_CHECK(bound("sceNetGetSockInfo") == address_of(net_get_sock_info));
        KW_CHILD_CHECK(bound("sceNetErrnoLoc") == address_of(net_errno_location));
        KW_CHILD_CHECK(bound("sceNetInetPton") == address_of(net_inet_pton));
        KW_CHILD_CHECK(runtime_p2p_resolve(import_of("sceNetSocket").c_str()) == address_of(net_socket));
        // The mode ends after names were resolved in it, so an address remembered from before
        // would fail the next check.
        setenv("KW_VANTNET_SERVER", "", 1);
        KW_CHILD_CHECK(bound("sceNetSocket") == address_of(net_unreachable));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
