/*
 * Asks the kernel for an unused port by binding a loopback socket to port 0, then reads the choice
 * back with getsockname.
 */
#include "free_port.hpp"

#include "core/handles.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace test_support {

int free_loopback_port() {
    core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    // The port comes back in network byte order, hence ntohs.
    return ntohs(address.sin_port);
}

} // namespace test_support
