// The file descriptors of live reception: an owning handle, the UDP sockets a
// device receives on and the event that wakes its receive thread for a stop.
#pragma once

#include <cstdint>
#include <string>

namespace kalvix::devlib {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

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

// A non-blocking, close-on-exec event counter that poll sees as readable once
// signalled. Throws std::runtime_error when the system has none to give.
UniqueFd MakeStopEvent();
void SignalEvent(int fd);

}  // namespace kalvix::devlib
