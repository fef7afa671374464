#include "control/lidar_device.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "device/live_address.h"
#include "device/seek_epoch.h"
#include "frames/block.h"

namespace KalvixPython {

namespace {

// The points go into storage that an earlier frame's copy left in the
// pools where one serves (frames/block.h), so a replay takes no fresh page
// faults per frame.
kalvix::RawPointCloud DeepCopy(const kalvix::RawPointCloud& cloud, FramePools& pools) {
    kalvix::RawPointCloud copy;
    copy.height = cloud.height;
    copy.width = cloud.width;
    copy.reserved = cloud.reserved;
    copy.stamp = cloud.stamp;
    copy.label = cloud.label;
    copy.points = pools.CopyOf(cloud.points);
    return copy;
}

}  // namespace

LidarDevice::~LidarDevice() {
    // The device goes first, so no callback can reach the queue, the mutex or
    // the stored record once they are gone; the algorithm outlives its user.
    callbackDevice.store(nullptr);
    device.reset();
    algo.reset();
}

kalvix::ILidarDevice& LidarDevice::Device() {
    if (!device) {
        throw std::runtime_error("LidarDevice has no open device: call create() first");
    }
    return *device;
}

void LidarDevice::InstallDevice(std::unique_ptr<kalvix::ILidarDevice> fresh) {
    // The new device is in place before the previous one is destroyed; the
    // previous one may still deliver until its destruction completes.
    std::unique_ptr<kalvix::ILidarDevice> previous = std::move(device);
    device = std::move(fresh);
    {
        // Together, so that a callback never pairs one device with the other's count.
        std::lock_guard<std::mutex> lock(mutex);
        callbackDevice.store(device.get());
        seeksOnDevice.store(0);
    }
    previous.reset();
}

void LidarDevice::create(const std::string& lidarIPOrPcapPath, const std::string& hostIPOrLidarIPForFilter,
                         int32_t pointloudPort, int32_t DIFPort, int32_t lidarType_) {
    auto fresh = kalvix::ILidarDevice::Create(lidarIPOrPcapPath, hostIPOrLidarIPForFilter, pointloudPort, DIFPort, this,
                                              static_cast<kalvix::LidarType>(lidarType_), false, 0);
    InstallDevice(std::move(fresh));
    lidarType = lidarType_;
    liveMode.store(kalvix::IsLiveAddress(lidarIPOrPcapPath));
    endOfFile.store(false);
    totalFrames.store(0);
}

bool LidarDevice::start() {
    auto& target = Device();
    endOfFile.store(false);
    return target.Start(true);
}

void LidarDevice::stop() { Device().Stop(); }

bool LidarDevice::parse_pcap() { return Device().ParsePcap(); }

void LidarDevice::seek(int32_t index) {
    if (liveMode.load()) {
        return;
    }
    auto& target = Device();
    std::lock_guard<std::mutex> lock(mutex);
    target.SetPlaying(false);
    FrameQueue.clear();
    // Counted as made before it is made, as the library counts a Seek call
    // on entry.
    seeksOnDevice.fetch_add(1);
    target.Seek(index);
    endOfFile.store(false);
    seekGeneration.fetch_add(1);
}

bool LidarDevice::eof() {
    if (liveMode.load()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return FrameQueue.empty() && endOfFile.load();
}

int64_t LidarDevice::get_total_frames() const { return totalFrames.load(); }

void LidarDevice::set_distance_range(double min, double max) { Device().SetDistanceRange(min, max); }

void LidarDevice::set_angle_range(double min, double max) { Device().SetAngleRange(min, max); }

void LidarDevice::set_echo_num(int32_t echo) { Device().SetEchoNum(echo); }

void LidarDevice::set_mirror_vertical_angle_offset(float a, float b, float c) {
    Device().SetMirrorVerticalAngleOffset(a, b, c);
}

void LidarDevice::set_play_rate(float rate) { Device().SetPlayRate(rate); }

bool LidarDevice::parse_algo_config(const std::string& configuration) {
    auto& target = Device();
    auto fresh = kalvix::ILidarAlgo::Create(static_cast<kalvix::LidarType>(lidarType), configuration);
    // The device lets go of the previous object before it is destroyed here.
    target.SetAlgo(fresh.get());
    const bool built = fresh != nullptr;
    algo = std::move(fresh);
    return built;
}

ReleasablePointCloud LidarDevice::capture() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!FrameQueue.empty()) {
            ReleasablePointCloud cloud(std::move(FrameQueue.front()), pools);
            FrameQueue.pop_front();
            return cloud;
        }
        // An empty queue before the end of a recording means playback may be
        // paused by the queue limit: ask for more. Without a device there is
        // nothing to resume, and a poll never fails.
        if (!liveMode.load() && !endOfFile.load() && device) {
            device->SetPlaying(true);
        }
    }
    // Nothing waits. A consumer polls again at once, and where the library's
    // threads share its processor (one or two cores) each poll would take
    // the time they need to make the next frame: give it to them. With a
    // processor to spare this returns at once.
    std::this_thread::yield();
    return ReleasablePointCloud{};
}

