#include "stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "devicelib/base/errno_text.h"
#include "devicelib/base/unique_fd.h"
#include "json.h"
#include "manifest.h"

namespace kalvix::sim {
namespace {

namespace wire = devlib::wire;

constexpr std::size_t kBatch = 64;  // datagrams handed to the kernel in one call

uint64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Sleeps until the monotonic clock reads at least `when`; false if *stop was
// raised meanwhile (a signal cuts the sleep short).
bool SleepUntil(uint64_t when, const std::atomic<bool>* stop) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(when % 1000000000ULL);
    while (true) {
        if (Stopped(stop)) {
            return false;
        }
        const int rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0) {
            return !Stopped(stop);
        }
        if (rc != EINTR) {
            throw std::runtime_error(std::string("clock_nanosleep: ") + devlib::ErrnoText(rc));
        }
    }
}

devlib::UniqueFd OpenUdpSocket() {
#ifdef SOCK_CLOEXEC
    devlib::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
#else
    devlib::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
#endif
    if (!fd) {
        throw std::runtime_error(std::string("cannot open a UDP socket: ") + devlib::ErrnoText(errno));
    }
    return fd;
}

sockaddr_in Address(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

struct Outgoing {
    const uint8_t* data = nullptr;
    std::size_t length = 0;
    bool device_info = false;
};

// One socket bound to the sensor's address, sending to both ports of the host.
class Sender {
public:
    Sender(const StreamOptions& o, const std::atomic<bool>* stop)
        : stop_(stop),
          host_(devlib::FormatIpv4(o.host_ip)),
          socket_(OpenUdpSocket()),
          points_(Address(o.host_ip, o.point_port)),
          infos_(Address(o.host_ip, o.dif_port)) {
        // A bigger send buffer rides out the bursts of a stream that fell behind; best effort.
        const int size = 4 << 20;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        const sockaddr_in source = Address(o.sensor_ip, 0);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            throw std::runtime_error("cannot send from " + devlib::FormatIpv4(o.sensor_ip) + ": " +
                                     devlib::ErrnoText(errno) + " (--sensor-ip must be an address of this host)");
        }
#if defined(__linux__)
        // A kernel that knows segmentation takes a segment size of 0 (none).
        const int none = 0;
        segmented_ = o.segmented && ::setsockopt(socket_.get(), SOL_UDP, kUdpSegment, &none, sizeof none) == 0;
#endif
    }

    // Sends the messages and returns how many went: all of them, unless a
    // raised *stop ends the wait for buffer space. Throws if a send fails.
    std::size_t Send(const Outgoing* items, std::size_t count) {
        std::size_t done = 0;
        uint64_t blocked_since = 0;
        while (done < count) {
            int sent = 0;
#if defined(__linux__)
            const std::size_t messages = Prepare(items + done, count - done);
            const int calls = ::sendmmsg(socket_.get(), messages_, static_cast<unsigned>(messages), 0);
            if (calls < 0 && segmented_ && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
                segmented_ = false;  // a route that cannot segment: one datagram per message from now on
                continue;
            }
            sent = calls;
            if (calls > 0) {
                sent = 0;
                for (int m = 0; m < calls; ++m) {
                    sent += static_cast<int>(datagrams_in_[m]);
                }
            }
#else
            const Outgoing& item = items[done];
            const sockaddr_in* to = item.device_info ? &infos_ : &points_;
            sent = ::sendto(socket_.get(), item.data, item.length, 0, reinterpret_cast<const sockaddr*>(to),
                            sizeof *to) < 0
                       ? -1
                       : 1;
#endif
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                blocked_since = 0;
                continue;
            }
            const int error = errno;
            if (sent < 0 && error != EINTR && error != ENOBUFS && error != EAGAIN) {
                throw std::runtime_error("cannot send to " + host_ + ": " + devlib::ErrnoText(error));
            }
            if (Stopped(stop_)) {
                return done;
            }
            // The kernel is out of buffers for a moment: wait a little, but
            // not for ever.
            const uint64_t now = MonotonicNs();
            if (blocked_since == 0) {
                blocked_since = now;
            }
            if (now - blocked_since > 2000000000ULL) {
                throw std::runtime_error("cannot send to " + host_ + ": no buffer space for 2 s");
            }
            SleepUntil(now + 100000, stop_);
        }
        return done;
    }

