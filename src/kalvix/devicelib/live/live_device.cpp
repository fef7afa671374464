#include "devicelib/live/live_device.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "devicelib/base/text.h"
#include "devicelib/core/test_hook.h"

namespace kalvix::devlib {

namespace {

// Slots the decode thread works through before it hands them back and
// publishes its counters: a stop is seen within microseconds.
constexpr uint64_t kDecodeBatch = 64;

// Losses and counters go to the observer at most this often.
constexpr std::chrono::seconds kReportInterval{1};

// How long a thread that failed waits before it goes on, so that a failure
// that repeats costs neither the processor nor a flood of reports.
constexpr std::chrono::milliseconds kFailureBackoff{100};

// Both addresses checked first: every message after quotes them as they are.
const LiveConfig& Validated(const LiveConfig& config) {
    uint32_t ignored = 0;
    if (!ParseDottedIpv4(config.sensor_address, ignored)) {
        throw std::invalid_argument("sensor address \"" + Printable(config.sensor_address) +
                                    "\" is not a dotted IPv4 address");
    }
    if (!ParseDottedIpv4(config.host_address, ignored)) {
        throw std::invalid_argument(config.sensor_address + ": host address \"" + Printable(config.host_address) +
                                    "\" is not a dotted IPv4 address to receive the live sensor on");
    }
    if (config.point_port == 0) {
        throw std::invalid_argument(config.sensor_address + ": a live sensor needs a point cloud port, got 0");
    }
    return config;
}

uint32_t SensorAddressOf(const LiveConfig& config) {
    uint32_t address = 0;
    ParseDottedIpv4(config.sensor_address, address);  // checked by Validated
    return address;
}

StageWaiter::Clock::time_point FromSteadyNs(int64_t ns) {
    return StageWaiter::Clock::time_point(
        std::chrono::duration_cast<StageWaiter::Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

LiveDevice::LiveDevice(const LiveConfig& config, ILidarObserver* observer)
    : DeviceCore(observer, config.model, kDefaultFrameTimeoutMs),
      config_(Validated(config)),
      sensor_address_(SensorAddressOf(config_)),
      ring_(config_.ring_slots),
      receiver_(
          ring_, sensor_address_, config_.model, config_.batched_receive, config_.coalesced_receive, receive_counters_,
          [this](const std::string& message) {
              {
                  std::lock_guard<std::mutex> lock(problem_mutex_);
                  receive_problem_ = message;
              }
              have_receive_problem_.store(true);
              decode_waiter_.NotifyAlways();
          },
          this),
      assembler_([this](RawPointCloud& cloud, bool complete) { OnAssembled(cloud, complete); }) {
    assembler_.SetSettings(SettingsSnapshot());
    BindSockets();
}

LiveDevice::~LiveDevice() { Shutdown(); }

void LiveDevice::BindSockets() {
    sockets_ = AcquireSockets(&observer(), config_.host_address, config_.point_port, config_.info_port,
                              config_.receive_buffer_bytes);
    receive_buffer_bytes_.store(sockets_->receive_buffer_bytes);
}

void LiveDevice::CloseSockets() { sockets_.reset(); }

void LiveDevice::RaiseStop() {
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        SignalEvent(stop_event_.get());
    }
    decode_waiter_.NotifyAlways();
}

// ---------------------------------------------------------------------------
// Control, on any thread.

bool LiveDevice::StartFromCallback(bool /*deliver*/) {
    // The threads are running, unless a callback asked them to stop; they
    // cannot be restarted from inside.
    return running() && !stop_.load();
}

bool LiveDevice::StartWhileRunning(bool /*deliver*/) { return true; }

bool LiveDevice::PrepareStart(bool deliver) {
    try {
        if (!sockets_) {
            BindSockets();
        }
        UniqueFd event = MakeStopEvent();
        std::lock_guard<std::mutex> lock(event_mutex_);
        stop_event_ = std::move(event);
    } catch (const std::exception& e) {
        CloseSockets();
        ReportException(2, kExceptionSourceError, e.what());
        return false;
    }

    // Datagrams left in the ring by the previous start are from before the
    // stop and go unseen; the frame in progress then is forgotten too.
    const uint64_t at = ring_.received.load();
    ring_.released.store(at);
    position_ = at;
    assembler_.Reset();
    last_points_ns_ = 0;
    stop_.store(false);
    playing_.store(deliver);

    std::vector<int> sockets{sockets_->point.get()};
    if (sockets_->info) {
        sockets.push_back(sockets_->info.get());
    }
    const int stop_event = stop_event_.get();
    try {
        receiver_.Prepare(sockets);
        receive_thread_ = std::thread([this, sockets, stop_event, buffer = receive_buffer_bytes_.load()] {
            Guarded("receive", [&] { receiver_.Run(sockets, stop_event, buffer, stop_, decode_waiter_); });
        });
    } catch (const std::exception& e) {  // no thread, or no memory for the receive buffers
        AbandonStart(e.what());
        return false;
    }
    return true;
}

void LiveDevice::AbandonStart(const std::string& why) {
    RaiseStop();
    JoinStages();
    Joined();
    CloseSockets();
    ReportException(2, kExceptionSourceError, config_.sensor_address + ": cannot start the receive threads: " + why);
}

void LiveDevice::RequestStop(bool /*external*/) { RaiseStop(); }

void LiveDevice::Joined() {
    std::lock_guard<std::mutex> lock(event_mutex_);
    stop_event_.Reset();
}

void LiveDevice::Stopped() { CloseSockets(); }

void LiveDevice::SetPlaying(bool playing) { playing_.store(playing); }

bool LiveDevice::IsPlaying() const { return running() && playing_.load(); }

void LiveDevice::Seek(int /*frameIndex*/) {}

int LiveDevice::QueryCurrentFrame() const {
    return static_cast<int>(std::min<int64_t>(frames_delivered_.load(), std::numeric_limits<int>::max()));
}

void LiveDevice::AddSourceCounters(DeviceStatistics& s) const {
    // Read after the decode thread's counters, so that packets_seen never
    // falls behind what they account for.
    s.ring_overflows = receive_counters_.ring_overflows.load(std::memory_order_relaxed);
    s.packets_seen += s.ring_overflows;
    s.kernel_drops = receive_counters_.kernel_drops.load(std::memory_order_relaxed);
    const uint64_t foreign = receive_counters_.foreign_senders.load(std::memory_order_relaxed);
    s.skipped_address += foreign;
    s.packets_seen += foreign;
    s.receive_buffer_bytes = static_cast<uint64_t>(std::max(receive_buffer_bytes_.load(), 0));
}

// ---------------------------------------------------------------------------
// Decode thread: frames, device information and every callback.

void LiveDevice::JoinStages() {
    if (receive_thread_.joinable()) {
        receive_thread_.join();
    }
}

template <typename Body>
void LiveDevice::Guarded(const char* thread, Body&& body) noexcept {
    while (!stop_.load()) {
        try {
            body();
            return;
        } catch (const std::exception& e) {
            NoteThreadFailure(thread, e.what());
        } catch (...) {
            NoteThreadFailure(thread, "unknown error");
        }
        for (auto waited = std::chrono::milliseconds(0); waited < kFailureBackoff && !stop_.load();
             waited += std::chrono::milliseconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void LiveDevice::NoteThreadFailure(const char* thread, const char* what) noexcept {
    try {
        std::string text = ThreadFailureText(thread, what);
        std::lock_guard<std::mutex> lock(problem_mutex_);
        thread_failure_ = std::move(text);
    } catch (...) {
        // Without its text, the failure is still reported.
    }
    have_thread_failure_.store(true);
    try {
        decode_waiter_.NotifyAlways();
    } catch (...) {
        // The decode thread sees the failure at its next turn.
    }
}

void LiveDevice::Run() {
    Guarded("decode", [this] { DecodeLoop(); });
    RaiseStop();
    JoinStages();
    try {
        PublishStats(local_);
    } catch (...) {
        // The counters stay as last published.
    }
    CloseSockets();
}

void LiveDevice::DecodeLoop() {
    next_report_ = Clock::now() + kReportInterval;
    while (!stop_.load(std::memory_order_acquire)) {
        ReachHookPoint(HookPoint::DecodeTurn, this);
        const uint64_t available = ring_.received.load(std::memory_order_acquire);
        if (position_ == available) {
            ring_.released.store(position_, std::memory_order_release);
            PublishStats(local_);
            const Clock::time_point now = Clock::now();
            ReportProblems(now);
            Clock::time_point deadline = Clock::time_point::max();
            const int timeout_ms = QueryFrameTimeout();
            if (assembler_.has_pending() && timeout_ms > 0) {
                const Clock::time_point due = FromSteadyNs(last_points_ns_) + std::chrono::milliseconds(timeout_ms);
                if (now >= due) {
                    try {
                        assembler_.Flush();
                    } catch (const std::exception& e) {
                        ReportException(2, kExceptionSourceError,
                                        config_.sensor_address + ": a callback failed: " + e.what());
                    }
                    continue;
                }
                deadline = due;
            }
            const DeviceStatistics merged = QueryStatistics();
            if (merged.packets_seen != reported_stats_.packets_seen ||
                merged.kernel_drops != reported_stats_.kernel_drops) {
                deadline = std::min(deadline, next_report_);
            }
            decode_waiter_.Wait(
                [&] {
                    return stop_.load() || have_receive_problem_.load() || have_thread_failure_.load() ||
                           ring_.received.load(std::memory_order_seq_cst) != position_;
                },
                deadline);
            continue;
        }
        const uint64_t end = std::min(available, position_ + kDecodeBatch);
        while (position_ < end && !stop_.load(std::memory_order_relaxed)) {
            if (position_ + 1 < available) {
                PrefetchSlot(position_ + 1);
            }
            try {
                Handle(position_);
            } catch (const std::exception& e) {
                // What the assembler handed out stays handed out; the
                // datagram that was in progress is lost, and reception goes on.
                ReportException(2, kExceptionSourceError, config_.sensor_address + ": a callback failed: " + e.what());
            }
            ++position_;
        }
        ring_.released.store(position_, std::memory_order_release);
        PublishStats(local_);
        ReportProblems(Clock::now());
    }
}

void LiveDevice::PrefetchSlot(uint64_t position) {
    // The receive thread wrote the slot on another processor: its lines are
    // fetched while the slot before it is converted, not one by one as the
    // conversion reaches them.
    const uint8_t* data = ring_.Data(position);
    const std::size_t length = ring_.Info(position).length;
    for (std::size_t offset = 0; offset < length; offset += 64) {
        __builtin_prefetch(data + offset);
    }
}

void LiveDevice::Handle(uint64_t position) {
    const SlotInfo& info = ring_.Info(position);
    // Each datagram is counted as seen together with what became of it, so
    // that every published snapshot adds up, also one taken inside a
    // callback that this datagram set off.
    auto count = [this](uint64_t DeviceStatistics::*outcome) {
        ++local_.packets_seen;
        ++(local_.*outcome);
    };
    switch (info.kind) {
        case SlotKind::Truncated:
            count(&DeviceStatistics::datagrams_truncated);
            return;
        case SlotKind::Datagram:  // not checked: cannot happen, never trusted
        case SlotKind::BadDatagram:
            count(&DeviceStatistics::skipped_bad_datagram);
            return;
        case SlotKind::BadCrc:
            count(&DeviceStatistics::skipped_crc);
            return;
        case SlotKind::Points: {
            RefreshSettings(assembler_);
            const int timeout_ms = QueryFrameTimeout();
            if (timeout_ms > 0 && assembler_.has_pending() &&
                info.received_ns - last_points_ns_ > int64_t{timeout_ms} * 1000000) {
                assembler_.Flush();  // its datagrams stopped for longer than the frame timeout
            }
            switch (assembler_.Add(info.header, ring_.Data(position))) {
                case FrameAssembler::Result::Accepted:
                    count(&DeviceStatistics::packets_accepted);
                    last_points_ns_ = info.received_ns;
                    break;
                case FrameAssembler::Result::Late:
                    count(&DeviceStatistics::skipped_late);
                    break;
                case FrameAssembler::Result::BeyondFrameBound:
                    count(&DeviceStatistics::skipped_frame_bound);
                    break;
                case FrameAssembler::Result::WrongModel:
                    count(&DeviceStatistics::skipped_bad_datagram);
                    break;
            }
            return;
        }
        case SlotKind::DeviceInfo: {
            RawDeviceInfo record;
            if (wire::DecodeDeviceInfo(ring_.Data(position), info.length, info.header, record) !=
                wire::DecodeStatus::Ok) {
                count(&DeviceStatistics::skipped_bad_datagram);
                return;
            }
            count(&DeviceStatistics::packets_accepted);
            if (!playing_.load() || stop_.load()) {
                return;
            }
            ++local_.device_infos_delivered;
            PublishStats(local_);
            DeliverDeviceInfo(record);
            return;
        }
    }
}

void LiveDevice::OnAssembled(RawPointCloud& cloud, bool complete) {
    // Every slot before the one in progress is done with.
    ring_.released.store(position_, std::memory_order_release);
    if (stop_.load()) {
        return;
    }
    if (!playing_.load()) {
        ++local_.frames_withheld;
        return;
    }
    ++local_.frames_delivered;
    if (!complete) {
        ++local_.frames_incomplete;
    }
    frames_delivered_.fetch_add(1);
    // processed_ reuses the capacity of the previous frame.
    const bool processed = ApplyAlgo(cloud, processed_);
    PublishStats(local_);
    DeliverFrame(processed ? processed_ : cloud, 0);  // a live device cannot seek
}

void LiveDevice::ReportProblems(Clock::time_point now) {
    if (have_receive_problem_.exchange(false)) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(problem_mutex_);
            message = std::move(receive_problem_);
        }
        ReportException(2, kExceptionSourceError,
                        config_.host_address + ":" + std::to_string(config_.point_port) + ": " + message);
    }
    if (have_thread_failure_.exchange(false)) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(problem_mutex_);
            message = std::move(thread_failure_);
        }
        ReportException(2, kExceptionThreadFailure, config_.sensor_address + ": " + message);
    }
    if (now < next_report_) {
        return;
    }
    next_report_ = now + kReportInterval;
    const DeviceStatistics s = QueryStatistics();
    const uint64_t losses = s.ring_overflows + s.kernel_drops;
    if (losses != reported_losses_) {
        ReportException(1, kExceptionDataDropped,
                        config_.sensor_address + ": " + std::to_string(losses - reported_losses_) +
                            " datagrams lost (" + std::to_string(s.ring_overflows) +
                            " in all while the device's ring was full, " + std::to_string(s.kernel_drops) +
                            " in all in the kernel's receive buffer)");
        reported_losses_ = losses;
    }
    if (s.packets_seen != reported_stats_.packets_seen || s.kernel_drops != reported_stats_.kernel_drops) {
        reported_stats_ = s;
        if (!stop_.load()) {
            try {
                observer().OnStatistics(this, s);
            } catch (...) {
                // The observer's failure to take a report changes nothing here.
            }
        }
    }
}

void LiveDevice::ReportException(uint32_t level, int32_t code, const std::string& message) {
    // Once stopping, the decode thread reports nothing more.
    if (stop_.load() && OnWorkerThread()) {
        return;
    }
    Report(level, code, message);
}

}  // namespace kalvix::devlib
