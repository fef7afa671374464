// What every device of this library shares: the point settings and their
// queries, the play rate and the frame timeout, the algorithm slot, the
// counters, the observer's callbacks, and the thread structure of Start,
// Stop and destruction with the guard that tells a device's own worker
// thread from every other. A device adds only its source: how a start is
// prepared, the loop its worker thread runs, and how that loop is asked to
// stop.
//
// Control calls never wait for the worker, except Start after a stop, Stop
// and destruction, which join it; so they may be made from inside callbacks
// or while the caller holds a lock that the callbacks take. Start and Stop
// called on the worker thread (from a callback) neither join nor start it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "device/lidar.h"
#include "device/seek_epoch.h"
#include "devicelib/core/algo_slot.h"
#include "devicelib/protocol/assembler.h"
#include "devicelib/protocol/shared_settings.h"

namespace kalvix::devlib {

class DeviceCore : public ILidarDevice {
public:
    ~DeviceCore() override;

    bool Start(bool deliver) final;
    void Stop() final;
    void SetPlayRate(float rate) final;
    float QueryPlayRate() const final;
    void SetEchoNum(int echo) final;
    int QueryEchoNum() const final;
    void SetMirrorVerticalAngleOffset(float a, float b, float c) final;
    void QueryMirrorVerticalAngleOffset(float& a, float& b, float& c) const final;
    DeviceStatistics QueryStatistics() const final;
    void SetFrameTimeout(int milliseconds) final;
    void SetDistanceRange(double min, double max) final;
    void SetAngleRange(double min, double max) final;
    void QueryDistanceRange(double& min, double& max) const final;
    void SetAlgo(ILidarAlgo* algo) final;
    void QueryAngleRange(double& min, double& max) const final;
    LidarType QueryLidarType() const final { return model_; }

    int QueryFrameTimeout() const { return frame_timeout_ms_.load(); }

protected:
    // Throws std::invalid_argument when `observer` is null.
    DeviceCore(ILidarObserver* observer, LidarType model, int frame_timeout_ms);
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;

    // What a device supplies. Unless said otherwise, called with the control
    // lock held, which serialises Start, Stop and destruction.
    //
    // Start made on the worker thread, from a callback (no control lock).
    virtual bool StartFromCallback(bool deliver) = 0;
    // Start while the worker runs and was not asked to stop.
    virtual bool StartWhileRunning(bool deliver) = 0;
    // Start with no worker: readies the source; false fails the Start.
    virtual bool PrepareStart(bool deliver) = 0;
    // The worker could not be made (`why`): undo what PrepareStart did.
    virtual void AbandonStart(const std::string& why) = 0;
    // The worker thread's body.
    virtual void Run() = 0;
    // Asks the worker to stop and wakes it; `external` when not asked on the
    // worker thread. Called on any thread, with or without the control lock,
    // possibly more than once for one stop.
    virtual void RequestStop(bool external) = 0;
    // After the worker was joined, or found to be gone.
    virtual void Joined() {}
    // After Stop joined the worker (not at destruction).
    virtual void Stopped() {}
    // After SetPlayRate stored a rate (no control lock).
    virtual void PlayRateChanged() {}
    // Counters the source keeps elsewhere, added to every snapshot.
    virtual void AddSourceCounters(DeviceStatistics& /*stats*/) const {}

    // Stops and joins the worker. The destructor of every device calls it
    // first, since the worker uses the device's own members.
    void Shutdown();

    // For the source.
    bool OnWorkerThread() const;
    // While it lives, the calling thread counts as the worker thread: for a
    // thread that makes a callback on the worker's behalf while the worker
    // waits for it to return, so that Start and Stop made from inside that
    // callback behave as from the worker's own.
    class ActingWorker {
    public:
        explicit ActingWorker(const DeviceCore* device) noexcept;
        ~ActingWorker();
        ActingWorker(const ActingWorker&) = delete;
        ActingWorker& operator=(const ActingWorker&) = delete;

    private:
        const DeviceCore* previous_;
    };
    bool running() const { return running_.load(); }
    ILidarObserver& observer() const { return *observer_; }
    float play_rate() const { return rate_.load(); }
    PointSettings SettingsSnapshot() const { return settings_.Snapshot(); }
    PointSettings SettingsSnapshot(uint64_t& version) const { return settings_.Snapshot(version); }
    uint64_t SettingsVersion() const { return settings_.version(); }
    // Hands the assembler the point settings if they changed; worker thread only.
    void RefreshSettings(FrameAssembler& assembler) { settings_.Refresh(assembler); }
    // See AlgoSlot::Apply.
    bool ApplyAlgo(const RawPointCloud& cloud, RawPointCloud& out) { return algo_.Apply(cloud, out); }

    template <typename F>
    void UpdateStats(F&& update) {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        update(stats_);
    }
    void PublishStats(const DeviceStatistics& stats);

    // The observer's callbacks. An exception from the observer propagates,
    // except from Report, which is made where nothing can be done about it.
    //
    // A frame and the end of a recording go out with the epoch they were
    // chosen under: the number of Seek calls the device had received then
    // (device/seek_epoch.h).
    void DeliverFrame(RawPointCloud& cloud, uint32_t epoch);
    void DeliverEndOfRecording(const std::string& message, uint32_t epoch);
    void DeliverDeviceInfo(const RawDeviceInfo& info) { observer_->OnDeviceInfo(this, info); }
    void DeliverException(const RawExceptionInfo& info) { observer_->OnException(this, info); }
    void DeliverStatistics() { observer_->OnStatistics(this, QueryStatistics()); }
    void Notify(int32_t code) { observer_->OnNotify(this, code); }
    void Report(uint32_t level, int32_t code, const std::string& message);
    // A failure a thread caught outside what it handles: code
    // kExceptionThreadFailure, level 2, "<thread> thread failed and went on:
    // <what>" (or no text when even that cannot be made). Never throws.
    void ReportThreadFailure(const char* thread, const char* what) noexcept;
    static std::string ThreadFailureText(const char* thread, const char* what);

private:
    void RunWorker() noexcept;
    void JoinWorker();  // control lock held

    ILidarObserver* const observer_;
    const LidarType model_;
    SharedSettings settings_;
    AlgoSlot algo_{this};
    std::atomic<float> rate_{1.0F};
    std::atomic<int> frame_timeout_ms_;

    mutable std::mutex stats_mutex_;
    DeviceStatistics stats_;

    // Serialises Start, Stop and destruction, which join the worker.
    std::mutex control_mutex_;
    std::thread worker_;
    std::atomic<bool> running_{false};  // a worker was started and not asked to stop
};

}  // namespace kalvix::devlib
