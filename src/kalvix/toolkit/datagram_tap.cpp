#include "toolkit/datagram_tap.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "devicelib/base/text.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::toolkit {

namespace {

namespace wire = devlib::wire;
using devlib::SlotKind;

// Slots the writer thread takes before it hands them back and publishes
// its counters.
constexpr uint64_t kWriteBatch = 64;
// Written out at least this often while datagrams trickle in, so that the
// file on disk is never far behind.
constexpr std::chrono::milliseconds kIdleFlush{200};
// Once the time asked for has passed, the frame in progress ends the
// recording: with its last datagram, a datagram of another frame, or this
// long without a datagram.
constexpr int64_t kFrameSilenceNs = 100000000;
// A counter this far behind the frame in progress is a straggler of an
// earlier frame; further ahead than kMaxFrameJump, a counter that started
// again, not frames lost.
constexpr uint32_t kStragglerWindow = 256;
constexpr uint32_t kMaxFrameJump = 1000;
// What a thread that failed waits before it goes on.
constexpr std::chrono::milliseconds kFailureBackoff{100};

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint32_t AddressOf(const std::string& text, const char* what) {
    uint32_t address = 0;
    if (!devlib::ParseDottedIpv4(text, address)) {
        throw std::invalid_argument(std::string(what) + " \"" + devlib::Printable(text) +
                                    "\" is not a dotted IPv4 address");
    }
    return address;
}

const TapConfig& Validated(const TapConfig& config) {
    AddressOf(config.sensor_address, "sensor address");
    AddressOf(config.host_address, "host address");
    if (config.point_port == 0) {
        throw std::invalid_argument("a recording needs the sensor's point cloud port, got 0");
    }
    if (!(config.seconds >= 0.0) || !std::isfinite(config.seconds)) {
        throw std::invalid_argument("a recording's seconds must be 0 or more");
    }
    if (config.seconds == 0.0 && config.frames == 0) {
        throw std::invalid_argument("a recording needs a bound: seconds or frames");
    }
    return config;
}

// Starts a thread that leaves every signal to the process's other threads:
// the interpreter handles them on its main thread, and a stop comes from
// there.
template <typename Body>
std::thread QuietThread(Body&& body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        std::thread t(std::forward<Body>(body));
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

}  // namespace

DatagramTap::DatagramTap(const TapConfig& config)
    : config_(Validated(config)),
      sensor_(AddressOf(config_.sensor_address, "sensor address")),
      host_(AddressOf(config_.host_address, "host address")),
      ring_(config_.ring_slots),
      receiver_(ring_, sensor_, LidarType::Any, true, true, receive_counters_, nullptr, nullptr) {
    sockets_.push_back(
        devlib::BindReceiveSocket(config_.host_address, config_.point_port, config_.receive_buffer_bytes));
    if (config_.info_port != 0 && config_.info_port != config_.point_port) {
        sockets_.push_back(
            devlib::BindReceiveSocket(config_.host_address, config_.info_port, config_.receive_buffer_bytes));
    }
    receive_buffer_bytes_ = sockets_.front().receive_buffer_bytes;
    std::vector<int> fds;
    for (const devlib::ReceiveSocket& s : sockets_) {
        // Where the sockets take every local address, each datagram says
        // which one it was sent to.
        devlib::ReportArrival(s.fd.get(), host_ == 0);
        fds.push_back(s.fd.get());
    }
    stop_event_ = devlib::MakeStopEvent();
    receiver_.Prepare(fds);

    devlib::CaptureWriterOptions options;
    options.format = config_.format;
    options.nanosecond = config_.format == devlib::CaptureWriterOptions::Format::PcapNg;
    options.link = devlib::CaptureWriterOptions::Link::Ethernet;
    writer_ = std::make_unique<devlib::CaptureWriter>(config_.output, options);
    seen_.assign(65536 / 64, 0);
    // Before the receive thread can hand on a datagram.
    next_.assign(sockets_.size(), ring_.received.load());

    start_ = Clock::now();
    start_ns_ = SteadyNs();
    last_arrival_ns_ = start_ns_;
    wall_minus_steady_ns_ = WallNs() - start_ns_;
    try {
        receive_thread_ = QuietThread([this, fds] {
            const int buffer = receive_buffer_bytes_;
            while (!receive_stop_.load()) {
                try {
                    receiver_.Run(fds, stop_event_.get(), buffer, receive_stop_, writer_waiter_);
                    return;
                } catch (...) {
                    // Out of memory or the like: the ring holds what arrived; go on after a pause.
                    std::this_thread::sleep_for(kFailureBackoff);
                }
            }
        });
        writer_thread_ = QuietThread([this] { WriteLoop(); });
    } catch (...) {
        RaiseStop();
        if (receive_thread_.joinable()) {
            receive_thread_.join();
        }
        writer_.reset();
        ::unlink(config_.output.c_str());
        throw;
    }
}

DatagramTap::~DatagramTap() {
    try {
        Finish();
    } catch (...) {
        // A destructor cannot report; Finish() is there for callers who care.
    }
}

void DatagramTap::RaiseStop() {
    receive_stop_.store(true);
    devlib::SignalEvent(stop_event_.get());
}

void DatagramTap::Stop() {
    stop_requested_.store(true);
    writer_waiter_.NotifyAlways();
}

bool DatagramTap::Wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(done_mutex_);
    return done_.wait_for(lock, timeout, [this] { return finished_; });
}

