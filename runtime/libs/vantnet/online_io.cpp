#include "online_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "online_time.h"

bool online_wait_ready(int socket, short event, u64 deadline) {
    for (;;) {
        const u64 now = online_now_ms();
        if (now >= deadline) {
            return false;
        }
        pollfd p{socket, event, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<u64>(deadline - now, 1000)));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 30;

template <typename Byte, typename Step>
bool transfer(int socket, Byte* data, std::size_t size, short event, u64 deadline, Step step) {
    while (size) {
        if (deadline && !online_wait_ready(socket, event, deadline)) {
            return false;
        }
        const ssize_t n = step(socket, data, std::min(size, kPiece));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool online_send_all(int socket, const void* data, std::size_t size) {
    return transfer(socket, static_cast<const u8*>(data), size, POLLOUT, 0,
                    [](int s, const u8* d, std::size_t n) { return ::send(s, d, n, MSG_NOSIGNAL); });
}

bool online_receive_all(int socket, void* data, std::size_t size, u64 deadline) {
    return transfer(socket, static_cast<u8*>(data), size, POLLIN, deadline,
                    [](int s, u8* d, std::size_t n) { return ::recv(s, d, n, 0); });
}