private:
    const std::atomic<bool>* stop_;
    std::string host_;
    devlib::UniqueFd socket_;
    sockaddr_in points_;
    sockaddr_in infos_;
#if defined(__linux__)
    // Fills messages_ for the first of `count` items, up to kBatch of them,
    // and returns how many messages that made. Where the kernel segments
    // (UDP_SEGMENT, Linux 4.18 on), a run of datagrams of one size to one
    // port (the last may be shorter) goes as one message that the kernel
    // cuts into those datagrams: the receiver gets the same datagrams, but
    // each run passes the kernel's send path once, not once per datagram.
    std::size_t Prepare(const Outgoing* items, std::size_t count) {
        std::size_t used = 0;
        std::size_t message = 0;
        while (used < count && used < kBatch) {
            const Outgoing& first = items[used];
            std::size_t run = 1;
            if (segmented_ && first.length > 0) {
                const std::size_t most = std::min(kMaxSegments, kMaxSegmentedBytes / first.length);
                std::size_t bytes = first.length;
                while (used + run < count && used + run < kBatch && run < most) {
                    const Outgoing& next = items[used + run];
                    if (next.device_info != first.device_info || next.length > first.length || next.length == 0 ||
                        bytes + next.length > kMaxSegmentedBytes) {
                        break;
                    }
                    bytes += next.length;
                    ++run;
                    if (next.length < first.length) {
                        break;  // only the last of a run may be shorter
                    }
                }
            }
            for (std::size_t k = 0; k < run; ++k) {
                iov_[used + k].iov_base = const_cast<uint8_t*>(items[used + k].data);
                iov_[used + k].iov_len = items[used + k].length;
            }
            msghdr& h = messages_[message].msg_hdr;
            h = msghdr{};
            h.msg_name = const_cast<sockaddr_in*>(first.device_info ? &infos_ : &points_);
            h.msg_namelen = sizeof(sockaddr_in);
            h.msg_iov = &iov_[used];
            h.msg_iovlen = run;
            if (run > 1) {
                Segment& control = controls_[message];
                h.msg_control = control.bytes;
                h.msg_controllen = sizeof control.bytes;
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = kUdpSegment;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto size = static_cast<uint16_t>(first.length);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            datagrams_in_[message] = run;
            used += run;
            ++message;
        }
        return message;
    }

    static constexpr int kUdpSegment = 103;                            // UDP_SEGMENT, absent from older headers
    static constexpr std::size_t kMaxSegments = 64;                    // the kernel's UDP_MAX_SEGMENTS before Linux 6.8
    static constexpr std::size_t kMaxSegmentedBytes = 65535 - 20 - 8;  // one IPv4 packet's payload
    struct Segment {
        alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    bool segmented_ = false;
    iovec iov_[kBatch]{};
    mmsghdr messages_[kBatch]{};
    Segment controls_[kBatch]{};
    std::size_t datagrams_in_[kBatch]{};
#endif
};

// Processors this process may run on (its affinity, as taskset sets it).
std::size_t UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// The point datagrams of one frame, made ahead of the time they are sent.
struct FrameBuffer {
    FrameSummary summary;
    std::vector<uint8_t> bytes;  // datagram j at j * kMaxDatagram
    std::vector<std::size_t> lengths;
    std::vector<uint64_t> offsets_ns;  // capture time less that of frame 0's first datagram
    std::vector<CorruptedDatagram> corrupted;
};

// Makes frames 0, 1, ... ahead of the time they are sent, on worker threads
// of their own (the packetiser makes any frame from its index alone), so that
// the time it takes to make a frame never delays the sending of another.
// Frame i lives in slot i % slots until the sender releases it.
class FrameProducer {
public:
    FrameProducer(const SimConfig& config, uint64_t limit) : limit_(limit) {
        const Packetizer probe(config);
        datagrams_per_frame_ = probe.datagrams_per_frame();
        const std::size_t frame_bytes = std::size_t{datagrams_per_frame_} * wire::kMaxDatagram;
        // One worker per processor this process may run on (the sending
        // thread mostly sleeps between its batches), up to kMaxWorkers.
        const std::size_t workers = std::clamp<std::size_t>(UsableProcessors(), 1, kMaxWorkers);
        // Two frames per worker, within a bound on memory (a frame holds up to 96 MB).
        const std::size_t slots = std::clamp<std::size_t>(kBufferBytes / frame_bytes, 2, 2 * workers);
        slots_.resize(slots);
        ready_.assign(slots, false);
        const std::size_t used_workers = std::min(workers, slots);
        packetizers_.reserve(used_workers);
        // Copies of the probe share its table of rays, made once.
        for (std::size_t w = 0; w < used_workers; ++w) {
            packetizers_.push_back(probe);
        }
        // The workers leave the stop signals to the sending thread, whose
        // sleep they are meant to cut short.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            for (std::size_t w = 0; w < used_workers; ++w) {
                workers_.emplace_back([this, w] { Run(w); });
            }
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            Shutdown();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~FrameProducer() { Shutdown(); }
    FrameProducer(const FrameProducer&) = delete;
    FrameProducer& operator=(const FrameProducer&) = delete;

    uint32_t datagrams_per_frame() const { return datagrams_per_frame_; }

    // The next frame, or null once the limit is reached; valid until
    // Release(). Rethrows what a worker ran into.
    const FrameBuffer* Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (released_ >= limit_) {
            return nullptr;
        }
        const std::size_t slot = released_ % slots_.size();
        changed_.wait(lock, [&] { return ready_[slot] || error_; });
        if (error_) {
            std::rethrow_exception(error_);
        }
        return slots_[slot].get();
    }

    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_[released_ % slots_.size()] = false;
            ++released_;
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t kMaxWorkers = 4;
    static constexpr std::size_t kBufferBytes = std::size_t{64} << 20;

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : workers_) {
            t.join();
        }
        workers_.clear();
    }

    void Run(std::size_t worker) {
        Packetizer& packetizer = packetizers_[worker];
        const uint64_t origin = packetizer.config().start_time_ns + packetizer.config().latency_ns;
        const std::size_t count = datagrams_per_frame_;
        const std::size_t slots = slots_.size();
        try {
            for (uint64_t index = worker; index < limit_; index += packetizers_.size()) {
                const std::size_t slot = index % slots;
                {
                    // Frame index - slots, the slot's previous frame, must have been sent.
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return stopping_ || error_ || index < released_ + slots; });
                    if (stopping_ || error_) {
                        return;
                    }
                }
                // The slot is this worker's alone until it is marked ready.
                std::unique_ptr<FrameBuffer>& frame = slots_[slot];
                if (!frame) {
                    frame = std::make_unique<FrameBuffer>();
                    frame->bytes.resize(count * wire::kMaxDatagram);
                    frame->lengths.resize(count);
                    frame->offsets_ns.resize(count);
                }
                FrameBuffer& f = *frame;
                f.corrupted.clear();
                f.summary = packetizer.EmitFrame(static_cast<uint32_t>(index), [&](const SimDatagram& d) {
                    if (d.kind != SimDatagram::Kind::Points || d.packet_index >= count) {
                        return;
                    }
                    std::memcpy(f.bytes.data() + std::size_t{d.packet_index} * wire::kMaxDatagram, d.data, d.length);
                    f.lengths[d.packet_index] = d.length;
                    f.offsets_ns[d.packet_index] = d.time_ns - origin;
                    if (d.corrupted) {
                        f.corrupted.push_back(CorruptedDatagram{d.frame_index, d.packet_index, d.corrupted_offset});
                    }
                });
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ready_[slot] = true;
                }
                changed_.notify_all();
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) {
                    error_ = std::current_exception();
                }
            }
            changed_.notify_all();
        }
    }

    const uint64_t limit_;
    uint32_t datagrams_per_frame_ = 0;
    std::vector<Packetizer> packetizers_;  // one per worker: a packetiser is not shared
    std::vector<std::unique_ptr<FrameBuffer>> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> ready_;  // under mutex_
    uint64_t released_ = 0;    // frames sent so far; under mutex_
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> workers_;
};

