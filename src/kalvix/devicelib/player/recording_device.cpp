#include "devicelib/player/recording_device.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace kalvix::devlib {

namespace {

// Records read between two looks at the control requests: small enough that
// Stop and Seek are seen within microseconds, large enough to cost nothing.
constexpr int kRecordsPerTurn = 256;
constexpr std::size_t kSpareClouds = 4;

int ClampToInt(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, 0, std::numeric_limits<int>::max()));
}

}  // namespace

RecordingDevice::RecordingDevice(const std::string& path, const SourceFilter& filter, ILidarObserver* observer)
    : DeviceCore(observer, filter.model, 0),
      path_(path),
      filter_(filter),
      reader_(path),
      assembler_([this](const RawPointCloud& cloud, bool complete) { OnAssembled(cloud, complete); }) {
    assembler_.SetSettings(SettingsSnapshot());
}

RecordingDevice::~RecordingDevice() { Shutdown(); }

// ---------------------------------------------------------------------------
// Control, on any thread.

void RecordingDevice::RequestRestartAtEnd(bool deliver) {
    // Once the end was reported, a Start plays the recording again, unless
    // a seek waits, which then applies.
    if (at_end_ && !seek_pending_) {
        restart_requested_ = true;
        playing_ = deliver;
        reanchor_ = true;
    }
}

bool RecordingDevice::StartFromCallback(bool deliver) {
    // The thread is alive and simply goes on, even if a callback asked it to
    // stop; a stop from another thread, which is joining it, wins.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_requested_ && stop_external_) {
        return false;
    }
    stop_requested_ = false;
    cancel_.store(false);
    RequestRestartAtEnd(deliver);
    wake_.notify_all();
    return true;
}

bool RecordingDevice::StartWhileRunning(bool deliver) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!restart_requested_) {
        RequestRestartAtEnd(deliver);
        wake_.notify_all();
    }
    return true;
}

bool RecordingDevice::PrepareStart(bool deliver) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = false;
    stop_external_ = false;
    cancel_.store(false);
    RequestRestartAtEnd(deliver);
    playing_ = deliver;
    reanchor_ = true;
    return true;
}

void RecordingDevice::AbandonStart(const std::string& /*why*/) {}

void RecordingDevice::RequestStop(bool external) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
        stop_external_ = stop_external_ || external;
        cancel_.store(true);
    }
    wake_.notify_all();
}

void RecordingDevice::SetPlaying(bool playing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (playing && !playing_) {
            reanchor_ = true;
        }
        playing_ = playing;
    }
    wake_.notify_all();
}

void RecordingDevice::Seek(int frameIndex) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seek_pending_ = true;
        seek_target_ = frameIndex;
        restart_requested_ = false;
        int64_t shown = std::max(frameIndex, 0);
        if (have_index_) {
            shown = std::min<int64_t>(shown, static_cast<int64_t>(index_.size()));
        }
        current_frame_.store(shown);
    }
    wake_.notify_all();
}

void RecordingDevice::PlayRateChanged() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reanchor_ = true;
    }
    wake_.notify_all();
}

bool RecordingDevice::IsPlaying() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running() && playing_;
}

int RecordingDevice::QueryCurrentFrame() const { return ClampToInt(current_frame_.load()); }

