#include "devicelib/player/recording_device.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "devicelib/base/text.h"
#include "devicelib/core/test_hook.h"

namespace kalvix::devlib {

namespace {

// Records read between two looks at the control requests: small enough that
// Stop and Seek are seen within microseconds, large enough to cost nothing.
constexpr int kRecordsPerTurn = 256;
// Frames decoded or being decoded ahead of delivery hold at most about this
// much, yet always two (the one handed out counts until its callback has
// returned, so the next is decoded meanwhile, however large): frames decoded
// faster than they are consumed stay within a bounded memory. Three frames
// of 262,144 points fit: two decoded at once keep up with the delivery of
// frames that size, one does not.
constexpr std::size_t kAheadBytes = std::size_t{96} << 20;
constexpr int kMaxDecodeWorkers = 16;

int ClampToInt(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, 0, std::numeric_limits<int>::max()));
}

}  // namespace

RecordingDevice::RecordingDevice(const std::string& path, const SourceFilter& filter, ILidarObserver* observer,
                                 int decode_workers)
    : DeviceCore(observer, filter.model, 0),
      path_(path),
      shown_path_(Printable(path)),
      filter_(filter),
      reader_(path),
      decode_workers_(std::clamp(decode_workers, 0, kMaxDecodeWorkers)) {}

int RecordingDevice::DefaultDecodeWorkers() {
    // Read once: the environment is not written while devices are made.
    static const int workers = [] {
        if (const char* text = std::getenv("KALVIX_DECODE_WORKERS")) {  // NOLINT(concurrency-mt-unsafe)
            try {
                return std::clamp(std::stoi(text), 0, kMaxDecodeWorkers);
            } catch (const std::exception&) {
                // Not a number: the default below.
            }
        }
        // The player thread and the consumer take a core each; the workers
        // share what is left, and on 2 cores one worker still overlaps the
        // decoding of a frame with the delivery of the one before.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        int count = 2;
        if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
            count = CPU_COUNT(&cpus);
        }
        return std::clamp(count - 1, 0, 3);
    }();
    return workers;
}