ReleasableDeviceInfo LidarDevice::device_info() {
    std::lock_guard<std::mutex> lock(mutex);
    return ReleasableDeviceInfo(deviceInfo);
}

bool LidarDevice::ChosenBeforeSeek(const kalvix::ILidarDevice* source, uint32_t epoch) const {
    // A device being replaced by create delivers as before, unchecked.
    return source == callbackDevice.load() && epoch != seeksOnDevice.load();
}

void LidarDevice::OnPointCloud(const kalvix::ILidarDevice* source, const kalvix::RawPointCloud& cloud) {
    const uint64_t generation = seekGeneration.load();
    // The deep copy is made before the mutex is taken, so capture (which
    // holds the interpreter lock while it waits for the mutex) never waits
    // for it; under the mutex it is only moved in.
    kalvix::RawPointCloud copy = DeepCopy(cloud, *pools);
    std::lock_guard<std::mutex> lock(mutex);
    if constexpr (kalvix::kDeliveriesCarrySeekEpoch) {
        if (ChosenBeforeSeek(source, kalvix::SeekEpochOf(cloud))) {
            return;
        }
    } else if (generation != seekGeneration.load()) {
        return;
    }
    if (liveMode.load()) {
        if (FrameQueue.size() > kLiveDropLimit) {
            pools->Recycle(std::move(FrameQueue.front().points));  // serves the next frame
            FrameQueue.pop_front();
        }
    } else if (FrameQueue.size() > kPcapPauseLimit) {
        if (auto* target = callbackDevice.load()) {
            target->SetPlaying(false);
        }
    }
    FrameQueue.push_back(std::move(copy));
}

void LidarDevice::OnException(const kalvix::ILidarDevice* source, const kalvix::RawExceptionInfo& info) {
    if (info.code != kalvix::kExceptionEndOfRecording) {
        return;
    }
    if constexpr (kalvix::kDeliveriesCarrySeekEpoch) {
        // Checked and stored under the mutex that seek holds, so an end
        // chosen before a seek can never land after it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!ChosenBeforeSeek(source, info.epoch)) {
            endOfFile.store(true);
        }
    } else {
        endOfFile.store(true);
    }
}

void LidarDevice::OnDeviceInfo(const kalvix::ILidarDevice* /*source*/, const kalvix::RawDeviceInfo& info) {
    // Copied before the swap under the mutex, so a failed copy leaves the
    // previous record whole and a reader never sees a mix of two.
    kalvix::RawDeviceInfo copy(info);
    std::lock_guard<std::mutex> lock(mutex);
    deviceInfo = std::move(copy);
}

void LidarDevice::OnNotify(const kalvix::ILidarDevice* /*source*/, int32_t code) {
    if (code != kalvix::kNotifyFrameCountReady) {
        return;
    }
    if (auto* target = callbackDevice.load()) {
        totalFrames.store(static_cast<int64_t>(target->QueryTotalFrames()), std::memory_order_seq_cst);
    }
}

}  // namespace KalvixPython