RecordingDevice::IndexBuild RecordingDevice::BuildIndex(const std::atomic<bool>* cancel, std::string& error) {
    std::vector<FrameIndexEntry> entries;
    try {
        if (!BuildFrameIndex(path_, filter_, cancel, entries)) {
            return IndexBuild::Cancelled;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return IndexBuild::Failed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = std::move(entries);
    have_index_ = true;
    return IndexBuild::Built;
}

bool RecordingDevice::ParsePcap() {
    std::string error;
    if (BuildIndex(nullptr, error) != IndexBuild::Built || QueryTotalFrames() == 0) {
        return false;
    }
    Notify(kNotifyFrameCountReady);
    return true;
}

int RecordingDevice::QueryTotalFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ClampToInt(static_cast<int64_t>(std::min<std::size_t>(index_.size(), std::numeric_limits<int>::max())));
}

// ---------------------------------------------------------------------------
// Player thread.

void RecordingDevice::Run() {
    for (;;) {
        std::string failure;
        try {
            Loop();
            break;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        // A read, seek or callback failed: what was in progress is dropped and
        // the end is reported, so a consumer waiting for it is not left hanging.
        outgoing_.clear();
        open_frames_.clear();
        assembler_.Reset();
        tracker_.Reset();
        if (phase_ != Phase::AtEnd) {
            end_ = EndReport{kExceptionSourceError, path_ + ": playback failed: " + failure};
            phase_ = Phase::EndPending;
        }
    }
}

bool RecordingDevice::WakeRequested() const { return stop_requested_ || seek_pending_ || restart_requested_; }

void RecordingDevice::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stop_requested_) {
            return;
        }
        if (seek_pending_) {
            const int64_t target = seek_target_;
            seek_pending_ = false;
            restart_requested_ = false;
            lock.unlock();
            const bool applied = ApplySeek(target);
            lock.lock();
            if (!applied && !seek_pending_) {
                // Interrupted by Stop: the seek applies at the next Start.
                seek_pending_ = true;
                seek_target_ = target;
            }
            continue;
        }
        if (restart_requested_) {
            restart_requested_ = false;
            lock.unlock();
            Restart();
            lock.lock();
            continue;
        }
        if (!playing_) {
            wake_.wait(lock, [this] { return WakeRequested() || playing_; });
            continue;
        }
        if (reanchor_) {
            reanchor_ = false;
            pacer_.Reanchor();
            for (Outgoing& item : outgoing_) {
                item.scheduled = false;
            }
        }
        if (!outgoing_.empty()) {
            Outgoing& head = outgoing_.front();
            if (head.is_frame) {
                const Clock::time_point now = Clock::now();
                if (!head.scheduled) {
                    head.due = pacer_.Schedule(head.time_ns, play_rate(), now);
                    head.scheduled = true;
                }
                if (now < head.due) {
                    const Clock::time_point due = head.due;
                    wake_.wait_until(lock, due, [this] { return WakeRequested() || !playing_ || reanchor_; });
                    continue;
                }
                // Decided under the same lock that Seek takes: a frame of
                // before a seek request is never handed out after it.
                current_frame_.store(head.frame_index + 1);
            }
            lock.unlock();
            Deliver(head);
            if (head.is_frame && spare_clouds_.size() < kSpareClouds) {
                spare_clouds_.push_back(std::move(head.cloud));
            }
            outgoing_.pop_front();
            lock.lock();
            continue;
        }
        if (phase_ == Phase::EndPending) {
            phase_ = Phase::AtEnd;
            at_end_ = true;
            lock.unlock();
            DeliverEnd();
            lock.lock();
            continue;
        }
        if (phase_ == Phase::AtEnd) {
            wake_.wait(lock, [this] { return WakeRequested(); });
            continue;
        }
        lock.unlock();
        ReadSome();
        lock.lock();
    }
}

void RecordingDevice::ReadSome() {
    CaptureRecord record;
    for (int n = 0; n < kRecordsPerTurn && outgoing_.empty(); ++n) {
        RefreshSettings(assembler_);
        const bool got = reader_.Next(record);
        const uint64_t bad = reader_.counters().bad_records;
        if (bad != seen_bad_records_) {
            UpdateStats([&](DeviceStatistics& s) { s.capture_errors += bad - seen_bad_records_; });
            seen_bad_records_ = bad;
        }
        if (!got) {
            Finish();
            return;
        }
        ProcessRecord(record);
    }
}

void RecordingDevice::ProcessRecord(const CaptureRecord& record) {
    time_ns_ = RecordTime(record, time_ns_);
    UdpDatagram udp;
    wire::PacketHeader header;
    const Verdict verdict = Classify(filter_, record, udp, header);
    if (verdict == Verdict::Points) {
        // The tracker decides lateness and boundaries as the index did, so
        // the assembler only ever sees datagrams that the index counted.
        const FrameTracker::Step step = tracker_.Add(header);
        if (step.late) {
            UpdateStats([](DeviceStatistics& s) {
                ++s.packets_seen;
                ++s.skipped_late;
            });
            return;
        }
        if (step.started) {
            open_frames_.push_back(OpenFrame{next_frame_index_++, time_ns_});
        }
        const FrameAssembler::Result result = assembler_.Add(header, udp.payload);
        UpdateStats([&](DeviceStatistics& s) {
            ++s.packets_seen;
            if (result == FrameAssembler::Result::Accepted) {
                ++s.packets_accepted;
            } else if (result == FrameAssembler::Result::Late) {
                ++s.skipped_late;
            } else {
                ++s.skipped_bad_datagram;
            }
        });
        return;
    }
    if (verdict == Verdict::DeviceInfo) {
        Outgoing item;
        item.is_frame = false;
        const bool ok = wire::DecodeDeviceInfo(udp.payload, udp.length, header, item.info) == wire::DecodeStatus::Ok;
        UpdateStats([&](DeviceStatistics& s) {
            ++s.packets_seen;
            if (ok) {
                ++s.packets_accepted;
            } else {
                ++s.skipped_bad_datagram;
            }
        });
        if (ok) {
            outgoing_.push_back(std::move(item));
        }
        return;
    }
    UpdateStats([&](DeviceStatistics& s) {
        ++s.packets_seen;
        CountSkip(verdict, s);
    });
}

