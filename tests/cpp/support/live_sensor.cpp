/*
 * Supplies the sending side of the live tests over plain POSIX sockets. Address and BoundSocket
 * turn bad input and failed system calls into exceptions, and the port helpers and Sender build on
 * them. Datagram contents are computed from a frame counter and a packet index, with StampOf and
 * TempOf from the observer, so a test can check what a device delivers against the same formulas.
 * Sender::Frame passes what PointsDatagram builds to Send; Reseal belongs between building and
 * sending when a test has altered bytes.
 */
#include "support/live_sensor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "devicelib/base/errno_text.h"

namespace support {

namespace {

sockaddr_in Address(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton returns 0 for malformed text and -1 for an unsupported family, so anything but 1
    // is refused. It takes numeric addresses and looks up no host names.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        throw std::invalid_argument(address + " is not an address");
    }
    return a;
}

// Port 0 lets the kernel pick a port. The returned descriptor owns the binding, which lasts until
// it is closed. A malformed address throws invalid_argument, a failed socket or bind
// runtime_error.
kalvix::devlib::UniqueFd BoundSocket(const std::string& address, uint16_t port) {
    kalvix::devlib::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = Address(address, port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(address + ":" + std::to_string(port) + ": " + kalvix::devlib::ErrnoText(errno));
    }
    return fd;
}

}  // namespace

std::vector<uint16_t> FreePorts(std::size_t count) {
    // Below the kernel's ephemeral range (32768 up), from which every unbound
    // sender on the machine is given a port: one given ours between this probe
    // and the device's own bind would make that bind fail. Each process starts
    // at a place of its own, so suites running side by side rarely probe the
    // same ports; a port that is taken is skipped.
    constexpr uint32_t kFirst = 20000;
    constexpr uint32_t kCount = 12000;
    // Shared by all calls in the process, so a later call goes on where the last one stopped
    // instead of probing the same ports. Process id 1000 starts at 997000 % 12000 = 1000, which is
    // port 21000.
    static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 997U};
    // Returning closes these sockets, which frees the ports for the caller to bind.
    std::vector<kalvix::devlib::UniqueFd> held;  // all held at once, so they differ
    std::vector<uint16_t> ports;
    for (uint32_t tries = 0; ports.size() < count; ++tries) {
        // One pass over the range is the limit, so a machine without enough free ports gives an
        // exception and not an endless loop.
        if (tries == kCount) {
            throw std::runtime_error("no free port from 20000 to 31999 on " + std::string(kHost));
        }
        const auto port = static_cast<uint16_t>(kFirst + next.fetch_add(1) % kCount);
        kalvix::devlib::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = Address(kHost, port);
        if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            held.push_back(std::move(fd));
            ports.push_back(port);
        }
    }
    return ports;
}

kalvix::devlib::UniqueFd Occupy(uint16_t port, const std::string& address) { return BoundSocket(address, port); }

std::vector<uint8_t> PointsDatagram(const PacketSpec& spec) {
    wire::PacketHeader header;
    header.model = spec.model;
    header.frame = spec.counter;
    header.packet_index = spec.index;
    header.flags = spec.last ? wire::kFlagLastPacket : 0;
    header.stamp_ns = StampOf(spec.counter);
    header.apd_temp = TempOf(spec.counter);
    header.pulse_code_interval = 1230;
    std::vector<wire::WirePoint> points(static_cast<std::size_t>(spec.points));
    for (std::size_t i = 0; i < points.size(); ++i) {
        wire::WirePoint& p = points[i];
        // Point 5 of packet 2 has 10000 + 200 + 5 = 10205. Up to 100 points a packet, no two
        // packets of a frame share a range, so a range identifies its point.
        p.range = 10000U + 100U * spec.index + static_cast<uint32_t>(i);
        // Numbers the points through the frame at 89 a packet and moves 11 units for each,
        // wrapping below 36000: point 0 of packet 1 is at 979, and point 0 of packet 37 at 36223 -
        // 36000 = 223.
        p.azimuth = static_cast<uint16_t>((std::size_t{spec.index} * 89 + i) * 11 % 36000);
        // Cycles through 20 values from -500 to 450. The arithmetic is unsigned, so i = 0 wraps
        // below zero, and the narrowing cast brings it back to -500.
        p.elevation = static_cast<int16_t>(i % 20 * 50 - 500);
        p.intensity = static_cast<uint16_t>(i * 3);
        p.channel = static_cast<uint8_t>(i % 64);
        p.echo = static_cast<uint8_t>(1 + i % 2);
        p.facet = static_cast<uint8_t>(i % 3);
        p.time_offset_ns = static_cast<uint32_t>(i * 1000);
    }
    // The encoder writes into a buffer of the largest size, which is then cut to the length it
    // returns.
    std::vector<uint8_t> out(wire::kMaxDatagram);
    out.resize(wire::EncodePoints(header, points.data(), points.size(), out.data()));
    return out;
}

