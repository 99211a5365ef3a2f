// The matching server's notifications, its sign-in state and the peer
// connection state, as room matching hears them.
#include "server_rooms.h"

void vantnet_notify(u16, const u8*, u32) {}

void vantnet_session(int) {}

void vantnet_established(u16, int) {}