void RecordingDevice::OnAssembled(const RawPointCloud& cloud, bool complete) {
    OpenFrame frame{next_frame_index_, time_ns_};
    if (!open_frames_.empty()) {
        frame = open_frames_.front();
        open_frames_.pop_front();
    }
    Outgoing item;
    item.is_frame = true;
    if (!spare_clouds_.empty()) {
        item.cloud = std::move(spare_clouds_.back());
        spare_clouds_.pop_back();
    }
    // Copied into the spare's capacity, by the algorithm if one is set.
    if (!ApplyAlgo(cloud, item.cloud)) {
        item.cloud = cloud;
    }
    item.frame_index = frame.frame_index;
    item.time_ns = frame.time_ns;
    item.complete = complete;
    outgoing_.push_back(std::move(item));
}

void RecordingDevice::Finish() {
    assembler_.Flush();
    tracker_.Flush();
    open_frames_.clear();
    end_ = EndReport{};
    const CaptureEnd end = reader_.end();
    if (end == CaptureEnd::Truncated || end == CaptureEnd::Malformed) {
        end_.code = kExceptionTruncated;
        end_.message = path_ + ": " + reader_.end_message() + "; the rest of the file was skipped";
        UpdateStats([](DeviceStatistics& s) { ++s.capture_errors; });
    }
    phase_ = Phase::EndPending;
}

void RecordingDevice::Deliver(Outgoing& item) {
    if (item.is_frame) {
        UpdateStats([&](DeviceStatistics& s) {
            ++s.frames_delivered;
            if (!item.complete) {
                ++s.frames_incomplete;
            }
        });
        DeliverFrame(item.cloud);
    } else {
        UpdateStats([](DeviceStatistics& s) { ++s.device_infos_delivered; });
        DeliverDeviceInfo(item.info);
    }
}

void RecordingDevice::DeliverEnd() {
    const EndReport report = std::move(end_);
    end_ = EndReport{};
    if (report.code != 0) {
        RawExceptionInfo info;
        info.level = report.code == kExceptionTruncated ? 1 : 2;
        info.code = report.code;
        info.message = report.message;
        DeliverException(info);
    }
    RawExceptionInfo end;
    end.level = 0;
    end.code = kExceptionEndOfRecording;
    end.message = path_ + ": end of recording";
    DeliverException(end);
    DeliverStatistics();
}

void RecordingDevice::ResetPosition() {
    while (!outgoing_.empty()) {
        if (outgoing_.front().is_frame && spare_clouds_.size() < kSpareClouds) {
            spare_clouds_.push_back(std::move(outgoing_.front().cloud));
        }
        outgoing_.pop_front();
    }
    open_frames_.clear();
    assembler_.Reset();
    tracker_.Reset();
    pacer_.Reanchor();
    end_ = EndReport{};
}

void RecordingDevice::Restart() {
    ResetPosition();
    reader_.Rewind();
    next_frame_index_ = 0;
    time_ns_ = 0;
    phase_ = Phase::Reading;
    std::lock_guard<std::mutex> lock(mutex_);
    at_end_ = false;
    if (!seek_pending_) {
        current_frame_.store(0);
    }
}

bool RecordingDevice::ApplySeek(int64_t target) {
    bool have_index = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        have_index = have_index_;
    }
    std::string error;
    if (!have_index) {
        switch (BuildIndex(&cancel_, error)) {
            case IndexBuild::Cancelled:
                return false;
            case IndexBuild::Built:
                if (QueryTotalFrames() > 0) {
                    Notify(kNotifyFrameCountReady);
                }
                break;
            case IndexBuild::Failed:
                break;
        }
    }
    FrameIndexEntry entry;
    int64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        total = static_cast<int64_t>(index_.size());
        target = std::max<int64_t>(target, 0);
        if (target < total) {
            entry = index_[static_cast<std::size_t>(target)];
        }
    }
    ResetPosition();
    if (!error.empty()) {
        end_ = EndReport{kExceptionSourceError, error};
        phase_ = Phase::EndPending;
    } else if (target >= total) {
        phase_ = Phase::EndPending;
    } else {
        try {
            reader_.SeekTo(entry.position);
            tracker_.Restore(entry.before);
            next_frame_index_ = target;
            time_ns_ = entry.time_ns;
            phase_ = Phase::Reading;
        } catch (const CaptureError& e) {
            end_ = EndReport{kExceptionSourceError, e.what()};
            phase_ = Phase::EndPending;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    at_end_ = false;
    if (!seek_pending_) {
        current_frame_.store(std::min(target, total));
    }
    return true;
}

}  // namespace kalvix::devlib
