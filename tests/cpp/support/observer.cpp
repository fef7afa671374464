/*
 * Records what a device reports through its callbacks and lets a test thread wait for it. Each
 * callback stores its data and counts itself under one mutex, then wakes the waiters; the
 * accessors take the same mutex and return copies, so a test can inspect a result while callbacks
 * go on. The stamp and temperature formulas are shared with the datagram builder, which ties a
 * received cloud to the counter that was sent. Eventually and WaitForStats poll instead, for
 * conditions that no callback announces.
 */
#include "support/observer.h"

#include <algorithm>
#include <thread>

namespace support {

namespace {

constexpr uint64_t kFirstStamp = 5000000000ULL;
constexpr uint64_t kFramePeriod = 100 * kMs;

}  // namespace

uint64_t StampOf(uint32_t counter) { return kFirstStamp + uint64_t{counter} * kFramePeriod; }
// Inverse of StampOf: counter 3 gives kFirstStamp + 3 * kFramePeriod, and this returns 3. The
// division rounds down, so a stamp within a period still maps to its frame. A stamp below
// kFirstStamp would wrap around and give no useful counter.
uint32_t CounterOf(uint64_t stamp) { return static_cast<uint32_t>((stamp - kFirstStamp) / kFramePeriod); }
// Runs from 20.0 to 35.75 and repeats after 64 counters; counter 5 gives 21.25. Quarters are exact
// in a float, so a test can compare without a tolerance.
float TempOf(uint32_t counter) { return 20.0F + static_cast<float>(counter % 64) * 0.25F; }

// The caller must hold mutex_, as the callbacks below do.
void Observer::Count() {
    ++callbacks_;
    if (gone_) {
        ++after_gone_;
    }
}

void Observer::OnPointCloud(const kalvix::ILidarDevice* device, const kalvix::RawPointCloud& cloud) {
    CloudSeen seen;
    seen.stamp = cloud.stamp;
    seen.points = cloud.points.size();
    seen.label = cloud.label;
    // Stands for a cloud without points; otherwise the counter carried by the first point replaces
    // it.
    seen.counter = CounterOf(cloud.stamp);
    if (!cloud.points.empty()) {
        seen.counter = cloud.points.front().uint_c;
        seen.apd_temp = cloud.points.front().apd_temp;
        seen.first_elevation = cloud.points.front().real_b;
    }
    for (const kalvix::RawPoint& p : cloud.points) {
        // Each field has its own weight, so two fields that trade values normally change the
        // digest. As a plain sum over the points it does not show their order.
        seen.digest += p.x + 2 * p.y + 3 * p.z + 5 * p.intensity + 7 * p.distance + 11 * p.int_a + 13 * p.real_a +
                       17 * p.real_b + 19 * p.int_b + 23 * p.uint_a + 29 * p.uint_b + 31 * p.uint_d + 37 * p.uint_e +
                       41 * p.pulse_code_interval;
    }
    // Asked before mutex_ is taken, so the observer holds no lock of its own while it calls into
    // the device.
    seen.incomplete_so_far = device->QueryStatistics().frames_incomplete;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Count();
        clouds_.push_back(seen);
        // Taken under the lock, so on_cloud gets the number of this very cloud, counted from the
        // last Clear.
        count = clouds_.size();
    }
    changed_.notify_all();
    // Runs after the lock is released, so the hook may call the observer's own methods, which lock
    // mutex_ again. The hook itself is read without the lock and must be set before callbacks can
    // arrive.
    if (on_cloud) {
        on_cloud(const_cast<kalvix::ILidarDevice*>(device), count);
    }
}

void Observer::OnStatistics(const kalvix::ILidarDevice* /*device*/, const kalvix::DeviceStatistics& stats) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Count();
        statistics_.push_back(stats);
    }
    changed_.notify_all();
}

void Observer::OnException(const kalvix::ILidarDevice* /*device*/, const kalvix::RawExceptionInfo& info) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Count();
        exceptions_.push_back(info);
    }
    changed_.notify_all();
}

void Observer::OnDeviceInfo(const kalvix::ILidarDevice* /*device*/, const kalvix::RawDeviceInfo& info) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Count();
        infos_.push_back(info.number);
    }
    changed_.notify_all();
}

void Observer::OnNotify(const kalvix::ILidarDevice* /*device*/, int32_t code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Count();
        notifies_.push_back(code);
    }
    changed_.notify_all();
}

// The condition runs with mutex_ held: it must read the members directly, since an accessor would
// lock the mutex a second time. It is checked at once, after each wake-up and at the timeout, and
// its last value is returned.
bool Observer::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
}

bool Observer::WaitForClouds(std::size_t count) {
    return WaitUntil([&] { return clouds_.size() >= count; });
}

// Counts the matching codes recorded since the last Clear, whatever other exceptions lie between
// them.
bool Observer::WaitForException(int32_t code, std::size_t occurrences) {
    return WaitUntil([&] {
        return static_cast<std::size_t>(std::count_if(exceptions_.begin(), exceptions_.end(),
                                                      [&](const auto& e) { return e.code == code; })) >= occurrences;
    });
}

std::vector<CloudSeen> Observer::Clouds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clouds_;
}

std::vector<uint64_t> Observer::Stamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> out;
    for (const CloudSeen& c : clouds_) {
        out.push_back(c.stamp);
    }
    return out;
}

std::vector<kalvix::RawExceptionInfo> Observer::Exceptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exceptions_;
}

std::vector<int32_t> Observer::ExceptionCodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int32_t> out;
    for (const auto& e : exceptions_) {
        out.push_back(e.code);
    }
    return out;
}

std::vector<uint32_t> Observer::DeviceInfoNumbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
}

std::vector<int32_t> Observer::Notifies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifies_;
}

std::size_t Observer::StatisticsCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_.size();
}

std::size_t Observer::Callbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_;
}

// Empties the records but keeps the callback totals and the gone mark, so Callbacks still counts
// from the observer's creation.
void Observer::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clouds_.clear();
    exceptions_.clear();
    infos_.clear();
    notifies_.clear();
    statistics_.clear();
}

// From here on, Count also adds each callback to after_gone_. The mark is not taken back.
void Observer::DeviceGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
}

std::size_t Observer::CallbacksAfterGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return after_gone_;
}

// Tries the condition before looking at the clock, so it runs at least once even with a zero
// timeout. No lock is held, so unlike in WaitUntil the condition may call the observer's
// accessors.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WaitForStats(const kalvix::ILidarDevice& device, const std::function<bool(const kalvix::DeviceStatistics&)>& ready,
                  std::chrono::milliseconds timeout) {
    // Each try takes a fresh snapshot of the statistics.
    return Eventually([&] { return ready(device.QueryStatistics()); }, timeout);
}

std::vector<uint32_t> Counters(const std::vector<CloudSeen>& clouds) {
    std::vector<uint32_t> out;
    out.reserve(clouds.size());
    for (const CloudSeen& c : clouds) {
        out.push_back(c.counter);
    }
    return out;
}

// Both ends are included: 3 and 5 give 3, 4, 5, and a first above last gives an empty list. The
// last value must be below the uint32_t maximum, or the loop counter wraps and the loop never
// ends.
std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t c = first; c <= last; ++c) {
        out.push_back(c);
    }
    return out;
}

}  // namespace support