// The device-information record of sequence number k, as the packetiser makes
// it: a packetiser that puts one before every frame makes it for frame k.
class DeviceInfoMaker {
public:
    explicit DeviceInfoMaker(const SimConfig& config) : packetizer_(ForInfo(config)) {}

    DeviceInfoSummary Make(uint32_t sequence) {
        DeviceInfoSummary out;
        bool found = false;
        packetizer_.EmitFrame(sequence, [&](const SimDatagram& d) {
            if (d.kind != SimDatagram::Kind::DeviceInfo) {
                return;
            }
            wire::PacketHeader h;
            if (wire::DecodeHeader(d.data, d.length, h) == wire::DecodeStatus::Ok &&
                wire::DecodeDeviceInfo(d.data, d.length, h, out.info) == wire::DecodeStatus::Ok) {
                out.sequence = h.frame;
                found = true;
            }
        });
        if (!found) {
            throw std::logic_error("the packetiser made no device information");
        }
        return out;
    }

private:
    static SimConfig ForInfo(SimConfig c) {
        c.device_info_every = 1;
        c.points_per_frame = 1;  // the point datagrams are not used
        c.corrupt_every = 0;
        c.rate_hz = 10000.0;  // keeps the unused stamps far from the end of the clock
        c.start_time_ns = 0;
        return c;
    }
    Packetizer packetizer_;
};

