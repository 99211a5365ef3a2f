// Stream-socket transfers shared by the online areas: exactly the bytes
// asked for, over partial transfers and interruptions.
#pragma once

#include <cstddef>

#include "types.h"

// Waits until the socket has the poll event or the deadline (online_now_ms)
// passes: true when it has.
bool online_wait_ready(int socket, short event, u64 deadline);

// False at the first error.
bool online_send_all(int socket, const void* data, std::size_t size);
// False at the first error or the end of the stream; with a deadline
// (online_now_ms, 0: none) also when the bytes have not all come by then.
bool online_receive_all(int socket, void* data, std::size_t size, u64 deadline = 0);
