/*
 * Starts, stops and joins a device's worker thread and passes its results to the observer. A
 * thread-local pointer marks which device the current thread works for; Start and Stop read it
 * first, because the worker can neither join itself nor wait for the control lock that a joining
 * thread holds. Other threads take that lock, and running_ tells the loop and later Start calls
 * whether a stop was asked. Settings, play rate and counters have their own locks or atomics, so
 * queries don't touch the control lock.
 */
#include "devicelib/core/device_core.h"

#include <stdexcept>
#include <system_error>

#include "devicelib/core/test_hook.h"

namespace kalvix::devlib {

namespace {

// The device whose worker thread this is.
thread_local const DeviceCore* g_worker = nullptr;

// Runs in the initializer of observer_, the first member, so a null observer throws before the
// other members are built and the later callbacks can dereference the pointer unchecked.
ILidarObserver* Checked(ILidarObserver* observer) {
    if (observer == nullptr) {
        throw std::invalid_argument("a device needs an observer, got none");
    }
    return observer;
}

}  // namespace

DeviceCore::DeviceCore(ILidarObserver* observer, LidarType model, int frame_timeout_ms)
    : observer_(Checked(observer)), model_(model), settings_(model), frame_timeout_ms_(frame_timeout_ms) {}

// The worker must be joined before this point: destroying a joinable std::thread ends the process,
// and the derived overrides that RequestStop and Joined need no longer exist here.
DeviceCore::~DeviceCore() = default;

bool DeviceCore::OnWorkerThread() const { return g_worker == this; }

// Saving the earlier value lets these objects nest, even when the thread already counts as another
// device's worker.
DeviceCore::ActingWorker::ActingWorker(const DeviceCore* device) noexcept : previous_(g_worker) { g_worker = device; }

DeviceCore::ActingWorker::~ActingWorker() { g_worker = previous_; }

void DeviceCore::RunWorker() noexcept {
    // Set before Run, so that a callback made by the loop is already recognised as coming from the
    // worker.
    g_worker = this;
    // A device's loop handles its own failures; this only keeps one that
    // escapes from ending the process.
    try {
        Run();
    } catch (const std::exception& e) {
        ReportThreadFailure("device", e.what());
    } catch (...) {
        ReportThreadFailure("device", "unknown error");
    }
    g_worker = nullptr;
}

void DeviceCore::JoinWorker() {
    // False when no worker was ever started or the last one was already joined; Joined is called
    // in either case.
    if (worker_.joinable()) {
        worker_.join();
    }
    Joined();
}

bool DeviceCore::Start(bool deliver) {
    if (OnWorkerThread()) {
        const bool started = StartFromCallback(deliver);
        if (started) {
            // Set only on success; a refused restart after a Stop in the same callback leaves the
            // flag false, and the stop stands.
            running_.store(true);
        }
        return started;
    }
    std::lock_guard<std::mutex> control(control_mutex_);
    if (running_.load()) {
        return StartWhileRunning(deliver);
    }
    // A worker that was stopped from its own callback ends on its own;
    // collect it before starting the next.
    JoinWorker();
    if (!PrepareStart(deliver)) {
        return false;
    }
    // Set before the thread exists, so the new loop cannot see a stale false and quit at once; the
    // catch below takes it back if no thread could be made.
    running_.store(true);
    try {
        worker_ = std::thread([this] { RunWorker(); });
    } catch (const std::system_error& e) {
        running_.store(false);
        AbandonStart(e.what());
        return false;
    }
    return true;
}

void DeviceCore::Stop() {
    const bool own_thread = OnWorkerThread();
    running_.store(false);
    // Made before taking the lock, whose holder may be waiting in JoinWorker for this very worker
    // to end.
    RequestStop(!own_thread);
    if (own_thread) {
        return;  // the worker leaves its loop once the callback returns
    }
    std::lock_guard<std::mutex> control(control_mutex_);
    // Again under the lock: a Start that held it may have readied the
    // source anew after the first request.
    running_.store(false);
    RequestStop(true);
    JoinWorker();
    Stopped();
}

void DeviceCore::Shutdown() {
    running_.store(false);
    RequestStop(true);
    std::lock_guard<std::mutex> control(control_mutex_);
    running_.store(false);
    RequestStop(true);
    JoinWorker();
}

void DeviceCore::SetPlayRate(float rate) {
    // Stored first, so that PlayRateChanged already reads the new rate through play_rate().
    rate_.store(rate);
    PlayRateChanged();
}

float DeviceCore::QueryPlayRate() const { return rate_.load(); }

void DeviceCore::SetEchoNum(int echo) { settings_.SetEchoNum(echo); }

int DeviceCore::QueryEchoNum() const { return settings_.Snapshot().echo; }

void DeviceCore::SetMirrorVerticalAngleOffset(float a, float b, float c) { settings_.SetMirrorOffsets(a, b, c); }

void DeviceCore::QueryMirrorVerticalAngleOffset(float& a, float& b, float& c) const {
    const PointSettings settings = settings_.Snapshot();
    a = settings.mirror_offset[0];
    b = settings.mirror_offset[1];
    c = settings.mirror_offset[2];
}

void DeviceCore::SetDistanceRange(double min, double max) { settings_.SetDistanceRange(min, max); }

void DeviceCore::QueryDistanceRange(double& min, double& max) const {
    const PointSettings settings = settings_.Snapshot();
    min = settings.min_distance;
    max = settings.max_distance;
}

void DeviceCore::SetAngleRange(double min, double max) { settings_.SetAngleRange(min, max); }

void DeviceCore::QueryAngleRange(double& min, double& max) const {
    const PointSettings settings = settings_.Snapshot();
    min = settings.min_azimuth;
    max = settings.max_azimuth;
}

void DeviceCore::SetFrameTimeout(int milliseconds) { frame_timeout_ms_.store(milliseconds); }

void DeviceCore::SetAlgo(ILidarAlgo* algo) { algo_.Set(algo); }

DeviceStatistics DeviceCore::QueryStatistics() const {
    DeviceStatistics stats;
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats = stats_;
    }
    // Added to the local copy, not to stats_: with a source counter at 5, two queries in a row
    // each add 5, not 5 and then 10.
    AddSourceCounters(stats);
    return stats;
}

