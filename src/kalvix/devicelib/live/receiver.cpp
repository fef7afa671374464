#include "devicelib/live/receiver.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "devicelib/base/errno_text.h"
#include "devicelib/core/test_hook.h"

namespace kalvix::devlib {

namespace {

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a receive thread that keeps failing waits before it tries again,
// so that a broken socket costs neither the processor nor a flood of reports.
constexpr int kErrorBackoffMs = 100;

// While a slow stream flows (a sensor or two), the thread naps between
// drains and lets the kernel buffer the datagrams, instead of being woken
// for each one: a wake-up, of this thread and of the decode thread, costs
// more than receiving a datagram. The nap adapts so that what piles up in a
// nap stays within a quarter of the kernel's buffer, and is never longer
// than kMaxNapNs; once a nap brings nothing, the thread waits for the
// sockets again. A fast stream is not napped on: each wake-up then brings a
// batch anyway, and bursts of a nap's worth would leave the later threads
// idle between them, which costs throughput.
//
// A nap never delays a frame much, though: from the frames before, the
// thread knows how many datagrams a frame has, and from the arrival rate
// when the last one of the frame in progress is due; a nap ends just after
// that, so the frame is handed on when it is complete, not a nap later.
constexpr int64_t kNapBelowDps = 100000;
constexpr int64_t kRateWindowNs = 10000000;
constexpr int64_t kMaxNapNs = 1000000;
constexpr int64_t kFrameEndMarginNs = 50000;
constexpr int64_t kFirstNapNs = 100000;
constexpr int64_t kMinNapNs = 20000;
// What one datagram takes of a receive buffer, its bookkeeping included:
// about twice its payload for a full one, taken high.
constexpr int64_t kBufferBytesPerDatagram = 4096;

#ifndef UDP_GRO
#define UDP_GRO 104  // Linux 5.0 and later; older kernels refuse it
#endif

// Asks the kernel to hand over a run of datagrams of one sender, each of the
// same size but the last, in one piece (UDP GRO), as its receive path or a
// sender's segmented send made them: most of a datagram's cost in the
// kernel is per piece handed over, not per byte. True when the socket does.
bool SetCoalescing(int fd, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &value, sizeof value);
    int now = 0;
    socklen_t size = sizeof now;
    return ::getsockopt(fd, IPPROTO_UDP, UDP_GRO, &now, &size) == 0 && now != 0;
}

}  // namespace

void Receiver::Entries::Init(uint8_t* data, std::size_t count, std::size_t stride, uint8_t* spill,
                             std::size_t spill_bytes) {
    const std::size_t parts = spill != nullptr ? 2 : 1;
    messages.assign(count, mmsghdr{});
    vectors.assign(count * parts, iovec{});
    names.assign(count, sockaddr_storage{});
    controls.assign(count, Control{});
    for (std::size_t i = 0; i < count; ++i) {
        iovec* v = &vectors[i * parts];
        v[0].iov_base = data + i * stride;
        v[0].iov_len = stride;
        if (spill != nullptr) {
            v[1].iov_base = spill;
            v[1].iov_len = spill_bytes;
        }
        msghdr& h = messages[i].msg_hdr;
        h.msg_name = &names[i];
        h.msg_iov = v;
        h.msg_iovlen = parts;
        h.msg_control = controls[i].bytes;
    }
}

void Receiver::Entries::Prepare(std::size_t first, std::size_t count) {
    // The kernel writes back the lengths and flags of each message it fills.
    for (std::size_t i = first; i < first + count; ++i) {
        msghdr& h = messages[i].msg_hdr;
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_controllen = sizeof(Control::bytes);
        h.msg_flags = 0;
        messages[i].msg_len = 0;
    }
}

