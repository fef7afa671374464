// The file descriptors of live reception: the UDP sockets a device receives
// on and the event that wakes its receive thread for a stop.
#pragma once

#include <cstdint>
#include <string>

#include "devicelib/base/unique_fd.h"

namespace kalvix::devlib {

// A dotted IPv4 address in host byte order; false for anything else.
bool ParseDottedIpv4(const std::string& text, uint32_t& address);

struct ReceiveSocket {
    UniqueFd fd;
    int receive_buffer_bytes = 0;  // what the kernel granted, as it reports it
};

// A UDP socket bound to address:port for receiving, close-on-exec and not
// shareable (no SO_REUSEADDR or SO_REUSEPORT: another process must not be able
// to take the sensor's datagrams). Its receive buffer is asked to hold
// `receive_buffer_bytes`, above net.core.rmem_max too when the process may,
// else what the kernel grants. Kernel drops are reported with each datagram
// (SO_RXQ_OVFL). Throws std::runtime_error "<address>:<port>: <what>: <reason>".
ReceiveSocket BindReceiveSocket(const std::string& address, uint16_t port, int receive_buffer_bytes);

// Asks the kernel to report with each datagram the wall-clock time it
// arrived (SO_TIMESTAMPNS) and, with `destination`, the address it was sent
// to (IP_PKTINFO: for a socket bound to 0.0.0.0); the receiver stores them in
// its slots. Throws std::runtime_error "<what>: <reason>" when refused.
void ReportArrival(int fd, bool destination);

// A non-blocking, close-on-exec event counter that poll sees as readable once
// signalled. Throws std::runtime_error when the system has none to give.
UniqueFd MakeStopEvent();
void SignalEvent(int fd);

}  // namespace kalvix::devlib