// Replaces the whole set, so changes made through UpdateStats survive only if `stats` already
// contains them.
void DeviceCore::PublishStats(const DeviceStatistics& stats) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_ = stats;
}

void DeviceCore::DeliverFrame(RawPointCloud& cloud, uint32_t epoch) {
    SetSeekEpoch(cloud, epoch);
    ReachHookPoint(HookPoint::FrameChosen, this);
    observer_->OnPointCloud(this, cloud);
}

void DeviceCore::DeliverEndOfRecording(const std::string& message, uint32_t epoch) {
    ReachHookPoint(HookPoint::EndChosen, this);
    RawExceptionInfo end;
    end.level = 0;
    end.code = kExceptionEndOfRecording;
    end.epoch = epoch;
    end.message = message;
    observer_->OnException(this, end);
    // Reached only when the observer returned normally, since its exception leaves this function
    // above.
    ReachHookPoint(HookPoint::EndReported, this);
}

std::string DeviceCore::ThreadFailureText(const char* thread, const char* what) {
    return std::string(thread) + " thread failed and went on: " + what;
}

void DeviceCore::ReportThreadFailure(const char* thread, const char* what) noexcept {
    RawExceptionInfo info;
    info.level = 2;
    info.code = kExceptionThreadFailure;
    // Building the text has its own try, so a failure there still lets the report go out with its
    // level and code.
    try {
        info.message = ThreadFailureText(thread, what);
    } catch (...) {
        // Out of memory, most likely: the code says what happened.
    }
    try {
        observer_->OnException(this, info);
    } catch (...) {
        // The observer's failure to take a report changes nothing here.
    }
}

void DeviceCore::Report(uint32_t level, int32_t code, const std::string& message) {
    RawExceptionInfo info;
    info.level = level;
    info.code = code;
    info.message = message;
    try {
        observer_->OnException(this, info);
    } catch (...) {
        // The observer's failure to take a report changes nothing here.
    }
}

}  // namespace kalvix::devlib
