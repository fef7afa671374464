// The whole recording device on a file of any bytes, at play rate 0: the end
// of the recording is reported within a bound, once, after exactly the
// frames the frame index counted; after a seek it is reported again within
// the bound, after the frames from the one sought on, each the same as it
// was the first time.
//
// An input of odd size is opened through ILidarDevice::Create (one decode
// worker), one of even size as a player that decodes on its own thread. The
// middle byte picks the frame to seek to, from -1 to one past the last.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "device/seek_epoch.h"
#include "devicelib/capture/capture_reader.h"
#include "devicelib/player/recording_device.h"
#include "fuzz_support.h"

namespace {

using kalvix::ILidarDevice;
using kalvix::RawPointCloud;
using kalvix::fuzz::BitsOf;

// A fuzz input plays in milliseconds; this much means the device hangs.
constexpr auto kEndBound = std::chrono::seconds(10);

struct Frame {
    uint64_t stamp = 0;
    uint32_t width = 0;
    uint64_t hash = 0;
    bool operator==(const Frame& o) const { return stamp == o.stamp && width == o.width && hash == o.hash; }
};

uint64_t Hash(const RawPointCloud& cloud) {
    uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (const kalvix::RawPoint& p : cloud.points) {
        mix(BitsOf(p.x));
        mix(BitsOf(p.y));
        mix(BitsOf(p.z));
        mix(BitsOf(p.intensity));
        mix(p.uint_b);
        mix(p.uint_c);
        mix(p.uint_d);
    }
    return h;
}

class Observer final : public kalvix::ILidarObserver {
public:
    void OnPointCloud(const ILidarDevice* /*device*/, const RawPointCloud& cloud) override {
        FUZZ_CHECK(cloud.height == 1 && cloud.width == cloud.points.size(), "");
        const Frame f{cloud.stamp, cloud.width, Hash(cloud)};
        const std::lock_guard<std::mutex> lock(mutex_);
        frames_.resize(std::max<std::size_t>(frames_.size(), kalvix::SeekEpochOf(cloud) + 1));
        frames_[kalvix::SeekEpochOf(cloud)].push_back(f);
    }
    void OnStatistics(const ILidarDevice* /*device*/, const kalvix::DeviceStatistics& /*stats*/) override {}
    void OnException(const ILidarDevice* /*device*/, const kalvix::RawExceptionInfo& info) override {
        FUZZ_CHECK(info.level <= 2, "");
        if (info.code != kalvix::kExceptionEndOfRecording) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ends_.resize(std::max<std::size_t>(ends_.size(), info.epoch + 1));
        ++ends_[info.epoch];
        wake_.notify_all();
    }
    void OnDeviceInfo(const ILidarDevice* /*device*/, const kalvix::RawDeviceInfo& /*info*/) override {}
    void OnNotify(const ILidarDevice* /*device*/, int32_t /*code*/) override {}

    // The frames of `epoch` once its end was reported; aborts when the end
    // does not come within the bound.
    std::vector<Frame> AwaitEnd(uint32_t epoch, const char* when) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ended = wake_.wait_for(lock, kEndBound, [&] { return ends_.size() > epoch && ends_[epoch] > 0; });
        FUZZ_CHECK(ended, std::string("no end of recording within 10 s ") + when);
        FUZZ_CHECK(ends_[epoch] == 1, std::to_string(ends_[epoch]) + " ends of recording " + when);
        return frames_.size() > epoch ? frames_[epoch] : std::vector<Frame>();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::vector<Frame>> frames_;  // by seek epoch
    std::vector<int> ends_;                   // by seek epoch
};

std::unique_ptr<ILidarDevice> Open(const std::string& path, bool by_factory, Observer& observer) {
    try {
        if (by_factory) {
            return ILidarDevice::Create(path, "", 0, 0, &observer, kalvix::LidarType::Any, true, 0);
        }
        return std::make_unique<kalvix::devlib::RecordingDevice>(path, kalvix::devlib::SourceFilter{}, &observer, 0);
    } catch (const std::runtime_error& e) {
        // Not a capture at all: refused with a reason that names the file.
        const std::string what = e.what();
        FUZZ_CHECK(what.rfind(path + ": ", 0) == 0, what);
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // Before any device is made (the library reads it once), on one thread.
    setenv("KALVIX_DECODE_WORKERS", "1", 1);  // NOLINT(concurrency-mt-unsafe)
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static kalvix::fuzz::MemoryFile file;
    file.Write(data, size);
    Observer observer;
    const std::unique_ptr<ILidarDevice> device = Open(file.path(), size % 2 == 1, observer);
    if (!device) {
        return 0;
    }
    device->SetPlayRate(0.0F);
    const bool indexed = device->ParsePcap();
    const int total = device->QueryTotalFrames();
    FUZZ_CHECK(total >= 0 && (indexed || total == 0),
               std::to_string(total) + " frames, indexed " + std::to_string(static_cast<int>(indexed)));

    FUZZ_CHECK(device->Start(true), "");
    const std::vector<Frame> first = observer.AwaitEnd(0, "after Start");
    FUZZ_CHECK(first.size() == static_cast<std::size_t>(total),
               std::to_string(first.size()) + " frames played, " + std::to_string(total) + " indexed");
    FUZZ_CHECK(device->QueryCurrentFrame() == total, "");

    const int target = static_cast<int>(data[size / 2] % (total + 2)) - 1;
    device->Seek(target);
    const std::vector<Frame> again = observer.AwaitEnd(1, "after a seek");
    const std::size_t from = static_cast<std::size_t>(std::max(target, 0));
    const std::size_t want = from < first.size() ? first.size() - from : 0;
    FUZZ_CHECK(again.size() == want, std::to_string(again.size()) + " frames after seeking frame " +
                                         std::to_string(target) + " of " + std::to_string(total));
    for (std::size_t i = 0; i < again.size(); ++i) {
        FUZZ_CHECK(again[i] == first[from + i], "frame " + std::to_string(from + i) + " differs after a seek");
    }
    device->Stop();
    return 0;
}