TapCounters DatagramTap::Counters() const {
    TapCounters c;
    c.datagrams = datagrams_.load(std::memory_order_relaxed);
    c.bytes = bytes_.load(std::memory_order_relaxed);
    c.frames = frames_.load(std::memory_order_relaxed);
    c.gaps = gaps_.load(std::memory_order_relaxed);
    c.before_first_frame = before_first_.load(std::memory_order_relaxed);
    c.cut = cut_.load(std::memory_order_relaxed);
    c.other_senders = receive_counters_.foreign_senders.load(std::memory_order_relaxed);
    c.kernel_drops = receive_counters_.kernel_drops.load(std::memory_order_relaxed);
    c.ring_overflows = receive_counters_.ring_overflows.load(std::memory_order_relaxed);
    c.receive_buffer_bytes = receive_buffer_bytes_;
    c.end = static_cast<TapEnd>(end_.load());
    const int64_t ended = end_ns_.load();
    const int64_t now = ended != 0 ? ended : SteadyNs();
    c.seconds = static_cast<double>(now - start_ns_) * 1e-9;
    return c;
}

TapResult DatagramTap::Finish() {
    std::call_once(finish_once_, [this] {
        Stop();
        if (writer_thread_.joinable()) {
            writer_thread_.join();
        }
        result_.counters = Counters();
        std::lock_guard<std::mutex> lock(done_mutex_);
        result_.error = error_;
        result_.datagrams_in_file = in_file_;
    });
    return result_;
}

void DatagramTap::Publish() {
    datagrams_.store(datagrams_local_, std::memory_order_relaxed);
    bytes_.store(bytes_local_, std::memory_order_relaxed);
    frames_.store(frames_local_, std::memory_order_relaxed);
    gaps_.store(gaps_local_, std::memory_order_relaxed);
    before_first_.store(before_first_local_, std::memory_order_relaxed);
    cut_.store(cut_local_, std::memory_order_relaxed);
}

void DatagramTap::EndWith(TapEnd end) {
    if (ending_ == TapEnd::Running) {
        ending_ = end;
    }
}

// ---------------------------------------------------------------------------
// The writer thread.

int64_t DatagramTap::ArrivalOf(const devlib::SlotInfo& info) const {
    return info.arrived_ns > 0 ? info.arrived_ns : info.received_ns + wall_minus_steady_ns_;
}

