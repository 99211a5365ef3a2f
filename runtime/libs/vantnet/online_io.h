// Stream-socket transfers shared by the online areas: exactly the bytes
// asked for, over partial transfers and interruptions, and connections
// that are made within a time limit.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "types.h"

// Waits until the socket has the poll event or the deadline (online_now_ms)
// passes: true when it has.
bool online_wait_ready(int socket, short event, u64 deadline);

// False at the first error; with a deadline (online_now_ms, 0: none) also
// when the bytes have not all gone by then. The deadline is for the whole
// transfer, however the peer takes it: one that reads slowly cannot stretch
// it piece by piece.
bool online_send_all(int socket, const void* data, std::size_t size, u64 deadline = 0);
// False at the first error or the end of the stream; with a deadline
// (online_now_ms, 0: none) also when the bytes have not all come by then.
bool online_receive_all(int socket, void* data, std::size_t size, u64 deadline = 0);

// A blocking TCP socket connected to the address within limit_ms, with no
// delay set; -1 when it could not be made in time.
int online_connect(const sockaddr_in& to, u64 limit_ms);