Receiver::Receiver(DatagramRing& ring, uint32_t sensor_address, LidarType model, bool batched, bool coalesced,
                   ReceiveCounters& counters, ErrorSink on_error, const ILidarDevice* owner)
    : ring_(ring),
      owner_(owner),
      sensor_address_(sensor_address),
      model_(model),
      batched_(batched),
      coalesced_(coalesced),
      counters_(counters),
      on_error_(std::move(on_error)),
      spill_(DatagramRing::kReceiveBytes - DatagramRing::kSlotBytes),
      overflow_data_(kBatch * DatagramRing::kReceiveBytes) {
    // A datagram longer than a slot runs on into the spill, so the kernel
    // still hands over up to a receive buffer's length and says truncated
    // only beyond it.
    slots_.Init(ring_.Data(0), ring_.capacity(), DatagramRing::kSlotBytes, spill_.data(), spill_.size());
    overflow_.Init(overflow_data_.data(), kBatch, DatagramRing::kReceiveBytes);
}

void Receiver::Prepare(const std::vector<int>& sockets) {
    // Set on every start: sockets taken over from another device keep what
    // that one set.
    coalescing_.assign(sockets.size(), false);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        coalescing_[i] = SetCoalescing(sockets[i], coalesced_);
    }
    const bool any = std::find(coalescing_.begin(), coalescing_.end(), true) != coalescing_.end();
    coalescing_any_.store(any, std::memory_order_relaxed);
    if (any && coalesced_data_.empty()) {
        coalesced_data_.assign(kCoalescedBatch * kCoalescedBytes, 0);
        coalesced_entries_.Init(coalesced_data_.data(), kCoalescedBatch, kCoalescedBytes);
    }
}

void Receiver::Run(const std::vector<int>& sockets, int stop_event, int receive_buffer_bytes,
                   const std::atomic<bool>& stop, StageWaiter& next) {
    head_ = ring_.received.load(std::memory_order_relaxed);
    last_drops_.assign(sockets.size(), 0);
    if (coalescing_.size() != sockets.size()) {
        coalescing_.assign(sockets.size(), false);  // not prepared: one by one, as the kernel does by default
    }
    std::vector<pollfd> waits;
    waits.reserve(sockets.size() + 1);
    for (const int fd : sockets) {
        waits.push_back(pollfd{fd, POLLIN, 0});
    }
    waits.push_back(pollfd{stop_event, POLLIN, 0});
    pollfd& stop_wait = waits.back();

    // Datagrams the kernel may hold for us during a nap, with room to spare.
    const int64_t nap_budget = int64_t{receive_buffer_bytes} / kBufferBytesPerDatagram / 4;
    const bool may_nap = nap_budget >= 8;
    int64_t nap_ns = kFirstNapNs;
    uint64_t drained = 0;  // datagrams since the last nap or wait
    // The arrival rate, over windows of kRateWindowNs.
    int64_t window_start = SteadyNowNs();
    uint64_t window_count = 0;
    int64_t rate_dps = 0;  // of the last window; 0 before the first
    bool slow = true;
    watch_ = FrameWatch{};

    while (!stop.load(std::memory_order_acquire)) {
        ReachHookPoint(HookPoint::ReceiveTurn, owner_);
        bool more = false;
        bool failed = false;
        // One batch per socket per turn, so a flood on one cannot starve the
        // other. The turn's datagrams are handed on together: each socket's
        // in the order they arrived, and a consumer that wants one order of
        // both (by their arrival times) has all of a turn at once.
        const uint64_t turn = head_;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            bool full = false;
            const int n = ReceiveOnce(i, sockets[i], full);
            if (n > 0) {
                drained += static_cast<uint64_t>(n);
            } else if (n < 0) {
                failed = true;
            }
            // A batch the kernel could not fill drained the socket: asking
            // again at once would only be told so, a system call per wake-up.
            more = more || full;
        }
        if (head_ != turn) {
            ring_.received.store(head_, std::memory_order_seq_cst);  // paired with StageWaiter's state
            next.Notify();
        }
        if (more) {
            continue;
        }
        for (pollfd& w : waits) {
            w.revents = 0;
        }
        window_count += drained;
        const int64_t now = SteadyNowNs();
        if (now - window_start >= kRateWindowNs) {
            rate_dps = static_cast<int64_t>(window_count) * 1000000000 / (now - window_start);
            slow = rate_dps < kNapBelowDps;
            window_start = now;
            window_count = 0;
        }
        if (may_nap && slow && drained > 0 && !failed) {
            // Longer naps while little piles up in one, shorter once much
            // does; a stream too fast to nap at all is waited for instead.
            if (static_cast<int64_t>(drained) > nap_budget / 2) {
                nap_ns /= 2;
            } else if (static_cast<int64_t>(drained) < nap_budget / 8) {
                nap_ns = std::min(nap_ns * 2, kMaxNapNs);
            }
            drained = 0;
            if (nap_ns >= kMinNapNs) {
                int64_t nap_for = nap_ns;
                if (watch_.pending && watch_.length > watch_.index + 1 && rate_dps > 0) {
                    const int64_t due = int64_t{watch_.length - watch_.index - 1} * 1000000000 / rate_dps;
                    nap_for = std::min(nap_for, std::max(due + kFrameEndMarginNs, kMinNapNs));
                }
                const timespec nap{0, static_cast<long>(nap_for)};
                ::ppoll(&stop_wait, 1, &nap, nullptr);
                if (stop_wait.revents != 0) {
                    break;
                }
                continue;
            }
            nap_ns = kMinNapNs;
        }
        drained = 0;
        const int ready = ::poll(waits.data(), waits.size(), failed ? kErrorBackoffMs : -1);
        if (ready < 0 && errno != EINTR) {
            ReportError(std::string("cannot wait for datagrams: ") + ErrnoText(errno));
            ::poll(&stop_wait, 1, kErrorBackoffMs);
        }
        if (stop_wait.revents != 0) {
            break;
        }
    }
}