bool DatagramTap::WriteNext(uint64_t available) {
    // The ring holds each turn of the receive thread as a run of the point
    // socket's datagrams and then a run of the other's, each in the order
    // they arrived: merged by their arrival times, they go into the file in
    // the order they arrived at the host. Each socket has a cursor at its
    // next datagram not yet written; slots before both are written.
    const std::size_t sockets = sockets_.size();
    std::size_t pick = sockets;
    int64_t earliest = 0;
    for (std::size_t k = 0; k < sockets; ++k) {
        uint64_t& c = next_[k];
        while (c < available && ring_.Info(c).socket != k) {
            ++c;
        }
        if (c < available) {
            const int64_t at = ArrivalOf(ring_.Info(c));
            if (pick == sockets || at < earliest) {
                pick = k;
                earliest = at;
            }
        }
    }
    if (pick == sockets) {
        return false;
    }
    Take(next_[pick]);
    ++next_[pick];
    return true;
}

uint64_t DatagramTap::Written() const {
    uint64_t first = next_[0];
    for (std::size_t k = 1; k < sockets_.size(); ++k) {
        first = std::min(first, next_[k]);
    }
    return first;
}

void DatagramTap::WriteLoop() {
    const bool timed = config_.seconds > 0.0;
    const Clock::time_point deadline =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.seconds));
    Clock::time_point last_flush = Clock::now();
    auto time_is_up = [&](Clock::time_point now) {
        if (!timed || closing_ || now < deadline) {
            return;
        }
        // The frame in progress, if any, ends the recording; else it ends now.
        closing_ = true;
        if (!frame_.open || frame_.last_seen) {
            EndWith(TapEnd::Seconds);
        }
    };
    try {
        while (ending_ == TapEnd::Running) {
            if (stop_requested_.load(std::memory_order_acquire)) {
                EndWith(TapEnd::Stopped);
                break;
            }
            const uint64_t available = ring_.received.load(std::memory_order_acquire);
            if (Written() == available) {
                ring_.released.store(available, std::memory_order_release);
                Publish();
                const Clock::time_point now = Clock::now();
                time_is_up(now);
                if (closing_ && SteadyNs() - last_arrival_ns_ >= kFrameSilenceNs) {
                    EndWith(TapEnd::Seconds);
                }
                if (ending_ != TapEnd::Running) {
                    break;
                }
                if (now - last_flush >= kIdleFlush) {
                    writer_->Flush();
                    last_flush = now;
                }
                Clock::time_point wake = last_flush + kIdleFlush;
                if (timed && !closing_) {
                    wake = std::min(wake, deadline);
                }
                if (closing_) {
                    wake = std::min(wake, now + std::chrono::nanoseconds(kFrameSilenceNs));
                }
                writer_waiter_.Wait(
                    [&] {
                        return stop_requested_.load() || ring_.received.load(std::memory_order_seq_cst) != available;
                    },
                    wake);
                continue;
            }
            for (uint64_t n = 0; n < kWriteBatch && ending_ == TapEnd::Running && WriteNext(available); ++n) {
            }
            ring_.released.store(Written(), std::memory_order_release);
            Publish();
            time_is_up(Clock::now());
        }
    } catch (const std::exception& e) {
        failure_ = e.what();
        ending_ = TapEnd::Failed;
    }
    RaiseStop();
    if (receive_thread_.joinable()) {
        receive_thread_.join();
    }
    // The ports are free again for whoever receives next, also while this
    // object lives on.
    for (devlib::ReceiveSocket& s : sockets_) {
        s.fd.Reset();
    }
    if (ending_ == TapEnd::Stopped) {
        // What was received before the stop is in the ring still: it is the recording's too.
        try {
            const uint64_t available = ring_.received.load(std::memory_order_acquire);
            while (ending_ == TapEnd::Stopped && WriteNext(available)) {
            }
        } catch (const std::exception& e) {
            failure_ = e.what();
            ending_ = TapEnd::Failed;
        }
    }
    if (frame_.open && frame_.distinct < frame_.max_index + 1) {
        // The last frame's holes; its end was not awaited.
        gaps_local_ += frame_.max_index + 1 - frame_.distinct;
    }
    try {
        writer_->Close();
    } catch (const std::exception& e) {
        if (failure_.empty()) {
            failure_ = e.what();
        }
        ending_ = TapEnd::Failed;
    }
    Publish();
    end_ns_.store(SteadyNs());
    end_.store(static_cast<int>(ending_));
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        finished_ = true;
        error_ = failure_;
        in_file_ = writer_->RecordsInFile();
    }
    done_.notify_all();
}

