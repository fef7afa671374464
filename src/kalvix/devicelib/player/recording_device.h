// A device that plays a pcap or pcapng recording on a thread of its own:
// records are read, filtered and cut into frames, which decode workers
// assemble a few frames ahead while the player thread hands them to the
// observer in file order, paced as they were captured (scaled by the play
// rate); then the end of the recording is reported. The player thread is
// the device core's worker, so control calls never wait for it except Stop
// and destruction (docs/recording-playback.md).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/capture/capture_reader.h"
#include "devicelib/core/device_core.h"
#include "devicelib/player/frame_index.h"
#include "devicelib/player/frame_job.h"
#include "devicelib/player/frame_tracker.h"
#include "devicelib/player/ordered_pool.h"
#include "devicelib/player/pacer.h"
#include "devicelib/player/source_filter.h"
#include "devicelib/protocol/assembler.h"

namespace kalvix::devlib {

class RecordingDevice final : public DeviceCore {
public:
    // Opens the recording; throws CaptureError ("<path>: <problem>") when it
    // cannot be used, std::invalid_argument when `observer` is null. Starts
    // nothing. `decode_workers` 0 decodes on the player thread.
    RecordingDevice(const std::string& path, const SourceFilter& filter, ILidarObserver* observer,
                    int decode_workers = DefaultDecodeWorkers());
    // Stops and joins the player thread; no callback runs or starts after it.
    // Must not be called from one of this device's callbacks.
    ~RecordingDevice() override;

    void SetPlaying(bool playing) override;
    void Seek(int frameIndex) override;
    bool IsPlaying() const override;
    int QueryCurrentFrame() const override;
    bool IsLive() const override { return false; }
    bool ParsePcap() override;
    int QueryTotalFrames() override;

    // Decode workers of a device made without a count: KALVIX_DECODE_WORKERS
    // when set (0 to 16), else one fewer than the CPUs this process may run
    // on, at most 3 (so 1 on a machine of 2 cores).
    static int DefaultDecodeWorkers();

private:
    using Clock = Pacer::Clock;

    using JobPool = OrderedPool<std::unique_ptr<FrameJob>>;

    // What the player thread hands to the observer next, in file order. A
    // frame holds its place while a worker decodes it; its job is taken
    // from the pool once it reaches the head.
    struct Outgoing {
        bool is_frame = true;
        std::unique_ptr<FrameJob> job;  // null until taken from the pool
        FrameJob* pending = nullptr;    // the job while the pool has it
        RawDeviceInfo info;
        int64_t frame_index = 0;
        uint64_t time_ns = 0;
        bool scheduled = false;
        Clock::time_point due{};
    };

    enum class Phase {
        Reading,     // records remain
        EndPending,  // input exhausted; end events follow the frames still queued
        AtEnd,       // end reported; idle until seek, restart or stop
    };

    struct EndReport {
        int32_t code = 0;  // reported before the end of recording when not 0
        std::string message;
    };

    // The device core's side.
    bool StartFromCallback(bool deliver) override;
    bool StartWhileRunning(bool deliver) override;
    bool PrepareStart(bool deliver) override;
    void AbandonStart(const std::string& why) override;
    void RequestStop(bool external) override;
    void PlayRateChanged() override;

    // Player thread.
    void Run() override;
    void Loop();
    void Abandon(const char* failure) noexcept;
    void ReadSome();
    void ProcessRecord(const CaptureRecord& record);
    void OpenFrame();
    void CutFrame();
    bool ReadAhead() const;
    bool TakeHead();  // with mutex_ held
    std::size_t AheadLimit() const;
    void Recycle(std::unique_ptr<FrameJob> job);
    void Decode(FrameJob& job);
    void Finish();
    void Deliver(Outgoing& item, uint32_t epoch);
    void DeliverJob(FrameJob& job, uint32_t epoch);
    void DeliverOnWorker(Outgoing& head, uint32_t epoch);
    // With two workers or more, each delivers the frames it decoded (the
    // others decode the next meanwhile); with one, it only decodes, so that
    // the next frame is decoded during a callback, and the player delivers.
    bool DeliversOnWorkers() const { return pool_->workers() >= 2; }
    void WakePlayer();
    void DeliverEnd(uint32_t epoch);
    bool ApplySeek(int64_t target);
    void Restart();
    void ResetPosition();
    void DropFrames();
    bool WakeRequested() const;              // with mutex_ held
    void RequestRestartAtEnd(bool deliver);  // with mutex_ held

    // Builds the frame index with a reader of its own and stores it; `error`
    // says why on Failed. Used by ParsePcap and by a seek without an index.
    enum class IndexBuild { Built, Cancelled, Failed };
    IndexBuild BuildIndex(const std::atomic<bool>* cancel, std::string& error);

    const std::string path_;
    const std::string shown_path_;  // as messages quote it
    const SourceFilter filter_;

    // Guards the control requests below and the index. Never held across an
    // observer call or a file read.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    bool stop_external_ = false;       // the stop came from Stop or destruction on another thread
    std::atomic<bool> playing_{true};  // written under the mutex; SetPlaying looks without it first
    bool seek_pending_ = false;
    int64_t seek_target_ = 0;
    uint32_t epoch_ = 0;  // Seek calls so far; what is chosen for delivery is chosen under it
    bool restart_requested_ = false;
    bool reanchor_ = false;
    bool at_end_ = false;  // the end was reported and no seek or restart followed
    bool have_index_ = false;
    std::vector<FrameIndexEntry> index_;

    std::atomic<bool> cancel_{false};  // raised with stop_requested_, for long passes
    std::atomic<int64_t> current_frame_{0};

    // Player state: touched by the player thread, or by Start while no
    // player thread exists.
    CaptureReader reader_;
    FrameTracker tracker_;
    Pacer pacer_;
    Phase phase_ = Phase::Reading;
    EndReport end_;
    std::deque<Outgoing> outgoing_;
    std::size_t frames_ahead_ = 0;    // frames in outgoing_
    std::unique_ptr<FrameJob> open_;  // the frame being cut; null between frames
    int64_t open_index_ = 0;          // its index and capture time
    uint64_t open_time_ns_ = 0;
    std::vector<std::unique_ptr<FrameJob>> spare_jobs_;
    std::size_t frame_bytes_ = 0;  // size of the last frame decoded, to bound the frames ahead
    RawPointCloud filtered_;       // the algorithm's output, reused
    const int decode_workers_;
    // One per decode worker, for those that deliver their frames: made
    // with the pool, before any job is handed in.
    std::vector<std::unique_ptr<FrameDecoder>> decoders_;
    std::unique_ptr<JobPool>
        pool_;  // made by the player thread at its first run; after mutex_ and wake_, which it wakes
    int64_t next_frame_index_ = 0;
    uint64_t time_ns_ = 0;
    uint64_t seen_bad_records_ = 0;
};

}  // namespace kalvix::devlib