std::vector<uint8_t> DeviceInfoDatagram(uint32_t number, uint16_t model) {
    wire::PacketHeader header;
    header.model = model;
    // The number goes into both the packet header and the payload; Observer records the payload's.
    header.frame = number;
    header.flags = wire::kFlagLastPacket;
    kalvix::RawDeviceInfo info;
    info.header = 0x4B565844;
    info.type = model;
    info.number = number;
    info.ps_version = "ps-1.2";
    info.pl_version = "pl-3.4";
    std::vector<uint8_t> out(wire::kMaxDatagram);
    out.resize(wire::EncodeDeviceInfo(header, info, out.data()));
    return out;
}

// The CRC sits in bytes 36 to 39, low byte first, and is computed with those four bytes zero, so
// they must be cleared before the sum. A CRC of 0x11223344 is stored as 44 33 22 11. The datagram
// must have at least 40 bytes.
void Reseal(std::vector<uint8_t>& datagram) {
    std::memset(datagram.data() + 36, 0, 4);
    const uint32_t crc = wire::Crc32(datagram.data(), datagram.size());
    for (int i = 0; i < 4; ++i) {
        datagram[36 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

Sender::Sender(const std::string& from) : fd_(BoundSocket(from, 0)) {}

// Returns once the kernel has accepted the whole datagram, which does not mean that a receiver got
// it. A full queue is retried without limit; other errors throw.
void Sender::Send(uint16_t port, const std::vector<uint8_t>& datagram) {
    const sockaddr_in to = Address(kHost, port);
    for (;;) {
        const ssize_t sent =
            ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent == static_cast<ssize_t>(datagram.size())) {
            return;
        }
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // the sender's own queue is full
            continue;
        }
        throw std::runtime_error(std::string("cannot send: ") + kalvix::devlib::ErrnoText(errno));
    }
}

#ifndef UDP_SEGMENT
// Older system headers lack this constant; 103 is its value in Linux.
#define UDP_SEGMENT 103
#endif

// Joins the datagrams into one buffer and lets the kernel cut it at the size of the first: sizes
// 1000, 1000 and 400 go out as 2400 bytes with a segment size of 1000. The list must not be empty,
// because that size is read from its front.
bool Sender::SendRun(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t>& d : datagrams) {
        // The last datagram is recognised by its address, not its contents, so an equal one
        // earlier in the list gets no exemption.
        if (d.size() != datagrams.front().size() && &d != &datagrams.back()) {
            throw std::invalid_argument("a run's datagrams have one size, the last may be shorter");
        }
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    const sockaddr_in to = Address(kHost, port);
    iovec vector{bytes.data(), bytes.size()};
    // The buffer is read through a cmsghdr pointer, hence the alignment. CMSG_SPACE includes the
    // padding after the value, while CMSG_LEN below leaves it out.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this call.
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(datagrams.front().size());
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    for (;;) {
        const ssize_t sent = ::sendmsg(fd_.get(), &message, 0);
        if (sent == static_cast<ssize_t>(bytes.size())) {
            return true;
        }
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOPROTOOPT || errno == EIO)) {
            return false;  // a kernel without segmented sends
        }
        throw std::runtime_error(std::string("cannot send a run: ") + kalvix::devlib::ErrnoText(errno));
    }
}

// The flag belongs to index packets - 1. With 3 packets, skipping 1 sends 0 and a flagged 2, while
// skipping 2 sends 0 and 1 and no flag at all, as if the end of the frame were lost.
void Sender::Frame(uint16_t port, uint32_t counter, int packets, const std::vector<int>& skip, bool last_flag) {
    for (int k = 0; k < packets; ++k) {
        bool skipped = false;
        for (const int s : skip) {
            skipped = skipped || s == k;
        }
        if (skipped) {
            continue;
        }
        PacketSpec spec;
        spec.counter = counter;
        spec.index = static_cast<uint16_t>(k);
        spec.last = last_flag && k == packets - 1;
        Send(port, PointsDatagram(spec));
    }
}

kalvix::devlib::LiveConfig Config(uint16_t point_port, uint16_t info_port) {
    kalvix::devlib::LiveConfig config;
    config.sensor_address = kSensor;
    config.host_address = kHost;
    config.point_port = point_port;
    config.info_port = info_port;
    // The same model as PacketSpec's default, so what Sender::Frame sends matches this
    // configuration.
    config.model = kalvix::LidarType::KL32;
    config.ring_slots = 1024;  // small: tests fill it on purpose
    return config;
}

}  // namespace support
