#include "sorvanel/platform/loopback.hpp"

#include "sorvanel/core/error.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvanel::platform {

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw core::io_error_with_context("cannot find a free local port", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, since `close` may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw core::io_error_with_context("cannot find a free local port", error);
    }
    // `bind` leaves `address` at port 0, so the chosen port has to be asked for.
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw core::error_from_io(error);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace sorvanel::platform
