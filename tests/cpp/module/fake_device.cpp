/*
 * Plays the device library for the module tests: both Create factories and the logged device
 * methods add one line of text per call to a single process-wide log, then answer from the shared
 * script. A test sets the script, runs the code under test and compares the lines with literal
 * strings, so the wording of each entry matters. Create also remembers the observer and the newest
 * device for tests that play deliveries back. Ids in names such as dev1 count up from the last
 * Reset.
 */
#include "fake_device.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace fake {

Library& Library::Get() {
    static Library library;
    return library;
}

void Library::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    script = Script{};
    observer = nullptr;
    latest = nullptr;
    created = 0;
    algos_created = 0;
    calls_.clear();
    // The mark has to fall back with the log: left at its old value it would lie past the end of
    // the emptied calls_, and the next Take would start there.
    taken_ = 0;
}

void Library::Log(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(entry);
}

std::vector<std::string> Library::Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> Library::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With three entries and taken_ at 1 this copies the second and third, then the mark moves to
    // 3, so an immediate second Take returns nothing.
    std::vector<std::string> fresh(calls_.begin() + static_cast<std::ptrdiff_t>(taken_), calls_.end());
    taken_ = calls_.size();
    return fresh;
}

// The hook runs first, while the producer thread may still be delivering. The ".~" entry is logged
// after the join, so nothing the producer logs can follow it.
FakeDevice::~FakeDevice() {
    if (Library::Get().script.on_destroy) {
        Library::Get().script.on_destroy(*this);
    }
    // The empty lock after this store makes the notify reach a waiter that has tested its
    // condition but not yet gone to sleep; otherwise it could sleep out its timeout and hold up
    // the join.
    stop_.store(true);
    { std::lock_guard<std::mutex> lock(pause_mutex_); }
    pause_cv_.notify_all();
    if (producer_.joinable()) {
        producer_.join();
    }
    Library::Get().Log(Name() + ".~");
}

// Call at most once per device, since assigning over a running std::thread terminates the process.
// The body must return once stop is true, or the destructor's join waits forever.
void FakeDevice::Produce(std::function<void(FakeDevice&, const std::atomic<bool>& stop)> body) {
    producer_ = std::thread([this, body = std::move(body)] { body(*this, stop_); });
}

std::string FakeDevice::Name() const { return "dev" + std::to_string(id_); }

void FakeDevice::WaitWhilePaused(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return playing_.load() || stop.load(); });
}

bool FakeDevice::Start(bool deliver) {
    Library::Get().Log(Name() + ".Start(" + (deliver ? "true" : "false") + ")");
    return Library::Get().script.start_result;
}

void FakeDevice::SetPlayRate(float rate) {
    std::ostringstream out;
    // Stream formatting drops trailing zeros: a rate of 2 is logged as 2, where std::to_string
    // would give 2.000000.
    out << Name() << ".SetPlayRate(" << rate << ")";
    Library::Get().Log(out.str());
}

void FakeDevice::Stop() { Library::Get().Log(Name() + ".Stop()"); }

void FakeDevice::SetPlaying(bool playing) {
    Library::Get().Log(Name() + ".SetPlaying(" + (playing ? "true" : "false") + ")");
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        playing_.store(playing);
    }
    pause_cv_.notify_all();
    if (Library::Get().script.on_set_playing) {
        Library::Get().script.on_set_playing(playing);
    }
}

void FakeDevice::Seek(int frameIndex) {
    seeks_.fetch_add(1);
    Library::Get().Log(Name() + ".Seek(" + std::to_string(frameIndex) + ")");
    if (Library::Get().script.on_seek) {
        Library::Get().script.on_seek(frameIndex);
    }
}

void FakeDevice::SetEchoNum(int echo) { Library::Get().Log(Name() + ".SetEchoNum(" + std::to_string(echo) + ")"); }

void FakeDevice::SetMirrorVerticalAngleOffset(float a, float b, float c) {
    std::ostringstream out;
    out << Name() << ".SetMirrorVerticalAngleOffset(" << a << "," << b << "," << c << ")";
    Library::Get().Log(out.str());
}

void FakeDevice::SetDistanceRange(double min, double max) {
    std::ostringstream out;
    out << Name() << ".SetDistanceRange(" << min << "," << max << ")";
    Library::Get().Log(out.str());
}

void FakeDevice::SetAngleRange(double min, double max) {
    std::ostringstream out;
    out << Name() << ".SetAngleRange(" << min << "," << max << ")";
    Library::Get().Log(out.str());
}

bool FakeDevice::ParsePcap() {
    Library::Get().Log(Name() + ".ParsePcap()");
    return Library::Get().script.parse_result;
}

int FakeDevice::QueryTotalFrames() {
    Library::Get().Log(Name() + ".QueryTotalFrames()");
    return Library::Get().script.total_frames;
}

void FakeDevice::SetAlgo(kalvix::ILidarAlgo* algo) {
    Library::Get().Log(Name() + ".SetAlgo(" + (algo ? algo->Describe() : std::string("null")) + ")");
}

FakeAlgo::~FakeAlgo() { Library::Get().Log(Describe() + ".~"); }

kalvix::RawPointCloud MakeCloud(uint64_t stamp, std::size_t points) {
    kalvix::RawPointCloud cloud;
    cloud.height = 1;
    cloud.width = static_cast<uint32_t>(points);
    cloud.stamp = stamp;
    cloud.label = "fake";
    cloud.points.resize(points);
    for (std::size_t i = 0; i < points; ++i) {
        // MakeCloud(7, 3) gives x,y pairs (7,0), (7,1) and (7,2).
        cloud.points[i].x = static_cast<double>(stamp);
        cloud.points[i].y = static_cast<double>(i);
    }
    return cloud;
}

}  // namespace fake

namespace kalvix {

std::unique_ptr<ILidarDevice> ILidarDevice::Create(const std::string& lidarIPOrPcapPath,
                                                   const std::string& hostIPOrLidarIPForFilter, int pointCloudPort,
                                                   int difPort, ILidarObserver* observer, LidarType lidarType,
                                                   bool readOnly, int flags) {
    auto& library = fake::Library::Get();
    std::ostringstream out;
    out << "Create(" << lidarIPOrPcapPath << "," << hostIPOrLidarIPForFilter << "," << pointCloudPort << "," << difPort
        << "," << (observer ? "observer" : "null") << "," << static_cast<int>(lidarType) << ","
        << (readOnly ? "true" : "false") << "," << flags << ")";
    // Logged before the script is consulted, so a failing create shows in the log too; it leaves
    // observer, latest and the id counter as they were.
    library.Log(out.str());
    if (library.script.create_throws) {
        throw std::runtime_error(lidarIPOrPcapPath + ": cannot open");
    }
    if (library.script.create_returns_null) {
        return nullptr;
    }
    library.observer = observer;
    auto device = std::make_unique<fake::FakeDevice>(++library.created);
    // Not owning: the pointer is good only while the caller keeps the returned device.
    library.latest = device.get();
    return device;
}

}  // namespace kalvix

namespace kalvix {

std::unique_ptr<ILidarAlgo> ILidarAlgo::Create(LidarType lidarType, const std::string& configuration) {
    auto& library = fake::Library::Get();
    library.Log("AlgoCreate(" + std::to_string(static_cast<int>(lidarType)) + "," + configuration + ")");
    if (library.script.algo_throws) {
        throw std::invalid_argument("configuration:1: unknown key 'x'");
    }
    if (library.script.algo_returns_null) {
        return nullptr;
    }
    return std::make_unique<fake::FakeAlgo>(++library.algos_created);
}

}  // namespace kalvix