// Frames whose stamps fit the 64-bit clock, and at most 2^32 frame indices.
uint64_t FrameLimit(const StreamOptions& o) {
    const double by_clock = std::floor((1.8e19 - static_cast<double>(o.sim.start_time_ns)) * o.sim.rate_hz / 1e9) - 1.0;
    uint64_t limit = by_clock <= 0.0 ? 0 : by_clock >= 4294967296.0 ? 4294967296ULL : static_cast<uint64_t>(by_clock);
    if (o.frames != 0) {
        limit = std::min<uint64_t>(limit, o.frames);
    }
    return limit;
}

const char* PaceName(StreamOptions::Pace pace) {
    switch (pace) {
        case StreamOptions::Pace::Fast:
            return "fast";
        case StreamOptions::Pace::DatagramRate:
            return "datagram-rate";
        case StreamOptions::Pace::Sensor:
            break;
    }
    return "sensor";
}

}  // namespace

StreamResult Stream(const StreamOptions& o, const std::atomic<bool>* stop) {
    using Pace = StreamOptions::Pace;
    Sender sender(o, stop);
    DeviceInfoMaker info_maker(o.sim);
    const uint64_t limit = FrameLimit(o);
    FrameProducer producer(o.sim, limit);
    const uint32_t per_frame = producer.datagrams_per_frame();
    const uint64_t seconds_ns = o.seconds > 0.0 ? static_cast<uint64_t>(std::llround(o.seconds * 1e9)) : 0;
    const uint64_t info_interval_ns = uint64_t{o.device_info_interval_ms} * 1000000ULL;

    StreamResult r;
    r.datagrams_per_frame = per_frame;
    std::vector<Outgoing> batch;
    batch.reserve(kBatch);
    uint8_t info_datagram[wire::kMaxDatagram];
    uint64_t info_sequence = 0;
    uint64_t last_sent = 0;
    bool stopped = false;

    // The clock starts once frame 0 is ready, so that its making is not counted as lateness.
    const FrameBuffer* frame = limit > 0 ? producer.Take() : nullptr;
    const uint64_t t0 = MonotonicNs();
    auto elapsed = [t0]() { return MonotonicNs() - t0; };
    auto flush = [&]() {
        if (batch.empty()) {
            return;
        }
        const std::size_t sent = sender.Send(batch.data(), batch.size());
        r.point_datagrams += sent;
        if (sent < batch.size()) {
            stopped = true;
        }
        last_sent = elapsed();
        batch.clear();
    };
    // When point datagram j of frame `index` is due, after t0.
    auto deadline = [&](uint64_t index, const FrameBuffer& f, uint32_t j) -> uint64_t {
        switch (o.pace) {
            case Pace::Sensor:
                return f.offsets_ns[j];
            case Pace::DatagramRate: {
                // Held below 4e18 ns (127 years), where the clock arithmetic is safe.
                const long double ordinal = static_cast<long double>(index) * per_frame + j;
                const long double ns = std::min(ordinal * 1e9L / static_cast<long double>(o.datagram_rate), 4e18L);
                return static_cast<uint64_t>(std::llround(ns));
            }
            case Pace::Fast:
                break;
        }
        return 0;
    };
    auto send_device_info = [&](const FrameSummary& before, uint32_t packet) {
        SentDeviceInfo sent;
        sent.summary = info_maker.Make(static_cast<uint32_t>(info_sequence));
        sent.summary.before_frame = before.index;
        sent.before_packet = static_cast<uint16_t>(packet);
        // The header is that of the frame it precedes, as in a recording.
        wire::PacketHeader h;
        h.model = static_cast<uint16_t>(o.sim.model);
        h.frame = sent.summary.sequence;
        h.flags = wire::kFlagLastPacket;
        h.stamp_ns = before.stamp_ns;
        h.apd_temp = before.apd_temp;
        h.pulse_code_interval = before.pulse_code_interval;
        const Outgoing item{info_datagram, wire::EncodeDeviceInfo(h, sent.summary.info, info_datagram), true};
        if (sender.Send(&item, 1) != 1) {
            stopped = true;
            return;
        }
        last_sent = sent.sent_ns = elapsed();
        r.device_infos.push_back(std::move(sent));
        ++info_sequence;
    };

    for (uint64_t index = 0; frame != nullptr && !stopped && !Stopped(stop); ++index) {
        if (index > 0) {
            frame = producer.Take();
        }
        if (frame == nullptr) {
            break;
        }
        if (seconds_ns != 0) {
            // The clock bounds every stream, so that one which cannot keep
            // its schedule still ends on time; the schedule bounds a paced
            // one first, so that the same options send the same frames
            // wherever the sender keeps up.
            const uint64_t scheduled = o.pace == Pace::Fast ? 0 : deadline(index, *frame, 0);
            if (scheduled >= seconds_ns || elapsed() >= seconds_ns) {
                break;
            }
        }
        uint64_t frame_sent = 0;
        for (uint32_t j = 0; j < per_frame && !stopped; ++j) {
            const uint64_t due = deadline(index, *frame, j);
            // Device information keeps its own schedule: it goes ahead of a
            // point datagram due at the same time or later, or at once when
            // the stream is behind.
            while (info_interval_ns != 0 && !stopped) {
                const uint64_t info_due = info_sequence * info_interval_ns;
                const uint64_t now = elapsed();
                if (info_due > due && info_due > now) {
                    break;
                }
                flush();
                if (stopped) {
                    break;
                }
                if (info_due > now && !SleepUntil(t0 + info_due, stop)) {
                    stopped = true;
                    break;
                }
                send_device_info(frame->summary, j);
            }
            if (stopped) {
                break;
            }
            if (due > elapsed()) {
                flush();
                if (stopped || !SleepUntil(t0 + due, stop)) {
                    stopped = true;
                    break;
                }
            }
            if (j == 0) {
                frame_sent = elapsed();
            }
            const uint8_t* datagram = frame->bytes.data() + std::size_t{j} * wire::kMaxDatagram;
            batch.push_back(Outgoing{datagram, frame->lengths[j], false});
            if (batch.size() == kBatch) {
                flush();
            }
        }
        // A frame goes out whole before the next one is taken.
        if (!stopped) {
            flush();
        }
        if (stopped) {
            break;
        }
        r.frames.push_back(frame->summary);
        r.frame_sent_ns.push_back(frame_sent);
        r.corrupted.insert(r.corrupted.end(), frame->corrupted.begin(), frame->corrupted.end());
        producer.Release();
    }
    r.interrupted = stopped || Stopped(stop);
    r.seconds = static_cast<double>(last_sent) * 1e-9;

    if (!o.manifest.empty()) {
        const std::string json = StreamManifestJson(o, r);
        std::ofstream out(o.manifest, std::ios::binary | std::ios::trunc);
        out << json;
        out.close();
        if (!out) {
            throw std::runtime_error(o.manifest + ": cannot write manifest: " + devlib::ErrnoText(errno));
        }
    }
    return r;
}