void DatagramTap::Take(uint64_t position) {
    const devlib::SlotInfo& info = ring_.Info(position);
    const uint8_t* data = ring_.Data(position);
    last_arrival_ns_ = info.received_ns;
    if (info.kind != SlotKind::Points) {
        // Device information, and whatever else the sensor sent, as it came.
        Write(info, data);
        return;
    }
    const wire::PacketHeader& h = info.header;
    if (!joined_) {
        // The frame in progress at the start is left out: a recording
        // begins with a whole frame.
        if ((skipping_ && h.frame == skipped_counter_) || (!skipping_ && h.packet_index != 0)) {
            skipping_ = true;
            skipped_counter_ = h.frame;
            ++before_first_local_;
            return;
        }
        joined_ = true;
    }
    if (!frame_.open || h.frame != frame_.counter) {
        const uint32_t ahead = h.frame - frame_.counter;
        if (frame_.open && ahead > 0U - kStragglerWindow) {
            Write(info, data);  // late, as it came; its frame was counted when it ended
            return;
        }
        if (frame_.open && (closing_ || (config_.frames != 0 && frames_local_ >= config_.frames))) {
            EndWith(closing_ ? TapEnd::Seconds : TapEnd::Frames);  // the next frame is not the recording's
            return;
        }
        if (frame_.open) {
            CloseFrame();
            if (ahead > 1 && ahead <= kMaxFrameJump) {
                gaps_local_ += uint64_t{ahead - 1} * frame_length_;  // whole frames that never came
            }
        }
        std::fill(seen_.begin(), seen_.begin() + frame_.max_index / 64 + 1, 0);
        frame_ = FrameState{};
        frame_.open = true;
        frame_.counter = h.frame;
        ++frames_local_;
    }
    uint64_t& word = seen_[h.packet_index / 64];
    const uint64_t bit = uint64_t{1} << (h.packet_index % 64);
    if ((word & bit) == 0) {
        word |= bit;
        ++frame_.distinct;
    }
    frame_.max_index = std::max<uint32_t>(frame_.max_index, h.packet_index);
    const bool last = (h.flags & wire::kFlagLastPacket) != 0;
    if (last) {
        frame_.last_seen = true;
        frame_.last_index = h.packet_index;
        frame_length_ = uint32_t{h.packet_index} + 1;
    }
    Write(info, data);
    if (last && (closing_ || (config_.frames != 0 && frames_local_ >= config_.frames))) {
        EndWith(closing_ ? TapEnd::Seconds : TapEnd::Frames);
    }
}

void DatagramTap::CloseFrame() {
    // Missing: up to its last datagram, or, where that never came, the
    // length of the frames before it.
    const uint32_t expected = frame_.last_seen ? frame_.last_index + 1 : std::max(frame_length_, frame_.max_index + 1);
    if (expected > frame_.distinct) {
        gaps_local_ += expected - frame_.distinct;
    }
}

void DatagramTap::Write(const devlib::SlotInfo& info, const uint8_t* data) {
    const int64_t arrived = ArrivalOf(info);
    const uint16_t port = info.socket == 0 ? config_.point_port : config_.info_port;
    const devlib::UdpEndpoints endpoints{sensor_, info.destination != 0 ? info.destination : host_, info.source_port,
                                         port};
    const std::size_t length = std::max<std::size_t>(info.wire_length, info.length);
    writer_->WriteUdp(static_cast<uint64_t>(std::max<int64_t>(arrived, 0)), endpoints, data, info.length, length);
    ++datagrams_local_;
    bytes_local_ += length;
    if (length > info.length) {
        ++cut_local_;
    }
}

}  // namespace kalvix::toolkit