int Receiver::ReceiveOnce(std::size_t which, int fd, bool& full) {
    if (coalescing_[which]) {
        return ReceiveCoalesced(which, fd, full);
    }
    const uint64_t released = ring_.released.load(std::memory_order_acquire);
    const std::size_t capacity = ring_.capacity();
    const std::size_t free = capacity - static_cast<std::size_t>(head_ - released);
    if (free == 0) {
        // Read anyway: the datagrams are lost either way, and a kernel buffer
        // left to fill would drop the ones after the consumer catches up.
        overflow_.Prepare(0, kBatch);
        const int n = ReceiveInto(fd, overflow_.messages.data(), kBatch);
        full = n == static_cast<int>(kBatch);
        uint64_t foreign = 0;
        for (int j = 0; j < n; ++j) {
            const msghdr& h = overflow_.messages[static_cast<std::size_t>(j)].msg_hdr;
            ReadControl(which, h);  // for the drop count
            foreign += FromSensor(h) ? 0 : 1;
        }
        if (n > 0) {
            counters_.foreign_senders.fetch_add(foreign, std::memory_order_relaxed);
            counters_.ring_overflows.fetch_add(static_cast<uint64_t>(n) - foreign, std::memory_order_relaxed);
        }
        return n;  // read, if for nothing: the socket is drained as fast as ever
    }
    const std::size_t first = ring_.Index(head_);
    const std::size_t count = std::min({free, capacity - first, kBatch});
    slots_.Prepare(first, count);
    const int n = ReceiveInto(fd, &slots_.messages[first], count);
    full = n == static_cast<int>(count);
    if (n <= 0) {
        return n;
    }
    last_error_.clear();
    const int64_t now = SteadyNowNs();
    // Datagrams of other senders give their slots back at once: a flood of
    // them cannot take the ring from the sensor. The sensor's close up.
    uint64_t kept = 0;
    uint64_t foreign = 0;
    for (int j = 0; j < n; ++j) {
        const mmsghdr& m = slots_.messages[first + static_cast<std::size_t>(j)];
        const Arrival arrival = ReadControl(which, m.msg_hdr);
        if (!FromSensor(m.msg_hdr)) {
            ++foreign;
            continue;
        }
        const auto length = static_cast<uint32_t>(std::min<std::size_t>(m.msg_len, DatagramRing::kSlotBytes));
        const uint64_t from = head_ + static_cast<uint64_t>(j);
        const uint64_t to = head_ + kept;
        if (to != from) {
            std::memcpy(ring_.Data(to), ring_.Data(from), length);
        }
        SlotInfo& info = ring_.Info(to);
        info.length = length;
        info.kind = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 ? SlotKind::Truncated : SlotKind::Datagram;
        info.received_ns = now;
        NoteArrival(info, which, m.msg_hdr, arrival, m.msg_len);
        Check(to);
        ++kept;
    }
    if (foreign > 0) {
        counters_.foreign_senders.fetch_add(foreign, std::memory_order_relaxed);
    }
    head_ += kept;  // handed on at the end of the turn
    return n;
}