std::string SummaryLine(const StreamResult& r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    return "frames " + std::to_string(r.frames.size()) + " datagrams " + std::to_string(r.point_datagrams) +
           " device_infos " + std::to_string(r.device_infos.size()) + " seconds " + seconds;
}

std::string StreamManifestJson(const StreamOptions& o, const StreamResult& r) {
    const SimConfig& c = o.sim;
    std::string j;
    j.reserve(512 + r.frames.size() * 220 + r.device_infos.size() * 260);
    j += "{\n  \"options\": {\n";
    j += "    \"pace\": \"" + std::string(PaceName(o.pace)) + "\",\n";
    j += "    \"frames\": " + std::to_string(o.frames) + ",\n";
    j += "    \"seconds\": " + JsonNumber(o.seconds) + ",\n";
    j += "    \"datagram_rate\": " + JsonNumber(o.datagram_rate) + ",\n";
    j += "    \"device_info_interval_ms\": " + std::to_string(o.device_info_interval_ms) + ",\n";
    AppendSensorOptions(j, c, o);
    j += "  },\n";
    j += "  \"datagrams_per_frame\": " + std::to_string(r.datagrams_per_frame) + ",\n";
    j += "  \"point_datagrams\": " + std::to_string(r.point_datagrams) + ",\n";
    j += "  \"device_info_datagrams\": " + std::to_string(r.device_infos.size()) + ",\n";
    j += "  \"seconds\": " + JsonNumber(r.seconds) + ",\n";
    j += "  \"interrupted\": " + std::string(r.interrupted ? "true" : "false") + ",\n";
    AppendFrames(j, r.frames, &r.frame_sent_ns);
    j += "  \"device_infos\": [";
    for (std::size_t i = 0; i < r.device_infos.size(); ++i) {
        const SentDeviceInfo& s = r.device_infos[i];
        const RawDeviceInfo& d = s.summary.info;
        j += i == 0 ? "\n" : ",\n";
        j += "    {\"sequence\": " + std::to_string(s.summary.sequence) +
             ", \"before_frame\": " + std::to_string(s.summary.before_frame) +
             ", \"before_packet\": " + std::to_string(s.before_packet) +
             ", \"sent_us\": " + std::to_string(s.sent_ns / 1000) + ", \"header\": " + std::to_string(d.header) +
             ", \"type\": " + std::to_string(d.type) + ", \"number\": " + std::to_string(d.number) +
             ", \"ps_version\": " + JsonString(d.ps_version) + ", \"pl_version\": " + JsonString(d.pl_version) +
             ", \"mode\": " + std::to_string(d.mode) + ", \"status\": " + std::to_string(d.status) + "}";
    }
    j += r.device_infos.empty() ? "],\n" : "\n  ],\n";
    AppendCorrupted(j, r.corrupted);
    j += "}\n";
    return j;
}

}  // namespace kalvix::sim
