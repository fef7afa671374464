/*
 * Opens IPv4 UDP sockets for receiving and makes the event descriptor that interrupts a wait on
 * them. BindReceiveSocket parses the address, sizes the buffer, turns on drop counting and binds
 * last; ReportArrival then adds per-datagram metadata to a descriptor it is given. Setup failures
 * are thrown with the errno text, while a refused buffer size only shows in the size returned. No
 * state is kept between calls.
 */
#include "devicelib/live/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "devicelib/base/errno_text.h"
#include "devicelib/base/text.h"

namespace kalvix::devlib {

namespace {

std::string Describe(const std::string& address, uint16_t port, const char* what, int error) {
    return address + ":" + std::to_string(port) + ": " + what + ": " + ErrnoText(error);
}

// Returns 0 when the size cannot be read, which the caller takes as nothing granted.
int GrantedReceiveBuffer(int fd) {
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) {
        return 0;
    }
    return granted;
}

}  // namespace

bool ParseDottedIpv4(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return false;
    }
    address = ntohl(parsed.s_addr);
    return true;
}

ReceiveSocket BindReceiveSocket(const std::string& address, uint16_t port, int receive_buffer_bytes) {
    uint32_t host = 0;
    if (!ParseDottedIpv4(address, host)) {
        throw std::invalid_argument("host address \"" + Printable(address) + "\" is not a dotted IPv4 address");
    }
    ReceiveSocket out;
    out.fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!out.fd) {
        throw std::runtime_error(Describe(address, port, "cannot open a UDP socket", errno));
    }
    const int fd = out.fd.get();

    // The kernel caps SO_RCVBUF at net.core.rmem_max without failing; a
    // privileged process may go beyond it. Either way what counts is what
    // the kernel reports back, so a refusal is not an error.
    if (receive_buffer_bytes > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
        // Linux reports double the size it set: with a cap of 212,992, a request for 1,000,000
        // reads back as 425,984, so the forced option is tried.
        if (GrantedReceiveBuffer(fd) < receive_buffer_bytes) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes);
        }
    }
    out.receive_buffer_bytes = GrantedReceiveBuffer(fd);

    // Set before bind, so drop counting is on before the first datagram can arrive.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
        throw std::runtime_error(Describe(address, port, "cannot count kernel drops", errno));
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(host);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error(Describe(address, port, "cannot bind", errno));
    }
    return out;
}

void ReportArrival(int fd, bool destination) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        throw std::runtime_error(std::string("cannot have arrival times reported: ") + ErrnoText(errno));
    }
    // Without `destination` the short circuit skips the call, so IP_PKTINFO is left as it was.
    if (destination && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        throw std::runtime_error(std::string("cannot have destination addresses reported: ") + ErrnoText(errno));
    }
}

UniqueFd MakeStopEvent() {
    // The counter starts at 0, so poll does not see it as readable until SignalEvent adds to it.
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) {
        throw std::runtime_error(std::string("cannot make a stop event: ") + ErrnoText(errno));
    }
    return event;
}

void SignalEvent(int fd) {
    // A negative descriptor means there is no event to signal.
    if (fd < 0) {
        return;
    }
    // An eventfd takes writes of exactly eight bytes and adds the value: two signals before a read
    // leave 2, still readable.
    const uint64_t one = 1;
    // Non-blocking: a counter that is already signalled stays so, and a
    // failed write leaves it signalled too.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace kalvix::devlib
