// The receive stage of live reception: drains the device's sockets into the
// ring as fast as the kernel hands datagrams out, with one system call per
// batch, and checks each datagram's header, lengths, CRC and model in place
// while its bytes are still in this processor's cache (a small part of the
// cost of receiving it), so that the kernel's buffer never fills while the
// decode thread is busy. It never waits for that thread either: when the
// ring is full, datagrams are still read, and dropped and counted.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/live/datagram_ring.h"

namespace kalvix::devlib {

// Counters only the receive thread writes; read at any time.
struct ReceiveCounters {
    std::atomic<uint64_t> ring_overflows{0};   // read while the ring was full, dropped
    std::atomic<uint64_t> kernel_drops{0};     // dropped by the kernel before we could read them
    std::atomic<uint64_t> foreign_senders{0};  // from another address than the sensor's, dropped
};

class Receiver {
public:
    // Datagrams received per system call at most.
    static constexpr std::size_t kBatch = 64;
    // Receive buffers per system call when the kernel coalesces datagrams
    // (UDP GRO), each as large as anything it hands over at once.
    static constexpr std::size_t kCoalescedBatch = 16;
    static constexpr std::size_t kCoalescedBytes = 65536;

    using ErrorSink = std::function<void(const std::string& message)>;

    // `sensor_address` in host byte order; `model` Any takes every model,
    // another only datagrams of that model. `batched` false receives one
    // datagram per call, as where recvmmsg is missing. `coalesced` asks the
    // kernel to hand over runs of datagrams of one sender in one piece where
    // it can (UDP GRO). `owner` is the device, for the test hook.
    Receiver(DatagramRing& ring, uint32_t sensor_address, LidarType model, bool batched, bool coalesced,
             ReceiveCounters& counters, ErrorSink on_error, const ILidarDevice* owner);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Sets up `sockets` for Run, before the thread that runs it starts (a
    // datagram that arrives after this is coalesced already). May allocate.
    void Prepare(const std::vector<int>& sockets);

    // Receives from `sockets` (one or two), as prepared, until `stop` is raised and
    // `stop_event` signalled; wakes `next` whenever slots were filled.
    // `receive_buffer_bytes` (the kernel's, per socket) bounds how long it
    // lets datagrams wait there. Only one thread runs it at a time.
    void Run(const std::vector<int>& sockets, int stop_event, int receive_buffer_bytes, const std::atomic<bool>& stop,
             StageWaiter& next);

    bool batched() const { return batched_.load(std::memory_order_relaxed); }
    // True once Prepare found the kernel coalescing on a socket.
    bool coalescing() const { return coalescing_any_.load(std::memory_order_relaxed); }

private:
    struct Control {
        // The kernel's drop count and the size of coalesced datagrams; the
        // arrival time and the destination where asked for (ReportArrival).
        alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int)) +
                                             CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo)) + 16];
    };
    // What the kernel reports of a datagram besides its bytes.
    struct Arrival {
        std::size_t segment = 0;  // the size of each datagram of a coalesced run; 0 for a single datagram
        int64_t wall_ns = 0;      // 0 where not reported
        uint32_t destination = 0;
    };
    struct Entries {
        std::vector<mmsghdr> messages;
        std::vector<iovec> vectors;
        std::vector<sockaddr_storage> names;
        std::vector<Control> controls;
        // Each message receives into `stride` bytes of `data`, then into
        // `spill` (shared by all, its bytes never used) up to a receive
        // buffer's length, if given.
        void Init(uint8_t* data, std::size_t count, std::size_t stride, uint8_t* spill = nullptr,
                  std::size_t spill_bytes = 0);
        void Prepare(std::size_t first, std::size_t count);
    };

    // Datagrams read from socket `which` in one call, into the ring or, when
    // it is full, to be dropped; 0 when none waits, -1 on an error other than
    // running dry (reported through on_error). `full` says whether the call
    // took as many as it asked for, so more may wait.
    int ReceiveOnce(std::size_t which, int fd, bool& full);
    // The same where the kernel coalesces: each buffer holds one datagram
    // or a run of them, copied into the ring one slot per datagram.
    int ReceiveCoalesced(std::size_t which, int fd, bool& full);
    int ReceiveInto(int fd, mmsghdr* messages, std::size_t count);
    // Counts the kernel's drops; returns what else it reported.
    Arrival ReadControl(std::size_t which, const msghdr& message);
    // Notes where a datagram came from and when, in its slot.
    static void NoteArrival(SlotInfo& info, std::size_t which, const msghdr& message, const Arrival& arrival,
                            std::size_t wire_length);
    void Check(uint64_t position);
    // Follows the frames as their datagrams are checked, for the naps.
    void Watch(const wire::PacketHeader& header);
    bool FromSensor(const msghdr& message) const;
    void ReportError(const std::string& message);

    DatagramRing& ring_;
    const ILidarDevice* const owner_;
    const uint32_t sensor_address_;
    const LidarType model_;
    std::atomic<bool> batched_;
    const bool coalesced_;
    std::atomic<bool> coalescing_any_{false};
    ReceiveCounters& counters_;
    ErrorSink on_error_;
    uint64_t head_ = 0;
    std::vector<uint32_t> last_drops_;  // the kernel's drop count per socket, as last reported
    Entries slots_;                     // one entry per ring slot, at the slot's index
    std::vector<uint8_t> spill_;        // the bytes of too long a datagram beyond its slot
    std::vector<uint8_t> overflow_data_;
    Entries overflow_;              // for reading while the ring is full
    std::vector<bool> coalescing_;  // per socket: the kernel may hand over runs
    std::vector<uint8_t> coalesced_data_;
    Entries coalesced_entries_;
    std::string last_error_;
    struct FrameWatch {
        uint32_t length = 0;  // datagrams of the last frame that ended with its last flag; 0 before one did
        uint32_t index = 0;   // packet index of the latest datagram of the frame in progress
        bool pending = false;
    };
    FrameWatch watch_;
};

}  // namespace kalvix::devlib