int Receiver::ReceiveCoalesced(std::size_t which, int fd, bool& full) {
    coalesced_entries_.Prepare(0, kCoalescedBatch);
    const int n = ReceiveInto(fd, coalesced_entries_.messages.data(), kCoalescedBatch);
    full = n == static_cast<int>(kCoalescedBatch);
    if (n <= 0) {
        return n;
    }
    last_error_.clear();
    const int64_t now = SteadyNowNs();
    const std::size_t capacity = ring_.capacity();
    std::size_t free = capacity - static_cast<std::size_t>(head_ - ring_.released.load(std::memory_order_acquire));
    uint64_t kept = 0;
    uint64_t foreign = 0;
    uint64_t overflows = 0;
    uint64_t datagrams = 0;
    for (int j = 0; j < n; ++j) {
        const mmsghdr& m = coalesced_entries_.messages[static_cast<std::size_t>(j)];
        const std::size_t size = m.msg_len;
        const Arrival arrival = ReadControl(which, m.msg_hdr);
        const std::size_t segment = arrival.segment;
        // A run of datagrams of `segment` bytes each, the last maybe
        // shorter; without a segment size, one datagram (even of 0 bytes).
        const std::size_t count = segment > 0 ? (size + segment - 1) / segment : 1;
        datagrams += count;
        if (!FromSensor(m.msg_hdr)) {
            foreign += count;  // takes no slot
            continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(m.msg_hdr.msg_iov->iov_base);
        for (std::size_t k = 0; k < count; ++k) {
            if (free == 0) {
                overflows += count - k;
                break;
            }
            const std::size_t length = segment > 0 ? std::min(segment, size - k * segment) : size;
            const uint64_t to = head_ + kept;
            const std::size_t stored = std::min(length, DatagramRing::kSlotBytes);
            std::memcpy(ring_.Data(to), bytes + k * segment, stored);
            SlotInfo& info = ring_.Info(to);
            info.length = static_cast<uint32_t>(stored);
            // The buffer holds every datagram whole: one longer than a
            // receive buffer is refused as the kernel would have cut it.
            info.kind = length > DatagramRing::kReceiveBytes || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0
                            ? SlotKind::Truncated
                            : SlotKind::Datagram;
            info.received_ns = now;
            NoteArrival(info, which, m.msg_hdr, arrival, length);
            Check(to);
            ++kept;
            --free;
        }
    }
    if (foreign > 0) {
        counters_.foreign_senders.fetch_add(foreign, std::memory_order_relaxed);
    }
    if (overflows > 0) {
        counters_.ring_overflows.fetch_add(overflows, std::memory_order_relaxed);
    }
    head_ += kept;  // handed on at the end of the turn
    return static_cast<int>(std::min<uint64_t>(datagrams, std::numeric_limits<int>::max()));
}

int Receiver::ReceiveInto(int fd, mmsghdr* messages, std::size_t count) {
    for (;;) {
        if (batched_.load(std::memory_order_relaxed)) {
            // MSG_TRUNC: each length is the datagram's own, also where it
            // was longer than the buffer.
            const int n = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (n >= 0) {
                return n;
            }
            if (errno == ENOSYS) {
                batched_.store(
                    false,
                    std::memory_order_relaxed);  // a kernel or sandbox without it: one datagram per call from now on
                continue;
            }
        } else {
            std::size_t n = 0;
            while (n < count) {
                const ssize_t got = ::recvmsg(fd, &messages[n].msg_hdr, MSG_DONTWAIT | MSG_TRUNC);
                if (got < 0) {
                    break;
                }
                messages[n].msg_len = static_cast<unsigned>(got);
                ++n;
            }
            if (n > 0) {
                return static_cast<int>(n);
            }
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        // A pending ICMP error, reported by Linux on unconnected sockets too
        // for some configurations, concerns one datagram sent earlier: go on.
        if (errno == ECONNREFUSED) {
            continue;
        }
        ReportError(std::string("cannot receive: ") + ErrnoText(errno));
        return -1;
    }
}

void Receiver::Check(uint64_t position) {
    SlotInfo& info = ring_.Info(position);
    if (info.kind != SlotKind::Datagram) {
        return;  // truncated: never decoded
    }
    switch (wire::DecodeHeader(ring_.Data(position), info.length, info.header)) {
        case wire::DecodeStatus::Ok:
            if (model_ != LidarType::Any && info.header.model != static_cast<uint16_t>(model_)) {
                info.kind = SlotKind::BadDatagram;
            } else if (info.header.type == wire::PacketType::Points) {
                info.kind = SlotKind::Points;
                Watch(info.header);
            } else {
                info.kind = SlotKind::DeviceInfo;
            }
            return;
        case wire::DecodeStatus::BadCrc:
            info.kind = SlotKind::BadCrc;
            return;
        default:
            info.kind = SlotKind::BadDatagram;
            return;
    }
}

void Receiver::Watch(const wire::PacketHeader& header) {
    if ((header.flags & wire::kFlagLastPacket) != 0) {
        watch_.length = static_cast<uint32_t>(header.packet_index) + 1;
        watch_.pending = false;
        return;
    }
    watch_.index = header.packet_index;
    watch_.pending = true;
}

bool Receiver::FromSensor(const msghdr& h) const {
    const auto* name = static_cast<const sockaddr_storage*>(h.msg_name);
    if (h.msg_namelen < sizeof(sockaddr_in) || name->ss_family != AF_INET) {
        return false;
    }
    sockaddr_in from{};
    std::memcpy(&from, name, sizeof from);
    return ntohl(from.sin_addr.s_addr) == sensor_address_;
}

Receiver::Arrival Receiver::ReadControl(std::size_t which, const msghdr& message) {
    Arrival arrival;
    if (message.msg_controllen == 0) {
        return arrival;  // no run, and the kernel adds its drop count only once it has dropped something
    }
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    auto& h = const_cast<msghdr&>(message);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            arrival.segment = size > 0 ? static_cast<std::size_t>(size) : 0;
            continue;
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            arrival.wall_ns = static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
            continue;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.destination = ntohl(info.ipi_addr.s_addr);
            continue;
        }
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL || c->cmsg_len < CMSG_LEN(sizeof(uint32_t))) {
            continue;
        }
        uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        // The socket's running count, 32 bits wide: the difference in modular
        // arithmetic stays right across its wrap.
        const uint32_t added = total - last_drops_[which];
        if (added != 0 && added < 0x80000000U) {
            counters_.kernel_drops.fetch_add(added, std::memory_order_relaxed);
            last_drops_[which] = total;
        }
    }
    return arrival;
}

void Receiver::NoteArrival(SlotInfo& info, std::size_t which, const msghdr& message, const Arrival& arrival,
                           std::size_t wire_length) {
    sockaddr_in from{};
    std::memcpy(&from, message.msg_name, sizeof from);  // FromSensor checked it is one
    info.socket = static_cast<uint8_t>(which);
    info.source_port = ntohs(from.sin_port);
    info.wire_length = static_cast<uint32_t>(std::min<std::size_t>(wire_length, 0xFFFFFFFFU));
    info.destination = arrival.destination;
    info.arrived_ns = arrival.wall_ns;
}

void Receiver::ReportError(const std::string& message) {
    // The same failure again and again is reported once.
    if (message == last_error_) {
        return;
    }
    last_error_ = message;
    if (on_error_) {
        on_error_(message);
    }
}

}  // namespace kalvix::devlib
