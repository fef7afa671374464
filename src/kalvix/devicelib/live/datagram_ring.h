// The bounded, preallocated ring of datagram buffers that joins the two
// stages of live reception: the receive thread writes datagrams straight into
// its slots and checks their headers in place, the decode thread assembles
// and delivers them and hands the slots back. Each stage owns one cursor (a
// count of slots it has finished) and reads the cursor of the other, so the
// ring needs no lock: a slot belongs to exactly one stage at a time, and the
// release/acquire order of the cursors carries its bytes from one stage to
// the next.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

// What a slot holds, as the receive thread found it (datagrams of other
// senders take no slot).
enum class SlotKind : uint8_t {
    Datagram,     // from the sensor, not checked (never handed on as such)
    Truncated,    // longer than a slot: only its first bytes were read
    Points,       // header decoded Ok, model accepted
    DeviceInfo,   // header decoded Ok, model accepted
    BadDatagram,  // wrong magic, version, type, length or model
    BadCrc,
};

struct SlotInfo {
    uint32_t length = 0;  // bytes in the slot, never more than kSlotBytes
    SlotKind kind = SlotKind::Datagram;
    uint8_t socket = 0;         // which of the receiver's sockets it came in on
    uint16_t source_port = 0;   // the sender's
    uint32_t wire_length = 0;   // the datagram's own length, also beyond what the slot keeps
    uint32_t destination = 0;   // the address it was sent to, host order, where the socket reports it; else 0
    int64_t received_ns = 0;    // steady clock, when its receive call returned
    int64_t arrived_ns = 0;     // the kernel's wall-clock time of its arrival, where the socket reports it; else 0
    wire::PacketHeader header;  // valid for Points and DeviceInfo
};

class DatagramRing {
public:
    // A receive buffer: a datagram longer than this is truncated by the
    // kernel, and counted as such instead of being cut to a size that could
    // pass as valid.
    static constexpr std::size_t kReceiveBytes = 2048;
    // What a slot keeps of a datagram: every valid one and more, so that one
    // longer than the largest valid datagram is still seen as too long (its
    // bytes beyond the slot are never looked at). Smaller than a receive
    // buffer, so that the ring holds a third more datagrams in its memory.
    static constexpr std::size_t kSlotBytes = 1536;
    static_assert(kSlotBytes > wire::kMaxDatagram, "a slot holds every valid datagram and one byte more");
    static_assert(kSlotBytes <= kReceiveBytes && kSlotBytes % 64 == 0, "slots of whole cache lines");

    // `slots` is rounded up to a power of two, at least 64.
    explicit DatagramRing(std::size_t slots);
    DatagramRing(const DatagramRing&) = delete;
    DatagramRing& operator=(const DatagramRing&) = delete;

    std::size_t capacity() const { return info_.size(); }
    std::size_t Index(uint64_t position) const { return static_cast<std::size_t>(position) & mask_; }
    uint8_t* Data(uint64_t position) { return data_.data() + Index(position) * kSlotBytes; }
    SlotInfo& Info(uint64_t position) { return info_[Index(position)]; }

    // Slots filled and checked by the receive thread and handed back by the
    // decode thread, each a running count since the ring was made:
    // released <= received <= released + capacity.
    alignas(64) std::atomic<uint64_t> received{0};
    alignas(64) std::atomic<uint64_t> released{0};

private:
    std::size_t mask_ = 0;
    std::vector<uint8_t> data_;
    std::vector<SlotInfo> info_;
};

// Lets a stage sleep until the stage before it publishes more, without the
// producer paying for a wake-up while the consumer is busy: the producer
// stores its cursor and then looks at `sleeping`, the consumer raises
// `sleeping` and then looks at the cursor (both sequentially consistent), so
// at least one of them sees the other and no wake-up is lost. While a stream
// flows the receive thread hands datagrams on in batches (see Receiver), so
// the decode thread wakes about once per batch, not once per datagram.
class StageWaiter {
public:
    using Clock = std::chrono::steady_clock;

    // Returns once ready() holds, or at `deadline` (Clock::time_point::max()
    // for none). ready() runs under the waiter's lock.
    template <typename Ready>
    void Wait(Ready ready, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true, std::memory_order_seq_cst);
        if (deadline == Clock::time_point::max()) {
            wake_.wait(lock, ready);
        } else {
            wake_.wait_until(lock, deadline, ready);
        }
        sleeping_.store(false, std::memory_order_relaxed);
    }

    // After the producer's cursor store.
    void Notify() {
        if (sleeping_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_one();
        }
    }

    // For a stop or a report: wakes the consumer whatever it is doing.
    void NotifyAlways() {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> sleeping_{false};
};

}  // namespace kalvix::devlib
