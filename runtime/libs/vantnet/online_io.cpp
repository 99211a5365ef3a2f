/*
 * Moves whole buffers over stream sockets and opens connections under a time limit. Sending and
 * receiving share one loop that differs only in the poll event and the system call passed in.
 * Deadlines are absolute times of the monotonic clock, so repeated waits all count against the
 * same limit. A deadline of 0 skips the polling and leaves the call to the socket's own blocking
 * mode.
 */
#include "online_io.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        // Waits at most 1000 ms at a time, which also keeps the value within poll's int; the loop
        // then checks the clock again.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<u64>(deadline - now, 1000)));
        // An error or hang-up also ends the wait as ready; the caller's next socket call reports
        // it.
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

// With a deadline every step is non-blocking and waits through poll, so
// that no single call outlasts it.
template <typename Byte, typename Step>
bool transfer(int socket, Byte* data, std::size_t size, short event, u64 deadline, Step step) {
    while (size) {
        if (deadline && !online_wait_ready(socket, event, deadline)) {
            return false;
        }
        const ssize_t n = step(socket, data, std::min(size, kPiece), deadline ? MSG_DONTWAIT : 0);
        // EAGAIN can still come after poll reported the socket ready, so with a deadline it means
        // waiting again, not failure.
        if (n < 0 && (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
            continue;
        }
        // For recv, 0 is the end of the stream: fewer bytes came than were asked for.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool online_send_all(int socket, const void* data, std::size_t size, u64 deadline) {
    return transfer(socket, static_cast<const u8*>(data), size, POLLOUT, deadline,
                    [](int s, const u8* d, std::size_t n, int flags) { return ::send(s, d, n, MSG_NOSIGNAL | flags); });
}

bool online_receive_all(int socket, void* data, std::size_t size, u64 deadline) {
    return transfer(socket, static_cast<u8*>(data), size, POLLIN, deadline,
                    [](int s, u8* d, std::size_t n, int flags) { return ::recv(s, d, n, flags); });
}

int online_connect(const sockaddr_in& to, u64 limit_ms) {
    // Non-blocking so that connect returns at once and the wait below can be limited; blocking
    // mode is restored before the socket is handed out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        int error = errno;
        if (error == EINPROGRESS) {
            socklen_t size = sizeof error;
            // Writability only says that the attempt has ended. SO_ERROR tells how, and 0 there
            // means connected.
            error = !online_wait_ready(fd, POLLOUT, online_now_ms() + limit_ms) ? ETIMEDOUT
                    : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ? errno
                                                                                   : error;
        }
        if (error != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}