RecordingDevice::~RecordingDevice() {
    Shutdown();
    // Workers that hold decoded frames wait for their turn: let them go, so
    // that the pool can end.
    for (Outgoing& item : outgoing_) {
        if (item.pending != nullptr) {
            item.pending->Drop();
        }
    }
}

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
    // Nothing the player waits for changes when the state is already the
    // one asked for. A consumer that finds its queue empty resumes on every
    // poll: neither the player's lock nor a wake-up for each of them. (The
    // call then takes effect at that look, before any later change.)
    if (playing_.load() == playing) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (playing == playing_) {
            return;
        }
        if (playing) {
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
        ++epoch_;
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

void RecordingDevice::Decode(FrameJob& job) {
    ReachHookPoint(HookPoint::Decoding, this);
    // A worker that delivers its frames decodes into storage of its own,
    // which it uses again only after delivering; frames the player takes
    // stay in their jobs' storage, as several may wait to be handed out.
    const std::size_t worker = JobPool::CurrentWorker();
    job.Decode(job.settings, worker < decoders_.size() && DeliversOnWorkers() ? *decoders_[worker] : job.own_decoder());
}

void RecordingDevice::Run() {
    if (!pool_) {
        auto work = [this](std::unique_ptr<FrameJob>& job) {
            if (!DeliversOnWorkers()) {
                Decode(*job);
                return;  // the player takes it and delivers it
            }
            // The worker delivers the frame it decoded, once the player says
            // it is due: its deep copy reads records still in this
            // processor's caches, not ones another processor wrote.
            try {
                Decode(*job);
            } catch (...) {
                // The player takes the failure in the frame's turn.
                job->MarkDecoded();
                WakePlayer();
                throw;
            }
            job->MarkDecoded();
            WakePlayer();
            uint32_t epoch = 0;
            if (job->AwaitGo(epoch)) {
                const ActingWorker acting(this);
                DeliverJob(*job, epoch);
            }
        };
        auto done = [this] { WakePlayer(); };
        for (int i = 0; i < decode_workers_; ++i) {
            decoders_.push_back(std::make_unique<FrameDecoder>());
        }
        try {
            pool_ = std::make_unique<JobPool>(static_cast<std::size_t>(decode_workers_), work, done);
        } catch (const std::system_error&) {
            pool_ = std::make_unique<JobPool>(0, work, done);  // no threads to be had: decode here
        }
    }
    for (;;) {
        try {
            Loop();
            return;
        } catch (const std::exception& e) {
            Abandon(e.what());
        } catch (...) {
            Abandon("unknown error");
        }
    }
}

void RecordingDevice::Abandon(const char* failure) noexcept {
    // A read, seek or callback failed: what was in progress is dropped and
    // the end is reported, so a consumer waiting for it is not left hanging.
    try {
        DropFrames();
    } catch (...) {
        // No room to recycle the frames in progress: let them go instead.
        outgoing_.clear();
        open_ = nullptr;
        frames_ahead_ = 0;
    }
    tracker_.Reset();
    if (phase_ == Phase::AtEnd) {
        return;
    }
    phase_ = Phase::EndPending;
    try {
        end_ = EndReport{kExceptionSourceError, shown_path_ + ": playback failed: " + failure};
    } catch (...) {
        end_ = EndReport{};
        ReportThreadFailure("player", failure);
    }
}

void RecordingDevice::WakePlayer() {
    // Through the mutex, so the player cannot miss it between looking at
    // the pool and starting to wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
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
            wake_.wait(lock, [this] { return WakeRequested() || playing_.load(); });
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
            const bool on_worker = head.is_frame && head.pending != nullptr && DeliversOnWorkers();
            const auto decoded = [this, &head, on_worker] {
                return on_worker ? head.pending->decoded() : (head.job != nullptr || TakeHead());
            };
            if (head.is_frame && !decoded()) {
                // Still being decoded: read further ahead meanwhile if there
                // is room, else wait for its worker.
                if (ReadAhead()) {
                    lock.unlock();
                    ReadSome();
                    lock.lock();
                } else {
                    wake_.wait(lock, [this, &head, on_worker] {
                        return WakeRequested() || !playing_ || reanchor_ ||
                               (on_worker ? head.pending->decoded() : pool_->ready());
                    });
                }
                continue;
            }
            if (head.is_frame) {
                const Clock::time_point now = Clock::now();
                if (!head.scheduled) {
                    head.due = pacer_.Schedule(head.time_ns, play_rate(), now);
                    head.scheduled = true;
                }
                if (now < head.due) {
                    if (ReadAhead()) {
                        lock.unlock();
                        ReadSome();
                        lock.lock();
                        continue;
                    }
                    const Clock::time_point due = head.due;
                    wake_.wait_until(lock, due, [this] { return WakeRequested() || !playing_ || reanchor_; });
                    continue;
                }
                current_frame_.store(head.frame_index + 1);
            }
            // Chosen under the lock that Seek takes, with no seek waiting: a
            // seek made while it is handed out shows in its epoch.
            const uint32_t epoch = epoch_;
            const bool head_was_frame = head.is_frame;
            lock.unlock();
            if (on_worker) {
                DeliverOnWorker(head, epoch);
            } else {
                Deliver(head, epoch);
            }
            if (head.is_frame) {
                --frames_ahead_;
                Recycle(std::move(head.job));
            }
            outgoing_.pop_front();
            if (head_was_frame && !on_worker) {
                // The observer has the frame: where its consumer shares this
                // processor, it takes the frame now, while the frame is in
                // the caches, instead of after the next ones.
                std::this_thread::yield();
            }
            lock.lock();
            continue;
        }
        if (phase_ == Phase::EndPending) {
            phase_ = Phase::AtEnd;
            at_end_ = true;
            const uint32_t epoch = epoch_;
            lock.unlock();
            DeliverEnd(epoch);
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
    ReachHookPoint(HookPoint::PlayerTurn, this);
    CaptureRecord record;
    // Until enough frames are ahead, or something is ready to go at once.
    for (int n = 0; n < kRecordsPerTurn && ReadAhead() && (outgoing_.empty() || outgoing_.front().is_frame); ++n) {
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
        if (step.ends_previous) {
            CutFrame();
        }
        if (step.started) {
            OpenFrame();
        }
        if (step.beyond_bound) {
            // The frame is full: its points go, its boundary still counts.
            UpdateStats([](DeviceStatistics& s) {
                ++s.packets_seen;
                ++s.skipped_frame_bound;
            });
        } else {
            open_->Add(header, udp.payload, udp.length);
            UpdateStats([](DeviceStatistics& s) {
                ++s.packets_seen;
                ++s.packets_accepted;
            });
        }
        if (step.ends_frame) {
            CutFrame();
        }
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

void RecordingDevice::OpenFrame() {
    if (spare_jobs_.empty()) {
        open_ = std::make_unique<FrameJob>();
    } else {
        open_ = std::move(spare_jobs_.back());
        spare_jobs_.pop_back();
        open_->Clear();
    }
    // The settings as the frame's first datagram finds them; Deliver decodes
    // the frame again if they change before it is handed out.
    open_->settings = SettingsSnapshot(open_->settings_version);
    open_index_ = next_frame_index_++;
    open_time_ns_ = time_ns_;
}

void RecordingDevice::CutFrame() {
    if (!open_) {
        return;
    }
    Outgoing item;
    item.is_frame = true;
    item.frame_index = open_index_;
    item.time_ns = open_time_ns_;
    item.pending = open_.get();
    outgoing_.push_back(std::move(item));
    ++frames_ahead_;
    pool_->Submit(std::move(open_));
    open_ = nullptr;
}

std::size_t RecordingDevice::AheadLimit() const {
    if (pool_->workers() == 0) {
        return 1;
    }
    const std::size_t by_bytes = frame_bytes_ == 0 ? pool_->workers() + 1 : kAheadBytes / frame_bytes_;
    return std::clamp<std::size_t>(by_bytes, 2, std::max<std::size_t>(pool_->workers() + 1, 2));
}

bool RecordingDevice::ReadAhead() const { return phase_ == Phase::Reading && frames_ahead_ < AheadLimit(); }

bool RecordingDevice::TakeHead() {
    if (!pool_->ready()) {
        return false;
    }
    Outgoing& head = outgoing_.front();
    head.pending = nullptr;
    // Rethrows a worker's failure: Run reports it as the end.
    pool_->Take(head.job);
    // Not the frame itself: a worker that delivered it decodes the next
    // into the same storage.
    frame_bytes_ = head.job->decoded_points() * sizeof(RawPoint);
    return true;
}

void RecordingDevice::Recycle(std::unique_ptr<FrameJob> job) {
    // Each job keeps a frame's worth of memory: no more are kept than the
    // frames ahead can use.
    if (job && spare_jobs_.size() + frames_ahead_ < AheadLimit() + 1) {
        spare_jobs_.push_back(std::move(job));
    }
}

void RecordingDevice::DropFrames() {
    // Workers waiting to deliver their frames let go of them first, so the
    // pool's jobs all end.
    for (Outgoing& item : outgoing_) {
        if (item.pending != nullptr) {
            item.pending->Drop();
            item.pending = nullptr;
        }
    }
    std::vector<std::unique_ptr<FrameJob>> dropped;
    pool_->Clear(dropped);
    for (Outgoing& item : outgoing_) {
        if (item.job) {
            dropped.push_back(std::move(item.job));
        }
    }
    outgoing_.clear();
    frames_ahead_ = 0;
    dropped.push_back(std::move(open_));
    open_ = nullptr;
    for (std::unique_ptr<FrameJob>& job : dropped) {
        Recycle(std::move(job));
    }
}

void RecordingDevice::Finish() {
    if (tracker_.Flush() != 0) {
        CutFrame();  // its last datagram never came
    }
    end_ = EndReport{};
    const CaptureEnd end = reader_.end();
    if (end == CaptureEnd::Truncated || end == CaptureEnd::Malformed) {
        end_.code = kExceptionTruncated;
        end_.message = shown_path_ + ": " + reader_.end_message() + "; the rest of the file was skipped";
        UpdateStats([](DeviceStatistics& s) { ++s.capture_errors; });
    }
    phase_ = Phase::EndPending;
}

void RecordingDevice::Deliver(Outgoing& item, uint32_t epoch) {
    if (item.is_frame) {
        DeliverJob(*item.job, epoch);
    } else {
        UpdateStats([](DeviceStatistics& s) { ++s.device_infos_delivered; });
        DeliverDeviceInfo(item.info);
    }
}

void RecordingDevice::DeliverJob(FrameJob& job, uint32_t epoch) {
    if (job.settings_version != SettingsVersion()) {
        // Settings changed while the frame was decoded ahead: every frame
        // handed out follows the settings of when it is handed out.
        job.settings = SettingsSnapshot(job.settings_version);
        Decode(job);
    }
    UpdateStats([&](DeviceStatistics& s) {
        ++s.frames_delivered;
        if (!job.complete()) {
            ++s.frames_incomplete;
        }
    });
    // Handed out from the job's own record; only an algorithm copies it.
    RawPointCloud* frame = &job.frame();
    if (ApplyAlgo(*frame, filtered_)) {
        frame = &filtered_;
    }
    DeliverFrame(*frame, epoch);
}

void RecordingDevice::DeliverOnWorker(Outgoing& head, uint32_t epoch) {
    head.pending->Go(epoch);
    // The callback is under way on the worker: no stop or seek ends this
    // wait, as none ends a callback made here. The head's job is the oldest
    // in the pool, so the pool is ready once the callback has returned;
    // meanwhile the next frames are read.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pool_->ready()) {
        if (ReadAhead()) {
            lock.unlock();
            ReadSome();
            lock.lock();
            continue;
        }
        wake_.wait(lock, [this] { return pool_->ready(); });
    }
    lock.unlock();
    // Rethrows a failure of the decode or of the callback: Run reports it.
    TakeHead();
}

void RecordingDevice::DeliverEnd(uint32_t epoch) {
    const EndReport report = std::move(end_);
    end_ = EndReport{};
    if (report.code != 0) {
        RawExceptionInfo info;
        info.level = report.code == kExceptionTruncated ? 1 : 2;
        info.code = report.code;
        info.epoch = epoch;
        info.message = report.message;
        DeliverException(info);
    }
    DeliverEndOfRecording(shown_path_ + ": end of recording", epoch);
    DeliverStatistics();
}

void RecordingDevice::ResetPosition() {
    DropFrames();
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
